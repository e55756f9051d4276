// The first screens of the welcome window: the language, where the workspace
// lives, and the guide to installing on a server.
import { useEffect, useRef, useState } from 'preact/hooks';

import { LANGUAGES, browserLanguage, isLanguage } from '../../platform/index.js';
import { useHost, useT, useTexts } from '../context.js';
import { AlertLine, Button, Icon } from '../ui.jsx';
import { BackLink } from './common.jsx';

export const GUIDE_URL = 'https://quillmar.app/docs/install-on-a-server';

function Brand() {
  return (
    <div class="brand">
      <img src="./favicon.svg" alt="" width="28" height="28" />
      <span>Quillmar</span>
    </div>
  );
}

function ComputerPicture({ paused = false }) {
  return (
    <svg class={`computer-picture${paused ? ' paused' : ''}`} viewBox="0 0 120 90" aria-hidden="true">
      <rect x="10" y="8" width="100" height="62" rx="8" />
      <rect x="44" y="74" width="32" height="6" rx="3" />
      {paused ? <path d="M52 28v22M68 28v22" /> : <path d="M40 40q20 16 40 0" />}
    </svg>
  );
}

// Whether the last key or press came from the keyboard. WebKit takes
// :focus-visible away from a radio that an arrow key moved to, so the choice
// groups draw their focus ring from this instead.
function useKeyboardInput() {
  const [keyboard, setKeyboard] = useState(false);
  useEffect(() => {
    const onKey = () => setKeyboard(true);
    const onPress = () => setKeyboard(false);
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPress, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPress, true);
    };
  }, []);
  return keyboard;
}

export function LanguageScreen({ onContinue }) {
  const t = useT();
  const texts = useTexts();
  const [selected, setSelected] = useState(() => (isLanguage(texts.language) ? texts.language : browserLanguage()));
  const keyboard = useKeyboardInput();
  const choose = (code) => {
    setSelected(code);
    texts.change(code);
  };
  return (
    <section class="first">
      <Brand />
      <ComputerPicture />
      <h1>{t('desktop.first.language')}</h1>
      <p class="lead">{t('desktop.first.languageLead')}</p>
      <div class={`languages${keyboard ? ' keyboard' : ''}`} role="radiogroup" aria-label={t('desktop.first.language')}>
        {LANGUAGES.map(([code, label]) => (
          <label class={`language${selected === code ? ' selected' : ''}`} lang={code} key={code}>
            <input type="radio" name="language" value={code} checked={selected === code} onChange={() => choose(code)} />
            <span>{label}</span>
            {selected === code && <Icon name="check" />}
          </label>
        ))}
      </div>
      <Button kind="primary" onClick={() => onContinue(selected)}>
        {t('desktop.common.continue')}
      </Button>
    </section>
  );
}

export function ChooseScreen({ adding, canRunHere, push }) {
  const t = useT();
  const [picked, setPicked] = useState(null);
  const keyboard = useKeyboardInput();
  const group = useRef(null);
  // Arriving here (after Continue, or back), the keyboard starts on the
  // selected choice, also when the local install shows up a moment later.
  useEffect(() => {
    if (picked === null) group.current?.querySelector('input:checked')?.focus();
  }, [canRunHere]);
  const selected = picked ?? (canRunHere ? 'here' : 'connect');
  const choices = [
    ...(canRunHere ? [['here', 'desktop.place.installHere', 'desktop.place.installHereText', 'computer']] : []),
    ['connect', 'desktop.place.remote', 'desktop.place.remoteText', 'globe'],
    ['cloud', 'desktop.place.cloudAccount', 'desktop.place.cloudAccountPending', 'cloud'],
  ];
  return (
    <section class="choose">
      <h1>{adding ? t('desktop.first.addTitle') : t('desktop.place.title')}</h1>
      <div class={`choices${keyboard ? ' keyboard' : ''}`} role="radiogroup" ref={group}>
        {choices.map(([value, title, text, icon]) => (
          <label class={`choice${selected === value ? ' selected' : ''}`} key={value} data-choice={value}>
            <input type="radio" name="place" value={value} checked={selected === value} onChange={() => setPicked(value)} />
            <Icon name={icon} />
            <span class="choice-text">
              <strong>{t(title)}</strong>
              <span class="muted">{t(text)}</span>
            </span>
          </label>
        ))}
      </div>
      <Button kind="primary" disabled={selected === 'cloud'} onClick={() => selected !== 'cloud' && push(selected)}>
        {t('desktop.common.continue')}
      </Button>
    </section>
  );
}

export function InstallScreen({ back }) {
  const t = useT();
  const host = useHost();
  const [failed, setFailed] = useState(false);
  return (
    <section class="install">
      <BackLink onClick={back} />
      <h1>{t('help.install-on-a-server.title')}</h1>
      <p class="lead">{t('help.install-on-a-server.summary')}</p>
      <div class="actions">
        <Button
          kind="primary"
          onClick={() => {
            setFailed(false);
            host.openExternal(GUIDE_URL).catch(() => setFailed(true));
          }}
        >
          {t('desktop.connect.installGuide')}
        </Button>
        <Button onClick={back}>{t('desktop.place.haveOneLink')}</Button>
      </div>
      {failed && <AlertLine>{t('desktop.common.error')}</AlertLine>}
    </section>
  );
}
