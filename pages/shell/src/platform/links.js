// The two deep-link forms a home can be handed to the welcome window in.
import { normalizeServer } from './address.js';

const MAX_LINK = 2048;
const SECRET = /^[A-Za-z0-9_-]{20,200}$/;
const PAIR_ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';

export function parseConnectLink(text, allowance = 'none') {
  if (typeof text !== 'string') return null;
  const trimmed = text.trim();
  if (trimmed.length > MAX_LINK) return null;
  const m = /^quillmar:\/\/\/?connect\/?(\?[^#]*)?(#.*)?$/i.exec(trimmed);
  if (!m) return null;
  const query = new URLSearchParams((m[1] ?? '').slice(1));
  if (query.has('token') || query.has('claim')) return null;
  const server = normalizeServer(query.get('server') ?? '', allowance);
  if (!server) return null;
  const link = { server };
  const fragment = new URLSearchParams((m[2] ?? '').slice(1));
  for (const key of ['token', 'claim']) {
    if (!fragment.has(key)) continue;
    const value = fragment.get(key).trim();
    if (!SECRET.test(value)) return null;
    link[key] = value;
  }
  return link;
}

export function buildConnectLink({ server, token, claim }) {
  const parts = [];
  if (token) parts.push(`token=${token}`);
  if (claim) parts.push(`claim=${claim}`);
  return `quillmar://connect?server=${server}${parts.length ? `#${parts.join('&')}` : ''}`;
}

export function cleanPairCode(raw) {
  return [...String(raw ?? '').toUpperCase()]
    .filter((c) => PAIR_ALPHABET.includes(c))
    .join('')
    .slice(0, 12);
}

export function parsePairLink(text) {
  if (typeof text !== 'string') return null;
  const m = /^quillmar:\/\/pair\/?\?(.*)$/is.exec(text.trim());
  if (!m) return null;
  const query = new URLSearchParams(m[1]);
  const server = normalizeServer(query.get('server') ?? '', 'loopback');
  const code = cleanPairCode(query.get('link'));
  if (!server || code.length !== 8) return null;
  return { server, code };
}
