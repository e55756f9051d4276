#pragma once
// What a command body answers: a JSON reply, or the failure text the page's
// promise rejects with.
//
// Replies are compact JSON: records with their keys in declaration order,
// objects built key by key (records::Value, nlohmann::json) with their keys in
// ascending byte order, no value as "null".

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/invocation.h"
#include "records/binding.h"
#include "records/json_writer.h"
#include "records/value.h"

namespace qm::commands {

// Compact JSON text of a successful answer.
struct JsonText {
    std::string text;
    friend bool operator==(const JsonText&, const JsonText&) = default;
};

using Outcome = std::expected<JsonText, std::string>;

inline JsonText null_reply() { return {"null"}; }

// The value as compact JSON text: records::Value and nlohmann values as they
// are held, everything else through its records codec (bool, std::string,
// integers, std::optional, std::vector, records).
template <class T>
JsonText json_reply(const T& value) {
    std::string out;
    records::JsonWriter writer(out);
    if constexpr (std::is_same_v<T, records::Value> || std::is_same_v<T, nlohmann::json> ||
                  std::is_same_v<T, nlohmann::ordered_json>) {
        records::write_value(writer, value);
    } else {
        records::Codec<T>::write(writer, value);
    }
    return {std::move(out)};
}

// Answers the call with the outcome: the reply, or the failure text as a JSON
// string.
inline void answer(framework::Responder& responder, const Outcome& outcome) {
    if (outcome) {
        responder.resolve(outcome->text);
    } else {
        responder.reject_message(outcome.error());
    }
}

// A body's result as the call's answer: success without a value is null, a
// value is written as JSON, a failure is its text.
inline Outcome reply_of(const std::expected<void, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return null_reply();
}

template <class T>
Outcome reply_of(const std::expected<T, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return json_reply(*result);
}

}  // namespace qm::commands
