#pragma once
// The stable channel: an updater built from the application's registration
// for this build's release target, the search for a newer public release,
// and the application's own checks on what the search found.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/app.h"
#include "net/url.h"
#include "records/value.h"
#include "stable_update/stable_update_texts.h"
#include "updater/updater.h"

namespace qm::stable_update {

// The release entry this build installs, and the end of its installer's name.
inline constexpr std::string_view release_target = "windows-x86_64-nsis";
inline constexpr std::string_view installer_suffix = "windows-x64.exe";

// "Quillmar_<version>_windows-x64.exe".
std::string installer_file_name(std::string_view version, std::string_view suffix = installer_suffix);

// An updater from the registration for `target`, whose before-exit hook is
// stop_services_for_exit. A missing registration is fatal; one that cannot be
// built gives updater_unavailable_text.
std::expected<updater::Updater, std::string> build_updater(const framework::App& app, std::string_view target);

// Asks the endpoints for a newer release: none when there is none, the update
// when its entry passes the checks, else one of the texts above.
std::expected<std::optional<updater::Update>, std::string> check_stable_update(const framework::App& app);

// The manifest has an object entry for the target, and the download URL is
// https with a last path segment equal, byte for byte, to the installer's
// name for the version and suffix.
bool check_release_entry(const records::Value& manifest, const net::Url& download_url, std::string_view version,
                         std::pair<std::string_view, std::string_view> target_and_suffix);

}  // namespace qm::stable_update
