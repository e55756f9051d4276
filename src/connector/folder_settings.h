#pragma once
// The folders a paired home may use: listed, granted and revoked by the
// runtime ("computer-folder-settings"), one request and one answer per
// operation; nothing of it is kept on this side.

#include <expected>
#include <optional>
#include <string>

#include "framework/app.h"
#include "records/value.h"

namespace qm::connector {

struct FolderRequest {
    std::string registration_id;
    std::string operation;  // "list", "grant" or "revoke"
    std::optional<std::string> folder_id;
    std::optional<bool> read;
    std::optional<bool> write;
};

// The runtime's answer object as it came, or a refusal. A grant needs a
// directory identity, which the manager's source gives (none on this
// platform: "此系统尚未支持本机文件授权").
std::expected<records::Value, std::string> folder_settings_task(const framework::App& app,
                                                                const FolderRequest& request);

}  // namespace qm::connector
