#pragma once
// The page side of the bridge: a user script (top frame, document start)
// defining
//   window.__desktopBridge = { label, invoke(command, args) -> Promise,
//                              listen(event, handler) -> Promise<unlisten> }
// invoke() resolves with the parsed reply and rejects with the error value
// unchanged; args is a JSON-able value (default {}) or an ArrayBuffer / typed
// array sent as bytes. listen() handlers receive { event, payload }.
//
// Calls travel as one JSON text per message through the script-message
// handler kBridgeHandlerName: {"token", "id", "cmd", "args"} or {..., "bytes"}
// (base64). The token is a secret of the window's user script, so a message
// posted by any other script context (a sub-frame) is ignored. The native
// side answers by evaluating settle_script() and delivers events with
// dispatch_script(). Both are a single call whose one argument is a JSON
// literal, `window.__desktopBridgeInternal.settle([id, ok, text]);`: the
// JavaScript engine runs a script of that shape without compiling it, which
// takes about a third off a call's round trip.

#include <string>
#include <string_view>

namespace qm::framework::gtk {

inline constexpr const char* kBridgeHandlerName = "desktopBridge";

// The user script for one window.
std::string bridge_script(std::string_view label, std::string_view token);

// Settles call `id`: ok resolves with the JSON text, otherwise rejects with it.
std::string settle_script(std::string_view id, bool ok, std::string_view json_text);

// Hands an event to the page's listeners.
std::string dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace qm::framework::gtk
