#pragma once
// Reading the arguments of a command call.
//
// A call carries a JSON value (normally an object), no arguments at all, or a
// raw byte payload. Each argument key is looked up among the top-level keys;
// a value that cannot be read refuses the call with
//   invalid args `KEY` for command `CMD`: DETAIL
// Keys are read one by one in the command's declaration order and the first
// refusal stops the call, so callers read keys in that order and stop at the
// first error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/binding.h"
#include "records/value.h"

namespace qm::records {

class CallArgs {
public:
    // A JSON payload that was already parsed.
    static CallArgs from_value(Value value);
    // A JSON payload as text, read with the strict reader (depth limit
    // included). Text that does not read is reported when a key is looked up,
    // so a command that reads no key is not affected.
    static CallArgs from_text(std::string_view json);
    // A call without arguments: no key is present.
    static CallArgs none();
    // A raw byte payload instead of JSON.
    static CallArgs bytes();

    bool is_bytes() const { return bytes_; }
    // The JSON payload, or the failure of reading its text (not for bytes).
    const std::expected<Value, std::string>& payload() const { return payload_; }

private:
    CallArgs() = default;
    bool bytes_ = false;
    std::expected<Value, std::string> payload_;
};

struct ArgRefusal {
    std::string key;
    std::string detail;
    std::string message;  // the full text the call is refused with
};

// "invalid args `KEY` for command `CMD`: DETAIL"
std::string arg_refusal_text(std::string_view command, std::string_view key, std::string_view detail);

class ArgReader {
public:
    // Keeps a reference to `args` and a view of `command`: both must outlive
    // the reader (command names are literals of the command table).
    ArgReader(std::string_view command, const CallArgs& args) : command_(command), args_(args) {}
    ArgReader(std::string_view command, const CallArgs&& args) = delete;

    // Reads `key` as T: bool, std::string, std::uint64_t, a record such as
    // LocalChoice, or std::optional of one of these. A std::optional key may
    // be absent or null (no value); any other key is required, and null is a
    // type mismatch for it, not an absent key.
    template <class T>
    std::expected<T, ArgRefusal> get(std::string_view key) const {
        auto found = lookup(key);
        if (!found) return std::unexpected(refusal(key, std::move(found).error()));
        if (*found == nullptr) {
            if constexpr (is_optional_v<T>) {
                return T();
            } else {
                return std::unexpected(
                    refusal(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
            }
        }
        auto got = Codec<T>::read(**found, Source::argument);
        if (!got) return std::unexpected(refusal(key, std::move(got).error()));
        return std::move(*got);
    }

    std::string_view command() const { return command_; }

    // The refusal of `key` with this detail, in the reader's own words.
    ArgRefusal refusal(std::string_view key, std::string detail) const;

private:
    // The value of `key`, nullptr when absent, or the detail of a payload
    // that cannot give one (bytes, unreadable text).
    std::expected<const Value*, std::string> lookup(std::string_view key) const;

    std::string_view command_;
    const CallArgs& args_;
};

// Reads one record argument and gives the record or the full refusal text.
template <class T>
std::expected<T, std::string> read_arg(std::string_view command, const CallArgs& args, std::string_view key) {
    auto got = ArgReader(command, args).get<T>(key);
    if (!got) return std::unexpected(std::move(got).error().message);
    return std::move(*got);
}

}  // namespace qm::records
