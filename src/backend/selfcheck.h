#pragma once
// The install self-check: checks, without any window, that the installation
// beside the executable works end to end on a fresh, throw-away profile. The
// runtime must report its built-in model client and no inference sent; a
// backend started from it must serve the web app, report our version, know
// the owner named in a setup marker, protect its account endpoint and
// complete a login handover. Nothing of the user's own data is touched.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/launch.h"
#include "platform/process.h"

namespace qm::backend {

namespace fs = std::filesystem;

inline constexpr std::string_view selfcheck_owner_name = "Standalone installer fixture";

// Success, or the failure text the caller prints after "安装验收失败：". On
// failure a digest of the temporary backend's log may go to standard error
// first. Returns only after the temporary backend is stopped and its profile
// folder removed.
std::expected<void, std::string> run_install_selfcheck(const fs::path& resource_dir, std::string_view version);

// Clears the command's environment and gives it only the profile folder dir
// as home, profile, application data and temporary folder (plus the system
// folders on systems that name them).
void sanitize_child_env(platform::Command& command, const fs::path& dir);

// 64 lower-case hex digits from 32 random bytes.
std::expected<std::string, std::string> random_hex_token();

// The installed runtime started as for the local home, with the token as its
// API key and the sanitised environment of the profile folder.
std::expected<StartedBackend, std::string> start_selfcheck_backend(const fs::path& home, const fs::path& web,
                                                                   const fs::path& log_file, std::string_view token,
                                                                   const fs::path& runtime, std::string_view version,
                                                                   const fs::path& profile_dir,
                                                                   const HealthWait& wait = {});

// The acceptance probes against the temporary backend.
std::expected<void, std::string> check_selfcheck_backend(std::uint16_t port, std::string_view version,
                                                         std::string_view token, std::string_view owner_name);

// What a failed backend's log says in brief: traceback frames as
// "file.py:line", exception class names and the refused-ticket line, the last
// 12 of them in the log's last 16384 bytes.
std::vector<std::string> backend_log_digest_entries(std::string_view log_tail);
// "独立安装临时后端诊断：" and the entries joined by " -> ", or none.
std::optional<std::string> backend_log_digest(const fs::path& log_file);

}  // namespace qm::backend
