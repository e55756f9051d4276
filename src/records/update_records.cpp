/*
 * Converts the gray update channel's records between JSON and structs. The enrollment input comes
 * from call arguments, either through read_arg or from a Value already at hand, and the service's
 * answer is parsed from its body in two steps, document first and record second. Status, claim and
 * phase go the other way, as compact text or as an entry in an object someone else is writing.
 */
#include "records/update_records.h"

namespace qm::records {

const RecordTable<EnrollInput>& RecordTraits<EnrollInput>::table() {
    static const RecordTable<EnrollInput> table{
        "EnrollInput",
        false,
        {
            field<&EnrollInput::code>("code", Presence::required),
            field<&EnrollInput::name>("name", Presence::required),
        },
    };
    return table;
}

const RecordTable<EnrollReply>& RecordTraits<EnrollReply>::table() {
    static const RecordTable<EnrollReply> table{
        "EnrollReply",
        false,
        {
            field<&EnrollReply::token>("token", Presence::required),
        },
    };
    return table;
}

// When platform is empty its key is left out, so the reply then has three keys.
const RecordTable<GrayStatus>& RecordTraits<GrayStatus>::table() {
    using P = Presence;
    static const RecordTable<GrayStatus> table{
        "GrayStatus",
        false,
        {
            field<&GrayStatus::supported>("supported", P::required),
            field<&GrayStatus::enrolled>("enrolled", P::required),
            field<&GrayStatus::version>("version", P::required),
            field<&GrayStatus::platform>("platform", P::optional, Omit::when_empty),
        },
    };
    return table;
}

// The rows set the order of the keys in the request body; moving one changes the text that is
// sent.
const RecordTable<MachineClaim>& RecordTraits<MachineClaim>::table() {
    using P = Presence;
    static const RecordTable<MachineClaim> table{
        "MachineClaim",
        false,
        {
            field<&MachineClaim::machine_code>("machine_code", P::required),
            field<&MachineClaim::version>("version", P::required),
            field<&MachineClaim::issued_at>("issued_at", P::required),
            field<&MachineClaim::nonce>("nonce", P::required),
            field<&MachineClaim::signature>("signature", P::required),
        },
    };
    return table;
}

std::expected<EnrollInput, std::string> enroll_input_arg(const CallArgs& args) {
    return read_arg<EnrollInput>("gray_update_enroll", args, "input");
}

// Makes the same call as read_enroll_input_map: read_record tells the two forms apart by the
// Value, not by which function was used.
std::expected<EnrollInput, std::string> read_enroll_input_seq(const Value& array) {
    return read_record(array, Source::argument, RecordTraits<EnrollInput>::table());
}

std::expected<EnrollInput, std::string> read_enroll_input_map(const Value& object) {
    return read_record(object, Source::argument, RecordTraits<EnrollInput>::table());
}

std::expected<EnrollReply, std::string> parse_enroll_reply(std::string_view body) {
    auto doc = read_document(body);
    // Text that is no JSON document ends here with the reader's own message; a document of the
    // wrong shape fails in the next step.
    if (!doc) return std::unexpected(std::move(doc).error());
    return read_enroll_reply(*doc);
}

std::expected<EnrollReply, std::string> read_enroll_reply(const Value& v) {
    // Source::text applies the rules for parsed text, unlike the argument rules used for
    // EnrollInput.
    return Codec<EnrollReply>::read(v, Source::text);
}

// The quotes are part of the result: EnrollError::busy gives "busy" with them, six characters.
std::string enroll_error_code(EnrollError error) { return word_json(error); }

std::string gray_status_to_json(const GrayStatus& status) {
    std::string out;
    // Room for a usual status without regrowing; a longer text still fits, as the string grows.
    out.reserve(128);
    JsonWriter w(out);
    Codec<GrayStatus>::write(w, status);
    return out;
}

std::string rollout_status_text(RolloutStatus status) { return word_json(status); }

// Writes the members as they stand, so the caller must have filled in the signature and the rest
// beforehand.
std::string write_machine_claim(const MachineClaim& claim) { return record_text(claim); }

void write_update_phase(JsonWriter& w, std::string_view key, UpdatePhase phase) {
    // The key and its word are written as a pair, so an object must be open in w.
    w.key(key);
    Codec<UpdatePhase>::write(w, phase);
}

}  // namespace qm::records
