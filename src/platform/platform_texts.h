#pragma once
// The platform room's texts for the user.

#include <string_view>

namespace qm::platform {

inline constexpr std::string_view workspace_menu_public = "工作区";
inline constexpr std::string_view workspace_menu_development = "开发版";
inline constexpr std::string_view home_dir_unknown = "无法确定用户主目录";

}  // namespace qm::platform
