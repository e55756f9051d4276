/*
 * Builds the JavaScript that joins a page to the native side: the user script installed in a
 * window, and the short calls that later answer it. In the page, invoke() stores a promise under a
 * fresh id and posts the call. settle_script() yields the text that finds this id and resolves or
 * rejects the promise, and dispatch_script() the text that hands an event to the listeners. The id
 * and the pending map live in the page, so the native side must return the id unchanged.
 */
#include "framework/gtk/bridge_script.h"

#include "framework/invocation.h"

namespace qm::framework::gtk {

namespace {

// Everything native is inserted as JSON string literals and parsed in the
// page, so no text from a caller can change what the script does.
constexpr std::string_view kTemplate = R"JS((() => {
  "use strict";
  if (window.__desktopBridge) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.desktopBridge;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify, parse = JSON.parse;
  const token = __TOKEN__;
  const label = __LABEL__;
  const doc = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let next = 0;
  const pending = new Map();
  const listeners = new Map();
  const toBase64 = (view) => {
    const bytes = new Uint8Array(view.buffer ? view.buffer : view, view.byteOffset || 0,
                                 view.byteLength);
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = doc + ":" + (++next);
    let message;
    try {
      message = (args instanceof ArrayBuffer || ArrayBuffer.isView(args))
        ? { token, id, cmd: String(cmd), bytes: toBase64(args) }
        : { token, id, cmd: String(cmd), args: stringify(args === undefined ? {} : args) };
    } catch (e) {
      reject(String(e));
      return;
    }
    pending.set(id, { resolve, reject });
    try {
      post(stringify(message));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
  const settle = (entry) => {
    if (!Array.isArray(entry)) return;
    const [id, ok, text] = entry;
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try { value = parse(text); } catch (e) { value = text; }
    (ok ? call.resolve : call.reject)(value);
  };
  const dispatch = (entry) => {
    if (!Array.isArray(entry)) return;
    const [event, text] = entry;
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try { payload = parse(text); } catch (e) { return; }
    for (const h of [...set]) {
      try { h({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const listen = async (event, handler) => {
    if (typeof handler !== "function") throw "listen needs a handler function";
    if (!listeners.has(event)) {
      await invoke("core:event|listen", { event });
      if (!listeners.has(event)) listeners.set(event, new Set());
    }
    listeners.get(event).add(handler);
    return () => {
      const set = listeners.get(event);
      if (!set || !set.delete(handler) || set.size) return;
      listeners.delete(event);
      invoke("core:event|unlisten", { event }).catch(() => {});
    };
  };
  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__desktopBridge", fixed(Object.freeze({ label, invoke, listen })));
  Object.defineProperty(window, "__desktopBridgeInternal", fixed(Object.freeze({ settle, dispatch })));
})();
)JS";

// Replaces the first occurrence only, and leaves the text alone when the marker is absent.
void replace(std::string& text, std::string_view marker, const std::string& value) {
    const auto at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), value);
}

}  // namespace

// The id prefix is drawn anew for each document, so an answer meant for the previous page finds no
// pending call in the next one. Byte arguments are encoded in chunks of 0x8000 because one apply()
// call can take only a limited number of arguments: 70000 bytes go as 32768, 32768 and 4464.
// listen() looks for the event's set again after its await, since two calls may wait at once and
// the second must not replace the first one's handlers.
std::string bridge_script(std::string_view label, std::string_view token) {
    std::string script(kTemplate);
    // The token goes in first, so a label that happens to contain the token's marker is not
    // altered.
    replace(script, "__TOKEN__", json_string(token));
    replace(script, "__LABEL__", json_string(label));
    return script;
}

// A page without the bridge (none is installed in it) has no
// __desktopBridgeInternal: the script then fails in that page alone, and
// nobody waits for its result.
std::string settle_script(std::string_view id, bool ok, std::string_view json_text) {
    // The JSON text is encoded once more as a string, and settle() parses it in the page. Id a:1
    // with the text {"n":5} becomes settle(["a:1",true,"{\"n\":5}"]). Text that does not parse
    // reaches the promise as a plain string, and an id no longer pending is ignored.
    return "window.__desktopBridgeInternal.settle([" + json_string(id) + "," + (ok ? "true" : "false") + "," +
           json_string(json_text) + "]);";
}

std::string dispatch_script(std::string_view event, std::string_view payload_json) {
    // The payload is a string within the array here too, but dispatch() drops the event if it does
    // not parse. It walks a copy of the handler set, so a handler may unlisten during delivery,
    // and one that throws does not stop the others.
    return "window.__desktopBridgeInternal.dispatch([" + json_string(event) + "," + json_string(payload_json) + "]);";
}

}  // namespace qm::framework::gtk
