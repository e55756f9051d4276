#pragma once
// The settings restore of a home backup through the runtime
// ("desktop-home-restore"): one result line, then the child's end.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "connector/connector_runtime.h"
#include "framework/app.h"
#include "work/child_work.h"

namespace qm::connector {

// How long a restore may run before it is killed.
inline constexpr std::chrono::milliseconds restore_time_limit{std::chrono::minutes(30)};

// Success only when the child printed {"ok":true} (that one key) and exited
// with code 0. Runs in the data folder with standard input on the null device.
// `archive` is the absolute path of the archive as it was handed over (a
// name only this program can change, which the runtime and whatever it
// starts can open).
// A child still running after `limit` is killed and the restore fails. The
// child is started through `run`, so the exit may end it (a failed restore).
std::expected<void, std::string> restore_home_settings(const ConnectorRuntime& runtime,
                                                       const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& archive,
                                                       std::chrono::milliseconds limit = restore_time_limit,
                                                       work::ChildWork::Run run = {});
// With the application's runtime, as a run of its ChildWork.
std::expected<void, std::string> restore_home_settings(const framework::App& app,
                                                       const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& archive);

}  // namespace qm::connector
