// A NUL in each text a page can send, read by the application's own command
// table: a text the system reads (a path, an argument handed on) stops there,
// so it is refused as it is read, unless its body has a sentence of its own
// for a path that names nothing; every other text reaches its body unchanged,
// and the body answers it by its own rule.

#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "records/command_args.h"

namespace qm::commands {
namespace {

using records::ArgType;

const std::string with_nul("a\0b", 3);

// A value each declared key reads as, so that only the text under test can
// make the call fail.
nlohmann::json readable_value(ArgType type) {
    switch (type) {
    case ArgType::text:
    case ArgType::path: return "x";
    case ArgType::boolean: return false;
    case ArgType::optional_text:
    case ArgType::optional_path:
    case ArgType::optional_boolean:
    case ArgType::optional_u64: return nullptr;
    case ArgType::local_choice: return {{"reach", false}, {"name", "Ada"}, {"email", "ada@example.com"}};
    case ArgType::model_input:
        return {{"services",
                 {{{"baseUrl", "https://api.example.test/v1"},
                   {"apiKey", "sk"},
                   {"clearKey", false},
                   {"credentialProfileId", "p"},
                   {"models", {{{"id", "m1"}, {"model", "gpt"}}}}}}},
                {"profiles", {{{"id", "p1"}, {"baseUrl", "https://api.example.test/v1"}, {"model", "gpt"},
                               {"apiKey", "sk"}, {"clearKey", false}}}},
                {"defaultId", "m1"}};
    case ArgType::list_models_input:
        return {{"id", "m1"}, {"baseUrl", "https://api.example.test/v1"}, {"apiKey", "sk"}, {"clearKey", false}};
    case ArgType::enroll_input: return {{"code", "ABCDEFGHIJ0123456789"}, {"name", "pc"}};
    }
    return nullptr;
}

bool is_text(ArgType type) {
    return type == ArgType::text || type == ArgType::path || type == ArgType::optional_text ||
           type == ArgType::optional_path;
}

// The text at `pointer` of the value read for the first key of `pointer`.
std::string read_text(const records::ArgValue& value, const nlohmann::json::json_pointer& inside) {
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                return v.value_or("<none>");
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>> ||
                                 std::is_same_v<T, std::optional<std::uint64_t>>) {
                return "<not a text>";
            } else {
                // A record: written back as JSON, the text at its place.
                const auto written = nlohmann::json::parse(records::record_text(v));
                return written.at(inside).template get<std::string>();
            }
        },
        value);
}

TEST(ArgumentTexts, ANulIsRefusedOnlyWhereTheSystemReadsTheText) {
    struct Case {
        const char* command;
        const char* pointer;  // the text's place in the arguments
        bool refused;         // false: the body gets it and answers by its own rule (in brackets)
    } cases[] = {
        {"show_window", "/name", false},                      // no such window
        {"hide_window", "/name", false},                      // no such window
        {"local_server_backups_set", "/copyTo", false},       // no existing folder
        {"local_server_install", "/choice/name", false},      // stored without it
        {"local_server_install", "/choice/email", false},     // stored without it
        {"local_server_restore", "/file", false},             // no such backup
        {"server_choose", "/server", false},                  // the address as a URL parses
        {"server_choose", "/page", false},                    // a page of the home's own paths
        {"server_remove", "/server", false},                  // the address as a URL parses
        {"server_sign_out", "/server", false},                // the address as a URL parses
        {"open_external", "/url", false},                     // the address as a URL parses
        {"reveal_folder", "/path", true},                     // a folder the file manager opens
        {"tailscale_open", "/page", false},                   // one of two fixed pages
        {"computer_remove", "/registrationId", false},        // no such registration
        {"computer_pair_preview", "/origin", false},          // the origin as a URL parses
        {"computer_pair_confirm", "/previewId", false},       // no such preview
        {"computer_pair_confirm", "/code", false},            // the pairing code's letters
        {"computer_pair_confirm", "/name", false},            // the computer name's rule
        {"computer_desktop_share", "/registrationId", false}, // no such registration
        {"computer_browser_share", "/registrationId", false}, // no such registration
        {"computer_browser_share", "/taskCode", false},       // 32 hexadecimal digits
        {"computer_folder_settings", "/registrationId", false},  // no such registration
        {"computer_folder_settings", "/operation", false},    // no such operation
        {"computer_folder_settings", "/folderId", false},     // no such folder
        {"gray_update_enroll", "/input/code", false},         // invalid_input
        {"gray_update_enroll", "/input/name", false},         // invalid_input
        {"model_settings_save", "/input/services/0/baseUrl", false},  // the save's sentence
        {"model_settings_save", "/input/services/0/apiKey", false},   // the save's sentence
        {"model_settings_save", "/input/services/0/credentialProfileId", false},  // no such profile
        {"model_settings_save", "/input/services/0/models/0/id", false},          // an id of the page's
        {"model_settings_save", "/input/services/0/models/0/model", false},       // the save's sentence
        {"model_settings_save", "/input/profiles/0/id", false},       // an id of the page's
        {"model_settings_save", "/input/profiles/0/baseUrl", false},  // the save's sentence
        {"model_settings_save", "/input/profiles/0/model", false},    // the save's sentence
        {"model_settings_save", "/input/profiles/0/apiKey", false},   // the save's sentence
        {"model_settings_save", "/input/defaultId", false},           // an id of the page's
        {"model_settings_list_models", "/input/id", false},           // an id of the page's
        {"model_settings_list_models", "/input/baseUrl", false},      // the listing's sentence
        {"model_settings_list_models", "/input/apiKey", false},       // the listing's sentence
    };
    std::set<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + c.pointer);
        const CommandRow* row = command_table().find(c.command);
        ASSERT_NE(row, nullptr);
        nlohmann::json args = nlohmann::json::object();
        for (const auto& decl : row->args.span()) args[std::string(decl.key)] = readable_value(decl.type);
        const nlohmann::json::json_pointer place(c.pointer);
        ASSERT_TRUE(args.contains(place)) << "not a place of the command's arguments";
        args[place] = with_nul;
        const std::string pointer = c.pointer;
        const std::string key = pointer.substr(1, pointer.find('/', 1) - 1);
        covered.insert(std::string(c.command) + "/" + key);

        const auto got = records::read_args(c.command, records::CallArgs::from_text(args.dump()), row->args.span());
        if (c.refused) {
            if (got.has_value()) {
                ADD_FAILURE() << "read, not refused";
                continue;
            }
            EXPECT_EQ(got.error().message, "invalid args `" + key + "` for command `" + c.command +
                                               "`: invalid value: string \"a\\0b\", expected a string without the "
                                               "character U+0000");
            continue;
        }
        if (!got.has_value()) {
            ADD_FAILURE() << got.error().message;
            continue;
        }
        std::size_t index = 0;
        while (row->args.span()[index].key != key) ++index;
        std::string inside = pointer;
        inside.erase(0, inside.find('/', 1));
        EXPECT_EQ(read_text(got->at(index), nlohmann::json::json_pointer(inside)), with_nul)
            << "the text did not reach the body as sent";
    }
    // Every text key of every command has its row: a new one is decided here too.
    for (const CommandRow& row : command_table().rows()) {
        for (const auto& decl : row.args.span()) {
            const bool record = decl.type == ArgType::local_choice || decl.type == ArgType::model_input ||
                                decl.type == ArgType::list_models_input || decl.type == ArgType::enroll_input;
            if (!is_text(decl.type) && !record) continue;
            EXPECT_TRUE(covered.contains(std::string(row.name) + "/" + std::string(decl.key)))
                << row.name << " `" << decl.key << "` has no row";
        }
    }
}

}  // namespace
}  // namespace qm::commands
