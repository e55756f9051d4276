#pragma once
// Replacing model.env in one step. It holds API keys, so the new file is made
// 0600 under a name nothing else holds (created exclusively, links never
// followed), flushed, and renamed over the old one: a reader sees the old file
// or the new one, and a failed write leaves the old file as it was.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "model_settings/model_settings_texts.h"

namespace qm::model_settings {

// Creates the target's folder (and its missing parents, 0700) when needed,
// then replaces the target with the text. Failures: "配置目录无效" (no
// parent folder), "无法创建模型配置目录", "无法保存模型配置"; the temporary
// file is removed after any failure.
std::expected<void, std::string> write_model_env_atomically(const std::filesystem::path& target,
                                                            std::string_view text);

}  // namespace qm::model_settings
