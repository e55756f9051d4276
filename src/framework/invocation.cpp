/*
 * Carries one reply from a command handler to the sink. Copies are barred, and the shared state's
 * flag lets a single answer through. Every form of reply ends in answer(); destroying or
 * overwriting an unanswered Responder sends a rejection there.
 */
#include "framework/invocation.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "records/json_writer.h"

namespace qm::framework {

std::string json_string(std::string_view text) {
    std::string out;
    records::append_json_string(out, text);
    return out;
}

struct Responder::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

// The call held until now is rejected before its state is replaced, or its page would wait
// forever.
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->answered.load())
            answer(false, json_string("command " + state_->command + " was not answered"));
        state_ = std::move(other.state_);
    }
    return *this;
}

Responder::~Responder() {
    if (state_ && !state_->answered.load()) answer(false, json_string("command " + state_->command + " was not answered"));
}

bool Responder::answer(bool ok, std::string json) {
    if (!state_) return false;
    // Test and set are one step, so of two threads answering together just one goes on.
    if (state_->answered.exchange(true)) return false;
    Sink sink = std::move(state_->sink);
    state_->sink = nullptr;
    if (sink) sink(ok, std::move(json));
    return true;
}

bool Responder::resolve(std::string json_text) {
    if (!nlohmann::json::accept(json_text)) return answer(false, json_string("invalid JSON reply"));
    return answer(true, std::move(json_text));
}

bool Responder::reject(std::string json_value) {
    // Text such as no such file becomes a JSON string, while 404 is valid JSON and arrives as a
    // number.
    if (!nlohmann::json::accept(json_value)) json_value = json_string(json_value);
    return answer(false, std::move(json_value));
}

bool Responder::reject_message(std::string_view message) { return answer(false, json_string(message)); }

bool Responder::answered() const { return state_ && state_->answered.load(); }

}  // namespace qm::framework
