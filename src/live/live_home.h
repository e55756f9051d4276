#pragma once
// Showing a home that is not the local backend in the live window.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "live/live_texts.h"

namespace qm::live {

// The page of a home to show: none gives "/"; refused with "页面地址不对" when
// empty, not starting with "/", starting with "//", holding a line feed, a
// carriage return or a backslash, or longer than 512 bytes.
std::expected<std::string, std::string> check_page_path(const std::optional<std::string>& page);

// "dev-live-" and the normalised address with every character that is not an
// ASCII letter or digit (a multi-byte character counts once) replaced by "-".
std::string remote_live_capability_id(std::string_view normalized_url);

// Normalises the address ("只能打开 https 地址" when it cannot be), checks the
// page, parses address + page ("地址不对"), sets LiveAddress to the address
// with port 0, grants the live window its capability for that origin and
// posts the live window to the page. Errors of the capability and the post
// are the framework's texts; LiveAddress stays changed after them.
std::expected<void, std::string> show_live_address(const framework::App& app, std::string_view server,
                                                   const std::optional<std::string>& page = std::nullopt);

}  // namespace qm::live
