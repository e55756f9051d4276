// Small pieces both windows draw with. Every text goes in as a text node.
import { useEffect, useId, useRef, useState } from 'preact/hooks';

import { useHost, useRaiseToast, useT, useToast } from './context.js';

const PATHS = {
  check: 'M5 12.5l4.5 4.5L19 7.5',
  cross: 'M6 6l12 12M18 6L6 18',
  alert: 'M12 3l10 18H2L12 3zm0 6v5m0 3v.5',
  dot: 'M12 12m-3 0a3 3 0 1 0 6 0a3 3 0 1 0 -6 0',
  computer: 'M3 5h18v11H3zM8 20h8M12 16v4',
  globe: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18',
  cloud: 'M7 18h10a4 4 0 0 0 0-8a6 6 0 0 0-11.5 1.5A3.5 3.5 0 0 0 7 18z',
  tailscale: 'M6 6h.01M12 6h.01M18 6h.01M6 12h.01M12 12h.01M18 12h.01M12 18h.01M6 18h.01M18 18h.01',
  settings: 'M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2',
  download: 'M12 3v12M7 10l5 5l5-5M4 20h16',
  database: 'M4 6c0-2 16-2 16 0v12c0 2-16 2-16 0zM4 6c0 2 16 2 16 0M4 12c0 2 16 2 16 0',
  power: 'M12 3v8M6.5 7a7 7 0 1 0 11 0',
  person: 'M12 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM4 21c1-5 15-5 16 0',
  agent: 'M6 8h12v10H6zM12 4v4M9 13h.01M15 13h.01',
  phone: 'M8 2h8v20H8zM11 18h2',
  key: 'M8 14a4 4 0 1 1 3-7l9 0v3h-3v3h-3v-2',
  more: 'M6 12h.01M12 12h.01M18 12h.01',
  back: 'M15 5l-7 7l7 7',
  help: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7M12 17h.01',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  folder: 'M3 6h6l2 2h10v11H3z',
};

export function Icon({ name, label }) {
  return (
    <svg
      class={`icon icon-${name}`}
      viewBox="0 0 24 24"
      aria-hidden={label ? undefined : 'true'}
      role={label ? 'img' : undefined}
      aria-label={label}
    >
      <path d={PATHS[name] ?? PATHS.dot} />
    </svg>
  );
}

export const Spinner = () => <span class="spinner" aria-hidden="true" />;

export function Button({ kind = 'secondary', busy = false, children, class: extra = '', buttonRef, ...rest }) {
  return (
    <button type="button" ref={buttonRef} class={`button ${kind} ${extra}`} aria-busy={busy ? 'true' : undefined} {...rest}>
      {busy && <Spinner />}
      {children}
    </button>
  );
}

export function LinkButton({ children, danger = false, ...rest }) {
  return (
    <button type="button" class={`link${danger ? ' danger' : ''}`} {...rest}>
      {children}
    </button>
  );
}

export function Switch({ checked, disabled, onChange, label }) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={checked ? 'true' : 'false'}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="knob" />
    </button>
  );
}

// A help bubble; Escape or a press anywhere else closes it, so it never
// stays over the rows below.
export function AboutHint({ label, children }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const id = useId();
  const root = useRef(null);
  const toggle = useRef(null);
  // Closed at once, not when the effect is cleaned up: a second Escape
  // right after the first is the window's again.
  const isOpen = useRef(open);
  isOpen.current = open;
  const close = () => {
    isOpen.current = false;
    setOpen(false);
  };
  useEffect(() => {
    if (!open) return undefined;
    const onKey = (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented || !isOpen.current) return;
      // consumed: the window's own Escape (going back) must not run as well
      event.preventDefault();
      close();
      toggle.current?.focus();
    };
    const onPress = (event) => {
      if (isOpen.current && !root.current?.contains(event.target)) close();
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPress);
    };
  }, [open]);
  return (
    <span class="about" ref={root}>
      <button
        type="button"
        ref={toggle}
        class="about-toggle"
        aria-label={t('common.about', { label })}
        aria-expanded={open ? 'true' : 'false'}
        aria-controls={id}
        onClick={() => setOpen(!open)}
      >
        <Icon name="help" />
      </button>
      <span id={id} class="about-text" role="tooltip" hidden={!open}>
        {children}
      </span>
    </span>
  );
}

// What the local home waits for before a verb goes on, said under it.
export function WaitLine({ children }) {
  return (
    <p class="muted open-wait" role="status">
      {children}
    </p>
  );
}

export function AlertLine({ children, icon = true }) {
  return (
    <p class="alert" role="alert">
      {icon && <Icon name="alert" />}
      <span>{children}</span>
    </p>
  );
}

export function CopyCommand({ command, inline = false }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () =>
    navigator.clipboard.writeText(command).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 2000);
      },
      () => {},
    );
  const label = copied ? t('desktop.common.copied') : t('desktop.common.copy');
  return (
    <span class={`command${inline ? ' inline' : ''}`}>
      <code>{command}</code>
      {inline ? (
        <button type="button" class="icon-button" aria-label={label} onClick={copy}>
          <Icon name={copied ? 'check' : 'copy'} />
        </button>
      ) : (
        <button type="button" class="button secondary small" onClick={copy}>
          {copied && <Icon name="check" />}
          {label}
        </button>
      )}
    </span>
  );
}

// Copies the local server's diagnostics; a toast tells how it went.
export function CopyDetails({ button = false }) {
  const t = useT();
  const toast = useToast();
  const host = useHost();
  const copy = () =>
    host
      .localDiagnostics()
      .then((text) => navigator.clipboard.writeText(String(text ?? '')))
      .then(
        () => toast(t('desktop.common.copied'), 'check'),
        () => toast(t('desktop.common.error'), 'alert'),
      );
  return button ? (
    <Button kind="secondary small" onClick={copy}>
      {t('desktop.here.copyDetails')}
    </Button>
  ) : (
    <LinkButton onClick={copy}>{t('desktop.here.copyDetails')}</LinkButton>
  );
}

// A dialog's buttons: Cancel (off while the dialog works), then its own.
export function ConfirmActions({ working = false, onCancel, children }) {
  const t = useT();
  return (
    <>
      <Button disabled={working} onClick={onCancel}>
        {t('desktop.common.cancel')}
      </Button>
      {children}
    </>
  );
}

// A modal dialog; while `locked` it cannot be dismissed.
export function Dialog({ open, title, onClose, locked = false, width = 440, children, actions }) {
  const t = useT();
  const raiseToast = useRaiseToast();
  const ref = useRef(null);
  const lockedRef = useRef(locked);
  lockedRef.current = locked;
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      dialog.showModal();
      // A toast showing now stays above the backdrop.
      raiseToast();
    }
    if (!open && dialog.open) dialog.close();
  }, [open]);
  useEffect(() => {
    const dialog = ref.current;
    const onCancel = (e) => {
      e.preventDefault();
      if (!lockedRef.current) onClose();
    };
    dialog.addEventListener('cancel', onCancel);
    return () => dialog.removeEventListener('cancel', onCancel);
  }, [onClose]);
  return (
    <dialog ref={ref} class="dialog" style={{ width: `${width}px` }} aria-label={title}>
      {open && (
        <>
          <div class="dialog-head">
            <h2>{title}</h2>
            <button
              type="button"
              class="icon-button"
              aria-label={t('desktop.common.close')}
              disabled={locked}
              onClick={() => !locked && onClose()}
            >
              <Icon name="cross" />
            </button>
          </div>
          <div class="dialog-body">{children}</div>
          <div class="dialog-actions">{actions}</div>
        </>
      )}
    </dialog>
  );
}
