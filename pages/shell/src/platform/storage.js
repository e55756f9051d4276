// The app's settings in the origin's local storage, shared by all windows.
export const PREFIX = 'tandrel.desktop.';
export const LOCALE_KEY = `${PREFIX}locale`;

export function readSetting(name, fallback, store = globalThis.localStorage) {
  try {
    const raw = store.getItem(PREFIX + name);
    return raw === null ? fallback : JSON.parse(raw);
  } catch {
    return fallback;
  }
}

export function writeSetting(name, value, store = globalThis.localStorage) {
  try {
    store.setItem(PREFIX + name, JSON.stringify(value));
  } catch {
    // a full or refused storage changes nothing the window needs
  }
}

export function hasSetting(name, store = globalThis.localStorage) {
  try {
    return store.getItem(PREFIX + name) !== null;
  } catch {
    return false;
  }
}
