#pragma once
// Where the connector's runtime comes from and how it is started: the
// runtime beside the application (runtime/peldacode-runtime.exe in the
// resource folder), else the developer backend of backend.json.
//
// Every run starts with a cleared environment holding only PATH,
// PYTHONNOUSERSITE and, for the developer runtime, PYTHONPATH: no token,
// code or other secret ever travels in the arguments or the environment.

#include <expected>
#include <filesystem>
#include <string>

#include "framework/app.h"
#include "platform/process.h"

namespace qm::connector {

namespace fs = std::filesystem;

struct ConnectorRuntime {
    enum class Kind { resource, developer };
    Kind kind = Kind::resource;
    fs::path executable = {};  // resource: the runtime itself
    fs::path python = {};      // developer: the interpreter
    fs::path source = {};      // developer: the runtime's source folder
    friend bool operator==(const ConnectorRuntime&, const ConnectorRuntime&) = default;
};

inline constexpr std::string_view child_path_variable = "/usr/bin:/bin:/usr/sbin:/sbin";

// From the folders as the application resolves them (each a path or the
// resolver's error). The resource runtime wins whenever its file is a regular
// file; backend.json is read only without it.
std::expected<ConnectorRuntime, std::string> locate_connector_runtime(
    const std::expected<fs::path, std::string>& resource_dir, const std::expected<fs::path, std::string>& config_dir);
std::expected<ConnectorRuntime, std::string> locate_connector_runtime(const framework::App& app);

// The program (and "-m src.runtime_entry" for the developer runtime), the
// cleared environment, the working folder, standard input and output as
// pipes and standard error discarded, a process group of its own (what the
// child starts goes with it). The caller appends the sub-command.
platform::Command runtime_command(const ConnectorRuntime& runtime, const fs::path& working_dir);

}  // namespace qm::connector
