// The desktop bridge as the plain pages reach it. The application places it
// in window.__desktopBridge before any page script runs; outside the
// application there is none, and every call rejects.

const bridge = window.__desktopBridge ?? null;

// Whether this page runs inside the application.
export const connected = bridge !== null;

// Calls a native command. Without the bridge the call rejects with an Error,
// never with a string, so no page shows it as a native sentence.
export async function invoke(command, args) {
  if (!connected) throw new Error("no desktop bridge");
  return bridge.invoke(command, args);
}
