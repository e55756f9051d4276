#pragma once
// local-server.json as the program writes it: every key, in its order, in the
// pretty layout. Each field holds the JSON text of its value, so a row names
// only what differs from a new file.
//
//   EXPECT_EQ(read_file(state), LocalServerText{.installed = "true", .url = "\"http://127.0.0.1:5001\""}.text());

#include <string>

namespace qm::testing {

struct LocalServerText {
    std::string installed = "false";
    std::string run = "false";
    std::string held = "false";
    std::string held_until = "null";
    std::string url = "null";
    std::string nightly = "true";
    std::string copy_to = "null";
    std::string erased = "null";
    std::string owner_name = "null";
    std::string owner_email = "null";
    std::string public_url = "null";
    std::string reach_port = "null";

    std::string text() const {
        const std::pair<const char*, const std::string*> fields[] = {
            {"installed", &installed}, {"run", &run},           {"held", &held},
            {"heldUntil", &held_until}, {"url", &url},          {"nightly", &nightly},
            {"copyTo", &copy_to},       {"erased", &erased},    {"ownerName", &owner_name},
            {"ownerEmail", &owner_email}, {"publicUrl", &public_url}, {"reachPort", &reach_port},
        };
        std::string out = "{\n";
        for (const auto& [name, value] : fields) {
            if (out.size() > 2) out += ",\n";
            out += "  \"" + std::string(name) + "\": " + *value;
        }
        return out + "\n}";
    }
};

// A JSON string's text for a value with nothing to escape.
inline std::string quoted(const std::string& value) { return "\"" + value + "\""; }

}  // namespace qm::testing
