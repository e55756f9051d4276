/*
 * Picks the runtime that serves as the connector and builds the command that starts it. Locating
 * tries the resource folder first and then the developer backend in the configuration folder; the
 * kind it records decides which paths runtime_command reads. A failed step returns a fixed text
 * from connector_texts.h in place of the underlying error.
 */
#include "connector/connector_runtime.h"

#include "backend/backend_source.h"
#include "connector/connector_texts.h"

namespace qm::connector {

std::expected<ConnectorRuntime, std::string> locate_connector_runtime(
    const std::expected<fs::path, std::string>& resource_dir, const std::expected<fs::path, std::string>& config_dir) {
    if (!resource_dir) return std::unexpected(std::string(connector_dir_missing));
    if (auto runtime = backend::installed_runtime(*resource_dir); runtime.runnable)
        return ConnectorRuntime{.kind = ConnectorRuntime::Kind::resource, .executable = runtime.executable};
    // An unresolved configuration folder matters only from here on: with a runnable bundled
    // runtime the call has already succeeded.
    if (!config_dir) return std::unexpected(std::string(connector_config_dir_missing));
    auto json = backend::read_backend_json(*config_dir);
    if (!json) return std::unexpected(std::string(connector_missing));
    // Only the two fields the connector runs; env_file belongs to the backend.
    json->env_file.reset();
    const auto dev = backend::dev_backend_config(*json);
    if (!dev) return std::unexpected(std::string(dev_connector_invalid));
    return ConnectorRuntime{.kind = ConnectorRuntime::Kind::developer, .python = dev->python, .source = dev->source};
}

std::expected<ConnectorRuntime, std::string> locate_connector_runtime(const framework::App& app) {
    return locate_connector_runtime(app.path().resource_dir(), app.path().app_config_dir());
}

platform::Command runtime_command(const ConnectorRuntime& runtime, const fs::path& working_dir) {
    const bool developer = runtime.kind == ConnectorRuntime::Kind::developer;
    platform::Command command(developer ? runtime.python : runtime.executable);
    // The module arguments come first, so a sub-command appended later goes to the module and not
    // to the interpreter.
    if (developer) command.arg("-m").arg("src.runtime_entry");
    // Clearing has to come before the variables are set, here and for PYTHONPATH below.
    command.env_clear()
        .env_set("PATH", std::string(child_path_variable))
        .env_set("PYTHONNOUSERSITE", "1")
        .current_dir(working_dir)
        .stdin_to(platform::Stdio::pipe())
        .stdout_to(platform::Stdio::pipe())
        .stderr_to(platform::Stdio::null())
        .new_session();
    if (developer) command.env_set("PYTHONPATH", runtime.source.string());
    return command;
}

}  // namespace qm::connector
