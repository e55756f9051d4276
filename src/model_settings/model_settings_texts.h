#pragma once
// What the model settings window and its commands say to the user, in one place.

#include <string>
#include <string_view>

namespace qm::model_settings {

// The model settings window.
inline constexpr std::string_view window_refusal_text = "只有模型配置窗口可以使用此操作。";
inline constexpr std::string_view window_unreadable_text = "无法验证配置窗口";

// Reading model.env.
inline constexpr std::string_view read_failed_text = "无法读取模型配置。";
inline constexpr std::string_view saved_profiles_text = "已保存的模型列表无法读取。请恢复配置后再试。";

// Checking what the window sends.
inline constexpr std::string_view model_list_invalid_text = "模型列表无效，请重新打开设置。";
inline constexpr std::string_view choose_default_text = "请选择一个默认模型。";
inline constexpr std::string_view service_without_models_text = "请为每个模型服务选择至少一个模型。";
inline constexpr std::string_view line_break_text = "请填写有效的地址、模型名和 API Key，内容不能换行。";
inline constexpr std::string_view incomplete_url_text = "请填写完整的模型服务地址。";
inline constexpr std::string_view url_form_text = "模型地址应使用 http 或 https，并且不包含账号、密码或查询参数。";
inline constexpr std::string_view stored_service_changed_text = "模型服务的已保存配置已变更，请重新打开设置。";
inline constexpr std::string_view key_required_text = "请填写 API Key。只有本机回环地址（localhost 或 127.0.0.1）允许留空。";
inline constexpr std::string_view list_input_invalid_text = "模型配置或 API Key 无效。";
inline constexpr std::string_view list_url_invalid_text = "请填写有效的 HTTP 或 HTTPS 模型服务地址。";

// Saving.
inline constexpr std::string_view save_unavailable_text = "模型配置暂时不可用，请重试。";

// Writing model.env.
inline constexpr std::string_view invalid_folder_text = "配置目录无效";
inline constexpr std::string_view create_folder_failed_text = "无法创建模型配置目录";
inline constexpr std::string_view save_failed_text = "无法保存模型配置";

// A service's model list.
inline constexpr std::string_view list_dirs_failed_text = "无法访问模型配置。";
inline constexpr std::string_view list_client_failed_text = "无法建立模型服务连接。";
inline constexpr std::string_view list_timeout_text = "获取模型列表超时，请稍后重试。";
inline constexpr std::string_view list_unreachable_text = "无法获取模型列表，请检查服务地址或手动填写模型 ID。";
inline constexpr std::string_view list_denied_text = "服务拒绝访问模型列表，请确认 API Key 有效。";
inline constexpr std::string_view list_redirect_text = "服务返回了重定向，请填写实际的服务地址。";
inline constexpr std::string_view list_too_large_text = "模型列表过大。你可以手动填写模型 ID。";
inline constexpr std::string_view list_unusable_text = "服务未返回可用的模型列表。你可以手动填写模型 ID。";

// A model list answered with a status that is not 2xx.
inline std::string list_status_text(int status) {
    return "服务未返回模型列表（HTTP " + std::to_string(status) + "）。你可以手动填写模型 ID。";
}

}  // namespace qm::model_settings
