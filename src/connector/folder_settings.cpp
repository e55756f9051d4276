#include "connector/folder_settings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "connector/computers_window.h"
#include "connector/connector_manager.h"
#include "connector/connector_runtime.h"
#include "connector/identifiers.h"
#include "connector/registrations.h"
#include "platform/text.h"

namespace qm::connector {

namespace {

using records::Value;

constexpr std::string_view invalid_request = "文件夹设置请求无效";

// The enabled registration's binding, or the refusal.
std::expected<std::pair<records::Registration, Value>, std::string> find_binding(ConnectorManager& manager,
                                                                                 const std::string& home) {
    auto state = manager.state.lock();
    if (state.poisoned()) return std::unexpected("电脑配置忙，请重试");
    if (state->configuration) {
        for (const auto& r : state->configuration->registrations) {
            if (!r.enabled || r.home_instance_id != home) continue;
            // Written in this order, as the runtime reads it.
            Value binding{records::Object{
                {"connector_id", r.connector_id},
                {"credential_epoch", r.credential_epoch},
                {"home_instance_id", r.home_instance_id},
                {"paired_principal_id", r.paired_principal_id},
                {"trust_epoch", r.trust_epoch},
            }};
            return std::pair{r, std::move(binding)};
        }
    }
    return std::unexpected("电脑配对已移除或停用");
}

const char* permission_text(bool read, bool write) {
    if (read && write) return "读取小文本、安全新建和生成补丁";
    return read ? "读取小文本" : "安全新建小文本";
}

std::expected<Value, std::string> grant_request(const framework::App& app, ConnectorManager& manager,
                                                const records::Registration& registration, const Value& binding,
                                                const FolderRequest& request) {
    const bool read = request.read.value_or(false);
    const bool write = request.write.value_or(false);
    if (!read && !write) return std::unexpected("请至少选择一项文件权限");
    framework::PickFolderDialog picker;
    picker.title = "选择在这台电脑上开放的文件夹";
    const auto picked = app.dialogs().pick_folder(picker);
    if (!picked) return std::unexpected("未选择文件夹");
    // The chooser gives local paths only; anything else is not a folder of this computer.
    if (!picked->is_absolute()) return std::unexpected("文件夹必须位于本机");
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(*picked, ec);
    if (ec) return std::unexpected("所选文件夹不可用");
    const std::string directory = canonical.string();
    if (!platform::is_valid_utf8(directory)) return std::unexpected("文件夹名称不是有效文本");
    const std::string alias = canonical.filename().string();
    if (alias.empty() || !platform::is_valid_utf8(alias)) return std::unexpected("请选择具体目录");
    auto identity = manager.directory_identities->identify(canonical);
    if (!identity) return std::unexpected(identity.error());
    if (!ask_native_dialog(app, "保存此文件夹的本机授权",
                           "家：" + registration.origin + "\n文件夹：" + directory + "\n权限：" +
                               permission_text(read, write) +
                               "\n\n支持文件协议的家可按以上范围请求访问，每次操作须在家中确认。",
                           "保存授权"))
        return std::unexpected("已取消文件夹授权");
    Value grant = Value::object();
    grant.set("alias", alias);
    grant.set("binding", binding);
    grant.set("directory", directory);
    grant.set("directory_identity", Value(records::Array{(*identity)[0], (*identity)[1]}));
    grant.set("operation", "grant");
    grant.set("read", read);
    grant.set("write", write);
    return grant;
}

}  // namespace

std::expected<Value, std::string> folder_settings_task(const framework::App& app, const FolderRequest& request) {
    auto& manager = app.state<ConnectorManager>();
    auto operation = manager.operation.lock();
    if (operation.poisoned()) return std::unexpected("电脑配置忙，请重试");
    auto connections = loaded_connections(app);
    if (!connections) return std::unexpected(connections.error());
    auto first = find_binding(manager, request.registration_id);
    if (!first) return std::unexpected(first.error());
    const auto& [registration, binding] = *first;

    Value folder_request = Value::object();
    if (request.operation == "list") {
        if (request.folder_id || request.read || request.write) return std::unexpected(std::string(invalid_request));
        folder_request.set("binding", binding);
        folder_request.set("operation", "list");
    } else if (request.operation == "revoke") {
        if (request.read || request.write) return std::unexpected(std::string(invalid_request));
        if (!request.folder_id || !is_hex32(*request.folder_id)) return std::unexpected("文件夹授权无效");
        folder_request.set("binding", binding);
        folder_request.set("folder_id", *request.folder_id);
        folder_request.set("operation", "revoke");
    } else if (request.operation == "grant") {
        if (request.folder_id) return std::unexpected(std::string(invalid_request));
        auto grant = grant_request(app, manager, registration, binding, request);
        if (!grant) return std::unexpected(grant.error());
        folder_request = std::move(*grant);
    } else {
        return std::unexpected(std::string(invalid_request));
    }

    auto again = find_binding(manager, request.registration_id);
    if (!again) return std::unexpected(again.error());
    if (again->second != binding || manager.exiting.load()) return std::unexpected("电脑配对已变化，请重新打开设置");

    auto runtime = locate_connector_runtime(app);
    if (!runtime) return std::unexpected(runtime.error());
    auto command = runtime_command(*runtime, *connections);
    command.arg("computer-folder-settings");
    auto answer = run_connector_once(command, folder_request, folder_line_cap, manager.timings);
    if (!answer) return std::unexpected(answer.error());
    const Value* ok = answer->find("ok");
    if (ok && ok->is_bool() && ok->as_bool()) return std::move(*answer);
    const Value* error = answer->find("error");
    if (error && error->is_string()) return std::unexpected(error->as_string());
    return std::unexpected("无法保存本机文件夹设置");
}

}  // namespace qm::connector
