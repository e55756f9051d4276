#pragma once
// Refusals shared by the gray-update commands of the versions window.

#include <string_view>

namespace qm::gray_update {

inline constexpr std::string_view unsupported_text = "当前安装形式不支持灰度更新。";
inline constexpr std::string_view version_busy_text = "另一个版本操作正在进行，请稍后重试。";

}  // namespace qm::gray_update
