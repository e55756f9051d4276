/*
 * Builds the payload of a command call and looks keys up in it; text that fails to parse is stored
 * as the error in payload_ and surfaces only when lookup() is asked for a key, after which get()
 * wraps it with refusal().
 */
#include "records/call_args.h"

#include "records/json_reader.h"

namespace qm::records {

CallArgs CallArgs::from_value(Value value) {
    CallArgs out;
    out.payload_ = std::move(value);
    return out;
}

CallArgs CallArgs::from_text(std::string_view json) {
    CallArgs out;
    out.payload_ = read_generic(json);
    return out;
}

CallArgs CallArgs::none() { return from_value(Value()); }

CallArgs CallArgs::bytes() {
    CallArgs out;
    out.bytes_ = true;
    return out;
}

std::string arg_refusal_text(std::string_view command, std::string_view key, std::string_view detail) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += detail;
    return out;
}

std::expected<const Value*, std::string> ArgReader::lookup(std::string_view key) const {
    // Tested before the payload, which for bytes is a default Value and not an error, so the key
    // would merely look absent.
    if (args_.is_bytes()) {
        return std::unexpected("command " + std::string(command_) + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
    }
    const auto& payload = args_.payload();
    if (!payload) return std::unexpected(payload.error());
    // find() gives nullptr for anything but an object: an array, a string or
    // null holds no key.
    return payload->find(key);
}

ArgRefusal ArgReader::refusal(std::string_view key, std::string detail) const {
    ArgRefusal out;
    out.key = std::string(key);
    out.message = arg_refusal_text(command_, key, detail);
    // Moved only after the message has been built from it; the other order could lose the detail
    // in the message.
    out.detail = std::move(detail);
    return out;
}

}  // namespace qm::records
