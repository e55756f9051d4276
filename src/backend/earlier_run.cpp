#include "backend/earlier_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/backend_texts.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/sodium_init.h"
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

// The entry itself, never what a link names.
std::optional<struct stat> entry_info(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// A restore found `home` (recorded as it began), set it aside under a name of
// its own and moved its unpacked home in; cut in between, it leaves no
// `home`, its unpacked home in its staging folder and that very folder set
// aside, which goes back. A restore that found no home set nothing aside,
// and no other set-aside home is this restore's. Staging folders (a
// restore's or an import's) are removed in any case, so that none is taken
// for a cut restore later.
std::optional<PutBack> put_back_cut_restore(const HomeLayout& layout, const std::optional<RestoreStart>& restore) {
    std::vector<fs::path> staging;
    bool unpacked = false;
    std::optional<std::string> set_aside;
    for (const std::string& name : entry_names(layout.data)) {
        const fs::path path = layout.data / name;
        const auto info = entry_info(path);
        if (!info || !S_ISDIR(info->st_mode)) continue;
        if (name.starts_with(HomeLayout::restore_staging_prefix)) {
            staging.push_back(path);
            unpacked = unpacked || platform::is_folder_no_follow(path / "home");
        } else if (name.starts_with(HomeLayout::import_staging_prefix)) {
            staging.push_back(path);
        } else if (restore && restore->home && name.starts_with(HomeLayout::restore_set_aside_prefix) &&
                   platform::FileIdentity{static_cast<std::uint64_t>(info->st_dev),
                                          static_cast<std::uint64_t>(info->st_ino)} == *restore->home) {
            set_aside = name;
        }
    }
    std::optional<PutBack> put_back;
    if (set_aside && unpacked && !platform::exists_no_follow(layout.home()) &&
        ::rename((layout.data / *set_aside).c_str(), layout.home().c_str()) == 0) {
        work::write_error_line(restore_put_back_line, *set_aside);
        put_back = PutBack{layout.data / *set_aside};
    }
    for (const fs::path& folder : staging) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return put_back;
}

// Removes the archives a backup was still writing when it was cut, and the
// copies of one cut short in the folder archives are copied to.
void remove_partial_backups(const HomeLayout& layout, const std::optional<fs::path>& copy_to) {
    for (const std::string& name : entry_names(layout.backups()))
        if (name.starts_with(HomeLayout::partial_backup_prefix)) (void)::unlink((layout.backups() / name).c_str());
    if (copy_to) remove_partial_copies(*copy_to, layout);
}

// This computer as the system names it for good; its name when it has no
// such identity (a container, say).
std::string machine_identity() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
        if (auto id = platform::read_file(file, 256); id && !id->empty()) return std::move(*id);
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) == 0) return name.data();
    return {};
}

// The profile's mark: a hash of this computer's identity and the data
// folder, in hex.
std::string profile_mark(const HomeLayout& layout) {
    platform::ensure_sodium();
    std::string identity = machine_identity();
    identity.push_back('\0');
    identity += layout.data.string();
    std::array<unsigned char, 8> mark{};
    crypto_generichash(mark.data(), mark.size(), reinterpret_cast<const unsigned char*>(identity.data()),
                       identity.size(), nullptr, 0);
    return platform::to_hex(mark);
}

// Whether `name` is that of a folder this profile's restores hand their
// archive over in: the prefix, then exactly the digits of its own.
bool is_handing_folder_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    const std::string_view own = name.substr(prefix.size());
    return own.size() == handing_folder_digits &&
           own.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the folders this profile's restores handed their archive over in
// that a run killed before the restore ended left in the data folder: each a
// real folder of exactly that shape, taken apart as remove_handing_folder
// does. Whatever else has a like name (the user's, another profile's, one an
// earlier version left beside an archive) stays.
void remove_handed_archives(const HomeLayout& layout) {
    const std::string prefix = handing_folder_prefix(layout);
    for (const std::string& name : entry_names(layout.data)) {
        if (!is_handing_folder_name(name, prefix)) continue;
        const auto info = entry_info(layout.data / name);
        if (info && S_ISDIR(info->st_mode)) remove_handing_folder(layout.data / name);
    }
}

}  // namespace

std::string partial_copy_prefix(const HomeLayout& layout) {
    // The prefix, the profile's mark, then the archive's own name.
    return std::string(HomeLayout::partial_backup_prefix) + profile_mark(layout) + "-" +
           std::string(HomeLayout::archive_name_prefix);
}

std::string handing_folder_prefix(const HomeLayout& layout) {
    return std::string(HomeLayout::handed_archive_prefix) + profile_mark(layout) + "-";
}

void remove_handing_folder(const fs::path& folder) {
    const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(opened), ::closedir);
    if (!entries) {
        ::close(opened);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Its one file, and only when it is a file: anything else there was
    // not put there by a restore, and the folder stays with it.
    struct stat own {};
    if (names.size() == 1 && ::fstatat(opened, names[0].c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(own.st_mode))
        (void)::unlinkat(opened, names[0].c_str(), 0);
    (void)::rmdir(folder.c_str());
}

void remove_partial_copies(const fs::path& folder, const HomeLayout& layout) {
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir);
    if (!entries) return;
    const int dir = ::dirfd(entries.get());
    const std::string prefix = partial_copy_prefix(layout);
    while (const dirent* entry = ::readdir(entries.get())) {
        struct stat own {};
        if (std::string_view(entry->d_name).starts_with(prefix) &&
            ::fstatat(dir, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(own.st_mode))
            (void)::unlinkat(dir, entry->d_name, 0);
    }
}

std::expected<Settled, std::string> settle_data_folder(const HomeLayout& layout, const std::optional<fs::path>& copy_to,
                                                       const EarlierRunCancel& cancelled, EarlierRunLimits limits,
                                                       const EarlierRunWaiting& waiting) {
    // Read before the record goes: it stays true of the folder whatever became of the child (a power
    // loss, say).
    const auto restore = recorded_restore(layout);
    if (auto ended = end_earlier_groups(layout, limits, cancelled, waiting); !ended) return std::unexpected(ended.error());
    Settled settled;
    settled.put_back = put_back_cut_restore(layout, restore);
    remove_partial_backups(layout, copy_to);
    remove_handed_archives(layout);
    // The records themselves were read and dealt with above.
    remove_claim_write_leftovers(layout);
    for (const fs::path& record : {layout.work_group(), layout.backend_group(), layout.erase_record()})
        platform::remove_atomic_write_leftovers(record);
    return settled;
}

}  // namespace qm::backend
