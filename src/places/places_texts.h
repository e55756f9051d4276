#pragma once
// The places room's texts for the user.

#include <string_view>

namespace qm::places {

inline constexpr std::string_view server_address_refused = "只能打开 https 地址，或这台电脑上的 http 地址";
inline constexpr std::string_view server_list_full = "列表里的服务太多了，先移除一些";

}  // namespace qm::places
