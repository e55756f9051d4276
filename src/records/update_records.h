#pragma once
// The records of the gray update channel: the enrollment argument and
// answer, the status replies, the machine claim and the progress phase.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/binding.h"
#include "records/call_args.h"

namespace qm::records {

// The argument `input` of gray_update_enroll, as typed (checked later).
struct EnrollInput {
    std::string code;
    std::string name;
    friend bool operator==(const EnrollInput&, const EnrollInput&) = default;
};

// The rollout service's answer to an enrollment or a machine claim.
struct EnrollReply {
    std::string token;
};

enum class EnrollError { already_enrolled, invalid_input, code_rejected, network, local_credential, busy, unavailable };
template <>
struct EnumWords<EnrollError> {
    static constexpr std::array<std::string_view, 7> words{
        "already_enrolled", "invalid_input", "code_rejected", "network", "local_credential", "busy", "unavailable"};
};

struct GrayStatus {
    bool supported = false;
    bool enrolled = false;
    std::string version;
    std::optional<std::string> platform;  // no key at all when none
};

enum class RolloutStatus {
    awaiting_assignment,
    paused,
    up_to_date,
    unavailable,
    no_update,
    enrollment_invalid,
    declined,
    installing,
};
template <>
struct EnumWords<RolloutStatus> {
    static constexpr std::array<std::string_view, 8> words{
        "awaiting_assignment", "paused", "up_to_date", "unavailable", "no_update", "enrollment_invalid", "declined",
        "installing"};
};

// The body of the machine-claim request; the keys stay in this order.
struct MachineClaim {
    std::string machine_code;
    std::string version;
    std::uint64_t issued_at = 0;  // whole seconds since the Unix epoch
    std::string nonce;
    std::string signature;
};

enum class UpdatePhase { downloading, verifying, installing, restarting };
template <>
struct EnumWords<UpdatePhase> {
    static constexpr std::array<std::string_view, 4> words{"downloading", "verifying", "installing", "restarting"};
};

template <>
struct RecordTraits<EnrollInput> {
    static const RecordTable<EnrollInput>& table();
};
template <>
struct RecordTraits<EnrollReply> {
    static const RecordTable<EnrollReply>& table();
};
template <>
struct RecordTraits<GrayStatus> {
    static const RecordTable<GrayStatus>& table();
};
template <>
struct RecordTraits<MachineClaim> {
    static const RecordTable<MachineClaim>& table();
};

// The argument `input` of gray_update_enroll, or the refusal text.
std::expected<EnrollInput, std::string> enroll_input_arg(const CallArgs& args);
// The array and the object form behind it (argument rules); the error is the
// detail.
std::expected<EnrollInput, std::string> read_enroll_input_seq(const Value& array);
std::expected<EnrollInput, std::string> read_enroll_input_map(const Value& object);

// An answer body -> EnrollReply, or a failure whose words reach no user.
std::expected<EnrollReply, std::string> parse_enroll_reply(std::string_view body);
std::expected<EnrollReply, std::string> read_enroll_reply(const Value& v);

// The rejection of gray_update_enroll: the word as a JSON string value.
std::string enroll_error_code(EnrollError error);
// The compact reply of gray_update_status, _leave and _enroll.
std::string gray_status_to_json(const GrayStatus& status);
// The reply of gray_update_check: the word as a JSON string value.
std::string rollout_status_text(RolloutStatus status);
// The compact body of the machine-claim request.
std::string write_machine_claim(const MachineClaim& claim);
// Writes the entry `key`: "<phase word>" into the object being written.
void write_update_phase(JsonWriter& w, std::string_view key, UpdatePhase phase);

}  // namespace qm::records
