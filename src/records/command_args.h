#pragma once
// A command's declared argument list, read in one go for the dispatcher.
//
//   static constexpr ArgDecl stop_args[] = {{"forget", ArgType::boolean},
//                                           {"minutes", ArgType::optional_u64}};
//   auto values = read_args("local_server_stop", args, stop_args);
//   if (!values) return responder.reject_message(values.error().message);
//   bool forget = std::get<bool>((*values)[0]);

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/call_args.h"
#include "records/model_inputs.h"
#include "records/place_records.h"
#include "records/update_records.h"

namespace qm::records {

enum class ArgType {
    text,               // std::string: any JSON string, for the body to judge (a path whose body
                        // has a sentence of its own for one that names no file, U+0000 included)
    path,               // std::string that names a path or goes to the system: no U+0000
    boolean,            // bool
    optional_text,      // std::optional<std::string>
    optional_path,      // std::optional<std::string>, as path
    optional_boolean,   // std::optional<bool>
    optional_u64,       // std::optional<std::uint64_t>
    local_choice,       // LocalChoice
    model_input,        // ModelInput
    list_models_input,  // Input
    enroll_input,       // EnrollInput
};

struct ArgDecl {
    std::string_view key;
    ArgType type;
};

using ArgValue = std::variant<std::string, bool, std::optional<std::string>, std::optional<bool>,
                              std::optional<std::uint64_t>, LocalChoice, ModelInput, Input, EnrollInput>;

// Reads the declared keys in order; the values come back in the same order,
// each as the alternative its ArgType names. The first key that cannot be
// read refuses the call and no later key is read.
std::expected<std::vector<ArgValue>, ArgRefusal> read_args(std::string_view command, const CallArgs& args,
                                                           std::span<const ArgDecl> decls);

}  // namespace qm::records
