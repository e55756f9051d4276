/*
 * Turns a command's list of argument declarations into typed values. read_args() makes one
 * ArgReader for the call, read_one() picks the C++ type for each declared type, and read_as() or
 * read_path() fetches the value and wraps it as an ArgValue. The first refusal ends the walk and
 * drops the values read so far. On success, result i belongs to declaration i.
 */
#include "records/command_args.h"

#include <stdexcept>
#include <type_traits>

namespace qm::records {
namespace {

template <class T>
std::expected<ArgValue, ArgRefusal> read_as(const ArgReader& reader, std::string_view key) {
    auto got = reader.get<T>(key);
    if (!got) return std::unexpected(std::move(got).error());
    return ArgValue(std::move(*got));
}

// A text the system reads only up to a NUL (a path, an argument handed on):
// with one inside, what was checked would not be what is acted on.
template <class T>
std::expected<ArgValue, ArgRefusal> read_path(const ArgReader& reader, std::string_view key) {
    auto got = reader.get<T>(key);
    if (!got) return std::unexpected(std::move(got).error());
    const std::string* text = nullptr;
    if constexpr (std::is_same_v<T, std::string>) {
        text = &*got;
    } else if (got->has_value()) {
        // The second dereference goes through the optional. One without a value leaves text null
        // and skips the NUL check.
        text = &**got;
    }
    // The detail quotes the text with its NUL escaped: invalid value: string "a\0b", expected a
    // string without the character U+0000.
    if (text && text->find('\0') != std::string::npos)
        return std::unexpected(reader.refusal(key, invalid_value(Value(*text), text_without_nul)));
    return ArgValue(std::move(*got));
}

std::expected<ArgValue, ArgRefusal> read_one(const ArgReader& reader, const ArgDecl& decl) {
    switch (decl.type) {
    case ArgType::text: return read_as<std::string>(reader, decl.key);
    case ArgType::boolean: return read_as<bool>(reader, decl.key);
    case ArgType::path: return read_path<std::string>(reader, decl.key);
    case ArgType::optional_text: return read_as<std::optional<std::string>>(reader, decl.key);
    case ArgType::optional_path: return read_path<std::optional<std::string>>(reader, decl.key);
    case ArgType::optional_boolean: return read_as<std::optional<bool>>(reader, decl.key);
    case ArgType::optional_u64: return read_as<std::optional<std::uint64_t>>(reader, decl.key);
    case ArgType::local_choice: return read_as<LocalChoice>(reader, decl.key);
    case ArgType::model_input: return read_as<ModelInput>(reader, decl.key);
    case ArgType::list_models_input: return read_as<Input>(reader, decl.key);
    case ArgType::enroll_input: return read_as<EnrollInput>(reader, decl.key);
    }
    // A type outside the cases above is a programming error and throws, unlike a bad argument,
    // which comes back as a refusal.
    throw std::logic_error("read_args: unknown argument type");
}

}  // namespace

std::expected<std::vector<ArgValue>, ArgRefusal> read_args(std::string_view command, const CallArgs& args,
                                                           std::span<const ArgDecl> decls) {
    const ArgReader reader(command, args);
    std::vector<ArgValue> out;
    out.reserve(decls.size());
    for (const ArgDecl& decl : decls) {
        auto value = read_one(reader, decl);
        if (!value) return std::unexpected(std::move(value).error());
        out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace qm::records
