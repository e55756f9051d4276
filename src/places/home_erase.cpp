/*
 * Carries out an erase by renames inside the data folder, with one small record file as the memory
 * between runs. unfinished_erase reads that record back and checks it, and blocked_erase and
 * home_ready_to_start build their answers on the result, so a record that fails the check counts
 * as no erase. No step undoes an earlier one by itself; put_back_from_erased is there for that.
 */
#include "places/home_erase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "places/places_texts.h"
#include "places/state_files.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace qm::places {

namespace {

constexpr std::string_view erased_prefix = "erased-";
// A record is one folder name; anything longer is not ours.
constexpr std::size_t record_cap = 4096;

// An erased folder's own name: nothing that leads out of the data folder.
bool is_erased_folder_name(std::string_view name) {
    // "erased-" alone is refused, "erased-17-2" passes. The explicit length 2 keeps the NUL in the
    // searched set, which a plain literal would drop.
    return name.size() > erased_prefix.size() && name.starts_with(erased_prefix) &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::expected<fs::path, std::string> make_erased_folder(const fs::path& data_dir, std::uint64_t seconds) {
    if (auto made = platform::create_private_dir(data_dir); !made) return std::unexpected(made.error());
    const std::string base = std::string(erased_prefix) + std::to_string(seconds);
    for (unsigned n = 1;; ++n) {
        const fs::path folder = data_dir / (n == 1 ? base : base + "-" + std::to_string(n));
        // mkdir is itself the test for a free name, so two erases in one second cannot share a
        // folder: with seconds 17, the second gets EEXIST on erased-17 and takes erased-17-2. Any
        // other errno ends the search.
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) return std::unexpected(platform::last_os_error_text());
    }
}

std::expected<void, std::string> record_erase(const HomeLayout& layout, const fs::path& folder) {
    // The name alone: a record never points anywhere but into the data folder.
    return platform::write_file_atomically(layout.erase_record(), folder.filename().string());
}

std::optional<fs::path> unfinished_erase(const HomeLayout& layout) {
    const auto text = platform::read_file(layout.erase_record(), record_cap);
    if (!text || !is_erased_folder_name(*text)) return std::nullopt;
    const fs::path folder = layout.data / *text;
    // A link under the recorded name is not accepted, so the home is never moved to wherever a
    // link leads.
    if (!platform::is_folder_no_follow(folder)) return std::nullopt;
    return folder;
}

bool forget_erase_record(const HomeLayout& layout) {
    // A record already gone counts as forgotten, so the call can be repeated.
    if (::unlink(layout.erase_record().c_str()) != 0) return errno == ENOENT;
    // The record's end must reach the disk before anything is built on it.
    platform::sync_folder(layout.data);
    return true;
}

std::expected<bool, std::string> move_into_erased(const HomeLayout& layout, const fs::path& folder,
                                                  std::string_view name) {
    std::error_code ec;
    if (!fs::exists(layout.data / name, ec)) return false;
    if (auto moved = platform::rename_no_replace(layout.data / name, folder / name); !moved)
        return std::unexpected(moved.error().text());
    return true;
}

bool put_back_from_erased(const HomeLayout& layout, const fs::path& folder, std::span<const std::string_view> moved) {
    bool all = true;
    // One failed rename does not end the loop, so every item gets its try.
    for (auto name = moved.rbegin(); name != moved.rend(); ++name)
        if (!platform::rename_no_replace(folder / *name, layout.data / *name)) all = false;
    return all;
}

std::optional<fs::path> blocked_erase(const HomeLayout& layout) {
    const auto folder = unfinished_erase(layout);
    if (!folder || !platform::exists_no_follow(*folder / "home") || !platform::exists_no_follow(layout.home()))
        return std::nullopt;
    return folder;
}

std::expected<void, NotReady> home_ready_to_start(const HomeLayout& layout, const fs::path& state_dir) {
    // Must come before the plain unfinished_erase test: a blocked erase is an unfinished one too,
    // and would otherwise be answered without its folder.
    if (const auto blocked = blocked_erase(layout))
        return std::unexpected(NotReady{erase_blocked_text(layout.home().string(), (*blocked / "home").string()), blocked});
    if (const auto folder = unfinished_erase(layout))
        return std::unexpected(NotReady{home_missing_text(folder->string()), std::nullopt});
    std::error_code ec;
    if (fs::is_directory(layout.home(), ec)) return {};
    // No record and no home folder: the installed mark tells a home that has gone missing from a
    // first setup, which may go on.
    if (load_local_state(state_dir, layout.data).installed)
        return std::unexpected(NotReady{home_missing_text(layout.data.string()), std::nullopt});
    return {};
}

}  // namespace qm::places
