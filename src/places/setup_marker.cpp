/*
 * Makes the home folder, plants the onboarding marker in it, and later reads that marker back to
 * tell how far the onboarding has come. The result of mkdir on the home decides whether it is new,
 * so an existing home never gets a marker here. Reading asks for more than writing supplies: it
 * needs a "mode", which the writer leaves out, so a marker nobody has moved on reads as false.
 */
#include "places/setup_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "places/home_layout.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "records/json_reader.h"
#include "records/json_writer.h"

namespace qm::places {

fs::path setup_marker_path(const fs::path& home) { return home / ".quillmar" / "desktop-setup.json"; }

fs::path legacy_setup_marker_path(const fs::path& home) { return home / ".quillmar-desktop-setup.json"; }

namespace {

// The marker's text: keys in byte order, compact, no line end.
std::string marker_text(const std::optional<std::string>& owner_display_name) {
    std::string text = "{";
    if (owner_display_name) {
        text += "\"ownerDisplayName\":";
        records::append_json_string(text, *owner_display_name);
        // The comma belongs to the name: "Ann" gives {"ownerDisplayName":"Ann","step":"purpose"},
        // no name gives {"step":"purpose"}.
        text += ",";
    }
    text += "\"step\":\"purpose\"}";
    return text;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& words) {
    for (auto word : words)
        if (value == word) return true;
    return false;
}

}  // namespace

std::expected<void, std::string> write_setup_marker(const fs::path& data_dir, bool want_marker,
                                                    const std::optional<std::string>& owner_display_name) {
    if (auto made = platform::create_private_dir(data_dir); !made) return std::unexpected(made.error());
    const fs::path home = HomeLayout{data_dir}.home();
    if (::mkdir(home.c_str(), 0700) != 0) {
        // Saved at once, since the stat below may overwrite errno. stat follows links, so a link
        // to a folder also counts as an existing home, and that is success even when a marker was
        // wanted.
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(home.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
        return std::unexpected(platform::os_error_text(error));
    }
    if (!want_marker) return {};

    const fs::path folder = home / ".quillmar";
    const fs::path marker = setup_marker_path(home);
    std::string error;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        error = platform::last_os_error_text();
    } else if (auto file = platform::create_private_file(marker); !file) {
        error = file.error();
    } else {
        auto written = platform::write_all(file->get(), marker_text(owner_display_name));
        // An error reported only at close counts as a failed write too.
        if (written) written = file->close();
        if (written) return {};
        error = written.error();
        // The marker has to go before the folders, because rmdir removes only empty ones.
        file->reset();
        ::unlink(marker.c_str());
    }
    // Each only when empty; what cannot be removed stays.
    ::rmdir(folder.c_str());
    ::rmdir(home.c_str());
    return std::unexpected(std::move(error));
}

bool read_setup_marker(const fs::path& home) {
    const auto open_marker = [](const fs::path& marker) {
        return platform::open_regular_file(marker, O_RDONLY, platform::Links::refuse);
    };
    auto opened = open_marker(setup_marker_path(home));
    // Only a missing marker leads to the older name; one that is there but refused, such as a
    // link, reads as false.
    if (!opened && opened.error().kind == platform::RegularFileError::Kind::missing)
        opened = open_marker(legacy_setup_marker_path(home));
    // 8192 bytes pass, 8193 do not. The read gets the cap again because the file can grow after
    // its size was taken.
    if (!opened || static_cast<std::uintmax_t>(opened->info.st_size) > setup_marker_cap) return false;
    auto bytes = platform::read_to_end(opened->fd.get(), setup_marker_cap);
    if (!bytes) return false;
    auto document = records::read_generic(*bytes);
    if (!document) return false;

    const records::Value* step_value = document->find("step");
    const std::optional<std::string_view> step =
        step_value && step_value->is_string() ? std::optional<std::string_view>(step_value->as_string()) : std::nullopt;
    const records::Value* mode = document->find("mode");
    if (!mode || !mode->is_string()) return false;
    // The step must belong to its mode: "invite" passes for "team" but not for "personal", and
    // "purpose" passes for neither.
    if (mode->as_string() == "personal") {
        return step && one_of(*step, std::array<std::string_view, 4>{"team", "presets", "model", "about"});
    }
    if (mode->as_string() == "team") {
        const records::Value* name = document->find("name");
        if (!name || !name->is_string() || platform::trim_white_space(name->as_string()).empty()) return false;
        return step && one_of(*step, std::array<std::string_view, 5>{"team", "model", "about", "invite", "presets"});
    }
    return false;
}

}  // namespace qm::places
