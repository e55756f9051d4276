#pragma once
// A page's call of a named command, as it reaches the application's command
// handler: who called (from the engine, never from the message), the raw
// arguments and the one-shot Responder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/url.h"

namespace qm::framework {

// The calling web view, as the engine saw it when the call arrived.
struct Caller {
    std::string label = {};                 // the window's label
    std::optional<qm::net::Url> url = {};   // the page's current URL; none when unreadable or unparsable
    bool sole_webview = true;          // the window has this one web view
};

// The call's arguments: JSON text exactly as the page sent it (the dispatcher
// reads it with its own strict reader), or raw bytes when the page passed an
// ArrayBuffer or a typed array.
using Payload = std::variant<std::string, std::vector<std::uint8_t>>;

// Answers one call exactly once, from any thread. Move-only.
//
// resolve() takes compact JSON text (the page's promise resolves with the
// parsed value); reject() takes a JSON value as text (the promise rejects with
// that value unchanged; a JSON string arrives as that string). reject_message()
// is the usual form: it encodes a sentence as a JSON string.
//
// reject() given text that is not JSON sends it as a JSON string.
// Only the first answer counts: later calls return false and send nothing.
// A Responder destroyed without an answer rejects with
// "command {name} was not answered" (as a JSON string).
class Responder {
public:
    // Receives the single answer: ok plus JSON text. Called on the answering thread.
    using Sink = std::function<void(bool ok, std::string json)>;

    Responder() = default;
    Responder(std::string command, Sink sink);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Text that is not valid JSON is a programming fault; it is answered as a
    // rejection "invalid JSON reply" instead of reaching the page broken.
    bool resolve(std::string json_text);
    bool resolve_null() { return resolve("null"); }
    bool reject(std::string json_value);
    bool reject_message(std::string_view message);

    bool answered() const;
    // False for a default-constructed or moved-from Responder.
    bool valid() const { return state_ != nullptr; }

private:
    struct State;
    bool answer(bool ok, std::string json);
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command = {};
    Caller caller = {};
    Payload payload = {};
    Responder responder = {};
};

// Encodes text as a JSON string literal (quotes and escapes added).
std::string json_string(std::string_view text);

}  // namespace qm::framework
