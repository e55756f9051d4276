/*
 * Reads the three text keys of backend.json leniently, through a field table whose read functions
 * replace the generic ones, so that a value of the wrong kind leaves its field empty instead of
 * failing the record.
 */
#include "records/backend_records.h"

namespace qm::records {

namespace {

// A key whose value is read only when it is text.
template <auto M>
FieldRow<BackendJson> text_if_given(std::string_view key) {
    FieldRow<BackendJson> row = field<M>(key, Presence::optional, Omit::when_empty);
    row.read = [](const Value& v, Source, BackendJson& r) -> std::expected<void, std::string> {
        if (v.is_string()) r.*M = v.as_string();
        return {};
    };
    return row;
}

}  // namespace

const RecordTable<BackendJson>& RecordTraits<BackendJson>::table() {
    static const RecordTable<BackendJson> table{
        "BackendJson",
        false,
        {
            text_if_given<&BackendJson::python>("python"),
            text_if_given<&BackendJson::source>("source"),
            text_if_given<&BackendJson::env_file>("env_file"),
        },
    };
    return table;
}

BackendJson parse_backend_json(std::string_view text) {
    auto document = read_document(text);
    if (!document || !document->is_object()) return {};
    // For an object the one failure left is a declared key given twice: unknown keys are skipped,
    // no field is required and none refuses its value.
    return read_record(*document, Source::text, RecordTraits<BackendJson>::table()).value_or(BackendJson{});
}

}  // namespace qm::records
