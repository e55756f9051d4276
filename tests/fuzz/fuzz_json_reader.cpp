// Feeds arbitrary bytes to the text reader and the record readers.
//
// Beyond "no crash, no sanitizer report": the document and generic readers
// agree on what is JSON; whatever reads writes back (compact and pretty) to
// text that reads to the same value; generic objects hold each key once in
// ascending byte order; and every record that reads writes back to text that
// reads to the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "records/connector_records.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/model_records.h"
#include "records/place_records.h"
#include "records/update_records.h"

namespace {

using namespace qm::records;

bool generic_keys_sorted(const Value& v, std::size_t depth = 0) {
    FUZZ_CHECK(depth < max_depth);
    if (v.is_array()) {
        for (const Value& e : v.as_array()) {
            if (!generic_keys_sorted(e, depth + 1)) return false;
        }
    } else if (v.is_object()) {
        const Object& members = v.as_object();
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0 && !(members[i - 1].key < members[i].key)) return false;
            if (!generic_keys_sorted(members[i].value, depth + 1)) return false;
        }
    }
    return true;
}

void check_round_trip(const Value& v) {
    for (Layout layout : {Layout::compact, Layout::pretty}) {
        auto back = read_document(to_json_text(v, layout));
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(*back == v);
    }
}

template <class R, class Parse, class Write>
void check_record(std::string_view text, bool is_json, Parse parse, Write write) {
    auto record = parse(text);
    if (!record) return;
    FUZZ_CHECK(is_json);
    auto again = parse(write(*record));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto doc = read_document(text);
    auto generic = read_generic(text);
    FUZZ_CHECK(doc.has_value() == generic.has_value());
    if (doc) {
        check_round_trip(*doc);
        check_round_trip(*generic);
        FUZZ_CHECK(generic_keys_sorted(*generic));
    }
    const bool is_json = doc.has_value();

    check_record<LocalState>(text, is_json, parse_local_state, local_state_file_text);
    check_record<ServerList>(text, is_json, parse_server_list, server_list_file_text);
    check_record<Configuration>(text, is_json, parse_registrations_config, write_registrations_config);
    check_record<StoredProfiles>(
        text, is_json,
        [](std::string_view t) {
            auto p = parse_stored_profiles(t);
            if (p) p->version = 1;  // the writer always puts 1
            return p;
        },
        stored_profiles_to_json);
    if (auto reply = parse_enroll_reply(text)) FUZZ_CHECK(is_json);
    return 0;
}
