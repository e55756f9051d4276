#pragma once
// Taking the local home out of service: the backend stops, the home folder,
// the owner key and the port file move aside into "<data>/erased-<seconds>"
// (nothing is deleted), the home is forgotten in both state files, the live
// window closes and the welcome window comes up in owner mode.

#include <expected>
#include <filesystem>
#include <string>

#include "framework/app.h"

namespace qm::shell {

// A folder for this erase that no earlier erase uses: "erased-<seconds>", or
// with "-2", "-3", ... after it when an erase in the same second took that
// name. Renames there never replace what is already inside.
std::expected<std::filesystem::path, std::string> make_erased_folder(const std::filesystem::path& data_dir,
                                                                     std::uint64_t seconds);

// local_server_erase: the erased folder's path. Any thread; the welcome
// window is brought back on the main thread.
std::expected<std::string, std::string> erase_local_server(const framework::App& app);

}  // namespace qm::shell
