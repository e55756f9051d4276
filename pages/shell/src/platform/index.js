// The shared platform script: framework bindings, window texts and the
// functions both windows use.
export * from './address.js';
export * from './check.js';
export * from './links.js';
export * from './language.js';
export * from './format.js';
export * from './pacing.js';
export * from './phase.js';
export * from './refusal.js';
export * from './storage.js';
export * from './host.js';
export * from './texts.js';
