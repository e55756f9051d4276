// Feeds arbitrary bytes as a command's argument payload.
//
// Every read either gives a value or refuses with the exact prefix for its
// key and command; a payload that is not JSON refuses the first key of every
// command that reads one; and every record argument that reads writes back to
// an object that reads to the same record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "records/command_args.h"
#include "records/json_reader.h"

namespace {

using namespace qm::records;

void check_refusal(std::string_view command, const ArgRefusal& refusal) {
    FUZZ_CHECK(!refusal.detail.empty());
    FUZZ_CHECK(refusal.message == arg_refusal_text(command, refusal.key, refusal.detail));
}

template <class R>
void check_record_arg(std::string_view command, std::string_view key, const CallArgs& args, bool is_json) {
    auto got = ArgReader(command, args).get<R>(key);
    if (!got) {
        check_refusal(command, got.error());
        FUZZ_CHECK(got.error().key == key);
        return;
    }
    FUZZ_CHECK(is_json);
    // Written back in object form, the record reads to itself.
    Value wrapped = Value::object();
    auto written = read_generic(record_text(*got));
    FUZZ_CHECK(written.has_value());
    wrapped.set(std::string(key), std::move(*written));
    const CallArgs rewritten = CallArgs::from_value(std::move(wrapped));
    auto again = ArgReader(command, rewritten).get<R>(key);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *got);
}

constexpr ArgDecl stop_args[] = {{"forget", ArgType::boolean}, {"minutes", ArgType::optional_u64}};
constexpr ArgDecl share_args[] = {{"registrationId", ArgType::text}, {"share", ArgType::boolean},
                                  {"taskCode", ArgType::optional_text}, {"allowControl", ArgType::optional_boolean},
                                  {"allowLogin", ArgType::optional_boolean}};
constexpr ArgDecl restore_args[] = {{"file", ArgType::path}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const CallArgs args = CallArgs::from_text(text);
    const bool is_json = args.payload().has_value();

    check_record_arg<LocalChoice>("local_server_install", "choice", args, is_json);
    check_record_arg<ModelInput>("model_settings_save", "input", args, is_json);
    check_record_arg<Input>("model_settings_list_models", "input", args, is_json);
    check_record_arg<EnrollInput>("gray_update_enroll", "input", args, is_json);

    for (auto [command, decls] : {std::pair{std::string_view("local_server_stop"), std::span<const ArgDecl>(stop_args)},
                                  std::pair{std::string_view("computer_browser_share"),
                                            std::span<const ArgDecl>(share_args)}}) {
        auto got = read_args(command, args, decls);
        if (got) {
            FUZZ_CHECK(is_json);
            FUZZ_CHECK(got->size() == decls.size());
        } else {
            check_refusal(command, got.error());
            if (!is_json) FUZZ_CHECK(got.error().key == decls[0].key);
        }
    }

    // A path that reads holds no NUL.
    if (auto restore = read_args("local_server_restore", args, restore_args)) {
        FUZZ_CHECK(std::get<std::string>(restore->at(0)).find('\0') == std::string::npos);
    } else {
        check_refusal("local_server_restore", restore.error());
    }

    // The named readers give exactly the refusal text of the generic one.
    auto choice = local_choice_arg(args);
    auto generic = ArgReader("local_server_install", args).get<LocalChoice>("choice");
    FUZZ_CHECK(choice.has_value() == generic.has_value());
    if (!choice) FUZZ_CHECK(choice.error() == generic.error().message);
    return 0;
}
