#include "backend/earlier_run.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include "backend/backend_texts.h"
#include "platform/files.h"
#include "work/error_line.h"

namespace qm::backend {

namespace {

using places::HomeLayout;

// The names of the entries of a folder (none when it cannot be read).
std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool is_folder_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The order of a set-aside home's name: "<prefix><seconds>" or, when that
// was taken, "<prefix><seconds>-<n>" (n from 2).
std::optional<std::tuple<std::uint64_t, std::uint64_t>> set_aside_order(std::string_view name) {
    if (!name.starts_with(HomeLayout::restore_set_aside_prefix)) return std::nullopt;
    name.remove_prefix(HomeLayout::restore_set_aside_prefix.size());
    const auto dash = name.find('-');
    const std::string_view seconds_text = name.substr(0, dash);
    const std::string_view count_text = dash == std::string_view::npos ? std::string_view("1") : name.substr(dash + 1);
    std::uint64_t seconds = 0, count = 0;
    for (auto [text, out] : {std::pair{seconds_text, &seconds}, std::pair{count_text, &count}}) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    }
    return std::tuple{seconds, count};
}

// A restore cut after it set the old home aside and before it moved the
// unpacked one in leaves no `home`, its unpacked home in its staging folder
// and the old home set aside: the old home goes back. Staging folders are
// removed in any case, so that none is taken for a cut restore later (after
// an erase, say).
void put_back_cut_restore(const HomeLayout& layout) {
    std::vector<fs::path> staging;
    std::optional<std::tuple<std::uint64_t, std::uint64_t>> newest_order;
    std::string newest;
    for (const std::string& name : entry_names(layout.data)) {
        const fs::path path = layout.data / name;
        if (!is_folder_no_follow(path)) continue;
        if (name.starts_with(HomeLayout::restore_staging_prefix)) staging.push_back(path);
        if (const auto order = set_aside_order(name); order && (!newest_order || *order > *newest_order)) {
            newest_order = order;
            newest = name;
        }
    }
    const bool cut = !platform::exists_no_follow(layout.home()) && !newest.empty() &&
                     std::any_of(staging.begin(), staging.end(),
                                 [](const fs::path& folder) { return is_folder_no_follow(folder / "home"); });
    if (cut) {
        if (::rename((layout.data / newest).c_str(), layout.home().c_str()) != 0) return;
        work::write_error_line(restore_put_back_line, newest);
    }
    for (const fs::path& folder : staging) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

// Removes the archives a backup was still writing when it was cut.
void remove_partial_backups(const HomeLayout& layout) {
    for (const std::string& name : entry_names(layout.backups()))
        if (name.starts_with(HomeLayout::partial_backup_prefix)) (void)::unlink((layout.backups() / name).c_str());
}

}  // namespace

std::expected<void, std::string> settle_data_folder(const HomeLayout& layout, const EarlierRunCancel& cancelled,
                                                    EarlierRunLimits limits) {
    if (auto ended = end_earlier_groups(layout, limits, cancelled); !ended) return ended;
    put_back_cut_restore(layout);
    remove_partial_backups(layout);
    return {};
}

}  // namespace qm::backend
