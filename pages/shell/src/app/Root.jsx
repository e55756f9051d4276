// The root of every shell window: texts, host, toast, error boundary, router.
import { Component } from 'preact';
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';

import { HostContext, RaiseToastContext, RunnerContext, TextContext, ToastContext, useT } from './context.js';
import { Button, Dialog, Icon } from './ui.jsx';
import { WelcomeWindow } from './welcome/Welcome.jsx';
import { PrefsWindow } from './prefs/Prefs.jsx';
import { Popover } from './Popover.jsx';

export const TOAST_MS = 2600;

function ErrorNotice() {
  const t = useT();
  return (
    <div class="error-notice" role="alert">
      <Icon name="alert" />
      <p>{t('desktop.common.error')}</p>
      <Button kind="primary" onClick={() => location.reload()}>
        {t('desktop.common.retry')}
      </Button>
    </div>
  );
}

class ErrorBoundary extends Component {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error) {
    this.setState({ failed: true });
    // keep a trace for whoever reads the web inspector
    console.warn('shell: a window failed to draw', error);
  }
  render() {
    return this.state.failed ? <ErrorNotice /> : this.props.children;
  }
}

// The toast layer is a popover in the top layer, raised whenever a toast
// shows and whenever a modal dialog opens, so that no dialog's backdrop
// covers it.
function ToastProvider({ children }) {
  const [toast, setToast] = useState(null);
  const timer = useRef(null);
  const layer = useRef(null);
  const raise = useCallback(() => {
    const element = layer.current;
    if (!element?.showPopover) return;
    if (element.matches(':popover-open')) element.hidePopover();
    element.showPopover();
  }, []);
  useEffect(() => {
    if (toast) raise();
  }, [toast, raise]);
  const show = useMemo(
    // `action`, when given, is { label, run }: a button beside the text.
    () => (text, icon = 'check', action = null) => {
      clearTimeout(timer.current);
      setToast({ text, icon, action, at: Date.now() });
      timer.current = setTimeout(() => setToast(null), TOAST_MS);
    },
    [],
  );
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <ToastContext.Provider value={show}>
      <RaiseToastContext.Provider value={raise}>{children}</RaiseToastContext.Provider>
      <div class="toast-layer" popover="manual" ref={layer} role="status" aria-live="polite">
        {toast && (
          <div class={`toast ${toast.icon === 'alert' ? 'failed' : ''}`}>
            <Icon name={toast.icon} />
            <span class="toast-text">{toast.text}</span>
            {toast.action && (
              <button type="button" class="toast-action" onClick={toast.action.run}>
                {toast.action.label}
              </button>
            )}
          </div>
        )}
      </div>
    </ToastContext.Provider>
  );
}

function TextProvider({ texts, children }) {
  const [language, setLanguage] = useState(texts.language);
  useEffect(() => texts.subscribe(setLanguage), [texts]);
  const value = useMemo(
    () => ({ t: (key, vars) => texts.t(key, vars), language, change: (code) => texts.change(code), texts }),
    [texts, language],
  );
  return <TextContext.Provider value={value}>{children}</TextContext.Provider>;
}

function RunnerProvider({ store, children }) {
  const [runners, setRunners] = useState(store.runners);
  useEffect(() => store.subscribe(setRunners), [store]);
  return <RunnerContext.Provider value={{ runners }}>{children}</RunnerContext.Provider>;
}

// A restore a killed run left cut: the home it set aside is back. Said in
// the window's language, once, whichever window hears of it first.
function PutBackNotice() {
  const t = useT();
  const host = useContext(HostContext);
  const [notice, setNotice] = useState(() => host.putBack?.() ?? null);
  useEffect(() => {
    // One told between the first drawing and now is shown too.
    setNotice(host.putBack?.() ?? null);
    return host.onPutBack?.(setNotice);
  }, [host]);
  const close = () => host.dismissPutBack();
  return (
    <Dialog
      open={!!notice}
      title={t('desktop.server.putBackTitle')}
      onClose={close}
      actions={
        <Button kind="primary" onClick={close}>
          {t('desktop.common.close')}
        </Button>
      }
    >
      <p>{t('desktop.server.putBackBody')}</p>
    </Dialog>
  );
}

function Router({ role }) {
  useEffect(() => {
    document.body.dataset.window = role;
  }, [role]);
  if (role === 'welcome') return <WelcomeWindow />;
  if (role === 'prefs') return <PrefsWindow />;
  return <Popover role={role} />;
}

export function Root({ host, texts, runners }) {
  return (
    <TextProvider texts={texts}>
      <HostContext.Provider value={host}>
        <RunnerProvider store={runners}>
          <ToastProvider>
            <ErrorBoundary>
              <Router role={host.window} />
              {(host.window === 'welcome' || host.window === 'prefs') && <PutBackNotice />}
            </ErrorBoundary>
          </ToastProvider>
        </RunnerProvider>
      </HostContext.Provider>
    </TextProvider>
  );
}
