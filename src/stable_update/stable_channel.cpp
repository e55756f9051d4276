/*
 * Builds an updater for a release target and lets a found release through after comparing its
 * manifest entry and download URL with what this build installs. check_stable_update drives the
 * steps: build_updater, the updater's own check, the scheme test, then check_release_entry. The
 * cause of a failure is dropped on the way, and the caller gets a fixed text to show.
 */
#include "stable_update/stable_channel.h"

#include <typeinfo>

#include "stable_update/installing.h"
#include "updater/updater_settings.h"

namespace qm::stable_update {

std::string installer_file_name(std::string_view version, std::string_view suffix) {
    std::string name = "Quillmar_";
    name.append(version).append("_").append(suffix);
    return name;
}

std::expected<updater::Updater, std::string> build_updater(const framework::App& app, std::string_view target) {
    auto registration = app.updater<updater::UpdaterRegistration>();
    if (!registration) framework::detail::fatal_state_missing(typeid(updater::UpdaterRegistration));
    auto settings = updater::settings_from_plugin(registration->plugin, std::string(target),
                                                  registration->current_version, registration->installer_type);
    if (!settings) return std::unexpected(std::string(updater_unavailable_text));
    settings->installer_launcher = registration->installer_launcher;
    settings->test_transport = app.https_test_transport();
    // The hook keeps its own copy of app, because the updater returned from here may outlive the
    // reference passed in.
    settings->before_exit = [app] { stop_services_for_exit(app); };
    auto built = updater::Updater::build(std::move(*settings));
    if (!built) return std::unexpected(std::string(updater_unavailable_text));
    return std::move(*built);
}

std::expected<std::optional<updater::Update>, std::string> check_stable_update(const framework::App& app) {
    auto built = build_updater(app, release_target);
    if (!built) return std::unexpected(built.error());
    auto found = built->check();
    if (!found) return std::unexpected(std::string(check_failed_text));
    // The result has two layers: a failed search has already returned above, and an empty inner
    // value means the search worked but found nothing newer.
    if (!*found) return std::optional<updater::Update>();
    const updater::Update& update = **found;
    // Tested ahead of check_release_entry, which refuses the same scheme, so that the user gets
    // insecure_download_text and not the mismatch text.
    if (update.download_url().scheme != "https") return std::unexpected(std::string(insecure_download_text));
    if (!check_release_entry(update.manifest(), update.download_url(), update.version(),
                             {release_target, installer_suffix}))
        return std::unexpected(std::string(installer_mismatch_text));
    return std::move(*found);
}

bool check_release_entry(const records::Value& manifest, const net::Url& download_url, std::string_view version,
                         std::pair<std::string_view, std::string_view> target_and_suffix) {
    if (!manifest.is_object()) return false;
    const records::Value* platforms = manifest.find("platforms");
    if (!platforms || !platforms->is_object()) return false;
    const records::Value* entry = platforms->find(target_and_suffix.first);
    if (!entry || !entry->is_object()) return false;
    if (download_url.scheme != "https") return false;
    if (download_url.opaque_path || download_url.path.empty()) return false;
    const std::string_view path = download_url.path;
    // For "/dl/Quillmar_1.4.0_windows-x64.exe" rfind gives 3 and the segment starts at 4. Without
    // a slash, npos + 1 wraps to 0 and the whole path is taken; a trailing slash leaves an empty
    // segment, which cannot match.
    const std::string_view last = path.substr(path.rfind('/') + 1);
    return last == installer_file_name(version, target_and_suffix.second);
}

}  // namespace qm::stable_update
