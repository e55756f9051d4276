// Server addresses as the windows accept them: an origin, https unless the
// server is on this computer (or, where allowed, on the local network).

export const CLOUD_SERVER = 'http://localhost:3000';
// Tailscale's MagicDNS domain: hosts under it are on the user's tailnet.
export const TAILNET_SUFFIX = '.ts.net';

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

export function isLoopbackHost(hostname) {
  const h = String(hostname).toLowerCase();
  return h === 'localhost' || h === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

function isPrivateHost(hostname) {
  const h = String(hostname).toLowerCase();
  if (isLoopbackHost(h) || h.endsWith('.local')) return true;
  const m = /^(\d{1,3})\.(\d{1,3})\.\d{1,3}\.\d{1,3}$/.exec(h);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  return a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31);
}

function httpAllowed(hostname, allowance) {
  if (allowance === 'loopback') return isLoopbackHost(hostname);
  if (allowance === 'private') return isPrivateHost(hostname);
  return false;
}

// allowance: 'none', 'loopback' or 'private'. Gives an origin, or null.
export function normalizeServer(text, allowance = 'none') {
  if (typeof text !== 'string') return null;
  const trimmed = text.trim();
  if (!trimmed || /\s/.test(trimmed)) return null;
  const typedScheme = SCHEME.test(trimmed);
  let url;
  try {
    url = new URL(typedScheme ? trimmed : `https://${trimmed}`);
  } catch {
    return null;
  }
  if (url.username || url.password || !url.hostname) return null;
  if (!typedScheme && allowance !== 'none' && isLoopbackHost(url.hostname)) return `http://${url.host}`;
  if (url.protocol === 'https:') return url.origin;
  if (url.protocol === 'http:' && httpAllowed(url.hostname, allowance)) return url.origin;
  return null;
}

function hostOf(origin) {
  try {
    return new URL(origin);
  } catch {
    return null;
  }
}

export function isLoopbackOrigin(origin) {
  const url = hostOf(origin);
  return !!url && isLoopbackHost(url.hostname);
}

export function isTailnetOrigin(origin) {
  const url = hostOf(origin);
  return !!url && url.hostname.toLowerCase().endsWith(TAILNET_SUFFIX);
}

// Host and port of an origin; the whole text when it is no URL.
export function serverHost(origin) {
  const url = hostOf(origin);
  return url ? url.host : String(origin ?? '');
}

export function serverName(origin) {
  return origin === CLOUD_SERVER ? 'Quillmar' : serverHost(origin);
}

export function serverKind(origin) {
  if (origin === CLOUD_SERVER) return 'cloud';
  if (isLoopbackOrigin(origin)) return 'here';
  if (isTailnetOrigin(origin)) return 'tailnet';
  return 'own';
}

export function sameHostAndPort(a, b) {
  const x = hostOf(a);
  const y = hostOf(b);
  return !!x && !!y && x.host === y.host;
}
