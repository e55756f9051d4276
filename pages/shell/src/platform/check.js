// The server check: asks a server for its instance record, in the page.
import { isLoopbackOrigin, normalizeServer } from './address.js';

export const INSTANCE_NAMES = ['Quillmar', 'tandrel.app'];
export const API_MIN = 1;
export const API_MAX = 10;
export const CHECK_TIMEOUT_MS = 8000;

const CERTIFICATE = /certific|zertifikat|ssl|tls|trust anchor/i;

async function checkOnce(server, { fetch: doFetch, setTimeout: later, clearTimeout: cancel, timeoutMs }) {
  const controller = new AbortController();
  const timer = later(() => controller.abort(), timeoutMs);
  try {
    let response;
    try {
      response = await doFetch(`${server}/api/instance`, {
        headers: { accept: 'application/json' },
        signal: controller.signal,
      });
    } catch (error) {
      const message = String(error?.message ?? error ?? '');
      return { ok: false, server, problem: CERTIFICATE.test(message) ? 'certificate' : 'unreachable' };
    }
    if (response.status >= 500) return { ok: false, server, problem: 'unreachable' };
    let record = null;
    if (response.ok) {
      try {
        record = await response.json();
      } catch (error) {
        if (error?.name === 'AbortError') return { ok: false, server, problem: 'unreachable' };
        record = null;
      }
    }
    if (
      !record ||
      typeof record !== 'object' ||
      !INSTANCE_NAMES.includes(record.name) ||
      typeof record.api !== 'number' ||
      !Number.isFinite(record.api)
    )
      return { ok: false, server, problem: 'not-quillmar' };
    if (record.api < API_MIN) return { ok: false, server, problem: 'server-too-old' };
    const minApi = typeof record.minApi === 'number' ? record.minApi : 1;
    if (minApi > API_MAX) return { ok: false, server, problem: 'app-too-old' };
    return { ok: true, server, instance: record };
  } finally {
    cancel(timer);
  }
}

// Never rejects: every failure is a problem code.
export async function checkServer(server, deps = {}) {
  const options = {
    fetch: deps.fetch ?? ((...a) => globalThis.fetch(...a)),
    setTimeout: deps.setTimeout ?? ((...a) => globalThis.setTimeout(...a)),
    clearTimeout: deps.clearTimeout ?? ((...a) => globalThis.clearTimeout(...a)),
    timeoutMs: deps.timeoutMs ?? CHECK_TIMEOUT_MS,
  };
  try {
    const first = await checkOnce(server, options);
    if (!first.ok || typeof first.instance.url !== 'string') return first;
    const canonical = normalizeServer(first.instance.url, isLoopbackOrigin(server) ? 'loopback' : 'none');
    if (!canonical || canonical === server) return first;
    return await checkOnce(canonical, options);
  } catch {
    return { ok: false, server, problem: 'unreachable' };
  }
}
