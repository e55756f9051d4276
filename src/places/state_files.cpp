#include "places/state_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "net/server_url.h"
#include "places/home_layout.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace qm::places {

namespace {

constexpr std::size_t kStateFileCap = 16 * 1024 * 1024;

// Writes text to <stem>.tmp in dir and renames it over <stem>.json.
std::expected<void, std::string> replace_state_file(const fs::path& dir, std::string_view stem,
                                                    std::string_view text) {
    if (auto made = platform::create_private_dir(dir); !made) return std::unexpected(made.error());
    const fs::path target = dir / (std::string(stem) + ".json");
    const fs::path temporary = dir / (std::string(stem) + ".tmp");
    platform::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(platform::last_os_error_text());
    if (auto written = platform::write_all(file.get(), text); !written) return std::unexpected(written.error());
    if (::fsync(file.get()) != 0) return std::unexpected(platform::last_os_error_text());
    if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(platform::last_os_error_text());
    // The rename itself must reach the disk too; a failure here changes nothing we could act on.
    platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)::fsync(folder.get());
    return {};
}

}  // namespace

records::LocalState load_local_state(const fs::path& state_dir, const fs::path& data_dir) {
    if (auto text = platform::read_file(state_dir / "local-server.json", kStateFileCap)) {
        if (auto parsed = records::parse_local_state(*text)) return std::move(*parsed);
    }
    std::error_code ec;
    const bool has_home = fs::is_directory(HomeLayout{data_dir}.home(), ec);
    records::LocalState state;
    state.installed = has_home;
    state.run = has_home;
    return state;
}

std::expected<void, std::string> save_local_state(const fs::path& state_dir, const records::LocalState& state) {
    return replace_state_file(state_dir, "local-server", records::local_state_file_text(state));
}

records::ServerList load_server_list(const fs::path& state_dir) {
    auto text = platform::read_file(state_dir / "servers.json", kStateFileCap);
    if (!text) return {};
    auto saved = records::parse_server_list(*text);
    if (!saved) return {};
    records::ServerList list;
    for (const auto& entry : saved->servers) {
        auto address = net::normalize_server_url(entry);
        if (address && std::find(list.servers.begin(), list.servers.end(), *address) == list.servers.end())
            list.servers.push_back(std::move(*address));
    }
    if (saved->current) {
        auto current = net::normalize_server_url(*saved->current);
        if (current && std::find(list.servers.begin(), list.servers.end(), *current) != list.servers.end())
            list.current = std::move(*current);
    }
    return list;
}

std::expected<void, std::string> store_server_list(const fs::path& state_dir, const records::ServerList& list) {
    return replace_state_file(state_dir, "servers", records::server_list_file_text(list));
}

}  // namespace qm::places
