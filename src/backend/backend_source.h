#pragma once
// Where this installation's backend comes from: the runtime installed with
// the resources, or a developer's backend that backend.json in the
// configuration folder describes. Every caller that starts the backend, one
// of its sub-commands or its children, or asks which model settings it gets,
// learns it here.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/launch.h"
#include "records/backend_records.h"

namespace qm::backend {

namespace fs = std::filesystem;

// <resources>/runtime/peldacode-runtime.exe.
fs::path installed_runtime_path(const fs::path& resource_dir);

// What the resources hold under the runtime's name. Every room asks this one
// question: the backend, its sub-commands and the connector's children run
// the runtime only when it is a regular file (a link or a folder of that name
// is not run: the owner key and the computer's credentials go to it), and
// the package counts as shipping a runtime when anything has that name.
struct RuntimeInstall {
    fs::path executable;
    bool named = false;     // anything of that name is there
    bool runnable = false;  // a regular file, not a link
};
RuntimeInstall installed_runtime(const fs::path& resource_dir);

// backend.json as the file has it (records/backend_records.h).
using BackendJson = records::BackendJson;
using records::parse_backend_json;

// <config>/backend.json; none for every reason it cannot be read as UTF-8
// text of at most 1 MiB (missing, a folder or a pipe, unreadable, too large,
// not UTF-8). Nothing here waits on a pipe of that name.
std::optional<BackendJson> read_backend_json(const fs::path& config_dir);

// The developer backend it describes. In this order: an env_file that is
// given must be absolute; python, then source, must be given and absolute.
// Refusals: "backend.json 缺少 " and the key, or "backend.json 的 ", the key
// and " 必须是绝对路径".
std::expected<DevBackendConfig, std::string> dev_backend_config(const BackendJson& json);
std::expected<DevBackendConfig, std::string> read_dev_backend_config(std::string_view json_text);

struct InstalledRuntime {
    fs::path executable;
    friend bool operator==(const InstalledRuntime&, const InstalledRuntime&) = default;
};
using BackendSource = std::variant<InstalledRuntime, DevBackendConfig>;

// The installed runtime when it is runnable (installed_runtime);
// otherwise the developer backend of backend.json; none when backend.json
// cannot be read either. A backend.json that reads but describes no usable
// backend gives dev_backend_config's refusal.
std::expected<std::optional<BackendSource>, std::string> find_backend_source(const fs::path& resource_dir,
                                                                             const fs::path& config_dir);

}  // namespace qm::backend
