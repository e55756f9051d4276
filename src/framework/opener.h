#pragma once
// Hands URLs and paths to the desktop's default handler with xdg-open, started
// from an argument vector (never through a shell) and left to run on its own.
// Used by the GTK engine; the headless engine records the calls instead.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::framework {

// The program of that name on PATH, as an absolute path.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Opens a URL (an absolute URL) or an absolute path. Fails when xdg-open is
// missing or cannot start; what the handler does later is not reported.
std::expected<void, std::string> open_with_xdg(const std::string& target);

// Opens the folder that holds the item.
std::expected<void, std::string> reveal_with_xdg(const std::filesystem::path& item);

}  // namespace qm::framework
