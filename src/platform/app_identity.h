#pragma once
// Which build this is. The identifier decides the channel: the public build
// (updates, with an NSIS installer) or any other, such as the development
// build (developer menu items, the computer connector).

#include <string_view>

namespace qm::platform {

inline constexpr std::string_view public_identifier = "com.pelda.quillmar";
inline constexpr std::string_view dev_identifier = "com.pelda.quillmar.dev";

// True only for the public identifier, byte for byte.
bool is_public_identifier(std::string_view identifier);

// The name of the workspace menu, which messages also use to send the user
// to one of its items: "工作区" in the public build, "开发版" in any other.
std::string_view workspace_menu_name(std::string_view identifier);

}  // namespace qm::platform
