// Display formats shared by both windows.

function usesTwelveHours(locale) {
  try {
    const { hourCycle, hour12 } = new Intl.DateTimeFormat(locale, { hour: 'numeric' }).resolvedOptions();
    return hourCycle ? hourCycle === 'h11' || hourCycle === 'h12' : !!hour12;
  } catch {
    return false;
  }
}

const sameDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function timeOfDay(ms, locale = 'en', now = Date.now()) {
  const at = new Date(typeof ms === 'number' ? ms : NaN);
  if (Number.isNaN(at.getTime())) return '';
  let clock;
  try {
    clock = new Intl.DateTimeFormat(locale, {
      hour: usesTwelveHours(locale) ? 'numeric' : '2-digit',
      minute: '2-digit',
    }).format(at);
  } catch {
    return '';
  }
  if (sameDay(at, new Date(now))) return clock;
  const day = new Intl.DateTimeFormat(locale, { weekday: 'short' }).format(at);
  return `${day} ${clock}`;
}

export function elapsed(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

const CLOUD_DRIVE = /^\/Users\/[^/]+\/Library\/Mobile Documents\/com~apple~CloudDocs(?=\/|$)(.*)$/;
const MAC_HOME = /^\/Users\/[^/]+(?=\/|$)(.*)$/;

export function displayPath(path) {
  const p = String(path ?? '');
  const cloud = CLOUD_DRIVE.exec(p);
  if (cloud) return ['iCloud Drive', ...cloud[1].split('/').filter(Boolean)].join('\u00a0›\u00a0');
  const home = MAC_HOME.exec(p);
  if (home) return `~${home[1]}`;
  return p;
}

export function subFolder(dataDir, name) {
  const dir = String(dataDir ?? '');
  return `${dir}${dir.includes('\\') ? '\\' : '/'}${name}`;
}

export const nonBreakingHyphens = (text) => String(text ?? '').replace(/-/g, '\u2011');

const EMAIL_PART = '[^\\s@,;:<>()\\[\\]"]+';
const EMAIL = new RegExp(`^${EMAIL_PART}@${EMAIL_PART}\\.${EMAIL_PART}$`);
export const isEmail = (text) => EMAIL.test(String(text ?? '').trim());

// Today at 03:00 local time, when the nightly backup runs.
export function nightlyAt(now = Date.now()) {
  const d = new Date(now);
  d.setHours(3, 0, 0, 0);
  return d.getTime();
}

const SIZE_UNITS = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];

// A number of bytes as a size in `locale`, in the largest unit of 1024 it
// holds one of, with at most `digits` decimals: "1.5 GB".
export function byteSize(bytes, locale = 'en', digits = 1) {
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const options = { style: 'unit', unit: SIZE_UNITS[unit], unitDisplay: 'short', maximumFractionDigits: unit ? digits : 0 };
  try {
    return new Intl.NumberFormat(locale, options).format(value);
  } catch {
    return new Intl.NumberFormat('en', options).format(value);
  }
}

// Sizes told side by side: as byteSize says them, with as many more decimals
// as it takes for different numbers of bytes not to read the same.
export function distinctByteSizes(sizes, locale = 'en') {
  const bytes = sizes.map((size) => Math.max(0, Number(size) || 0));
  const sameBytes = (a, b) => bytes[a] === bytes[b];
  let said = [];
  for (let digits = 1; digits <= 20; digits += 1) {
    said = bytes.map((size) => byteSize(size, locale, digits));
    if (said.every((text, a) => said.every((other, b) => text !== other || sameBytes(a, b)))) break;
  }
  return said;
}
