/*
 * Declares the JSON keys of the model settings inputs and reads two of these records from a
 * command's arguments. Each table() ties camelCase keys to struct members and says which of them
 * may be left out. The two functions at the end hand read_arg the record type, the command name
 * and the argument key.
 */
#include "records/model_inputs.h"

namespace qm::records {

const RecordTable<ServiceModelInput>& RecordTraits<ServiceModelInput>::table() {
    // A function-local static, built once on first use, so callers may keep the reference.
    static const RecordTable<ServiceModelInput> table{
        "ServiceModelInput",
        false,
        {
            field<&ServiceModelInput::id>("id", Presence::required),
            field<&ServiceModelInput::model>("model", Presence::required),
        },
    };
    return table;
}

// credentialProfileId is the only optional key; apiKey and clearKey are both declared required, so
// a caller sends the pair together.
const RecordTable<ServiceInput>& RecordTraits<ServiceInput>::table() {
    using P = Presence;
    static const RecordTable<ServiceInput> table{
        "ServiceInput",
        false,
        {
            field<&ServiceInput::base_url>("baseUrl", P::required),
            field<&ServiceInput::api_key>("apiKey", P::required),
            field<&ServiceInput::clear_key>("clearKey", P::required),
            field<&ServiceInput::credential_profile_id>("credentialProfileId", P::optional),
            field<&ServiceInput::models>("models", P::required),
        },
    };
    return table;
}

const RecordTable<ProfileInput>& RecordTraits<ProfileInput>::table() {
    using P = Presence;
    static const RecordTable<ProfileInput> table{
        "ProfileInput",
        false,
        {
            field<&ProfileInput::id>("id", P::required),
            field<&ProfileInput::base_url>("baseUrl", P::required),
            field<&ProfileInput::model>("model", P::required),
            field<&ProfileInput::api_key>("apiKey", P::required),
            field<&ProfileInput::clear_key>("clearKey", P::required),
        },
    };
    return table;
}

// Both lists are optional and only defaultId is required, so an input may carry services,
// profiles, both or neither.
const RecordTable<ModelInput>& RecordTraits<ModelInput>::table() {
    using P = Presence;
    static const RecordTable<ModelInput> table{
        "ModelInput",
        false,
        {
            field<&ModelInput::services>("services", P::optional),
            field<&ModelInput::profiles>("profiles", P::optional),
            field<&ModelInput::default_id>("defaultId", P::required),
        },
    };
    return table;
}

const RecordTable<Input>& RecordTraits<Input>::table() {
    using P = Presence;
    static const RecordTable<Input> table{
        "Input",
        false,
        {
            field<&Input::id>("id", P::required),
            field<&Input::base_url>("baseUrl", P::required),
            field<&Input::api_key>("apiKey", P::required),
            field<&Input::clear_key>("clearKey", P::required),
        },
    };
    return table;
}

// Reads the whole record from the single argument "input". A failure comes back as text in the
// expected, for the caller to pass on.
std::expected<ModelInput, std::string> model_input_arg(const CallArgs& args) {
    return read_arg<ModelInput>("model_settings_save", args, "input");
}

// Uses the same argument key as model_input_arg but a different record and command name, so the
// two are not interchangeable.
std::expected<Input, std::string> list_models_input_arg(const CallArgs& args) {
    return read_arg<Input>("model_settings_list_models", args, "input");
}

}  // namespace qm::records
