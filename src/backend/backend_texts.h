#pragma once
// The backend room's texts for the user. A text that ends in a colon or a
// space, or is split into a head and a tail, is completed by the caller.

#include <string>
#include <string_view>

namespace qm::backend {

// Starting the backend.
inline constexpr std::string_view owner_key_malformed = "所有者密钥文件内容不对；请从备份恢复，或在偏好设置里清空重来";
inline constexpr std::string_view owner_key_save_failed = "无法保存所有者密钥：";
inline constexpr std::string_view web_files_missing = "安装包里没有界面文件";
inline constexpr std::string_view launch_ticket_invalid = "本机启动票据无效";
inline constexpr std::string_view launch_channel_unavailable = "本机启动私有通道不可用";
inline constexpr std::string_view launch_ticket_not_delivered = "本机启动票据没有送达";
inline constexpr std::string_view backend_start_failed_prefix = "后端启动失败：";
// The backend's log is there but is no regular file (a pipe, a folder): which file, and what to do.
inline std::string backend_log_unusable_text(std::string_view file) {
    return "后端的日志文件 " + std::string(file) + " 无法使用：它必须是一个普通文件，不能是管道或文件夹。请把它移走后再启动。";
}
// The exit status comes between the head and the tail.
inline constexpr std::string_view backend_exited_head = "后端已退出（";
inline constexpr std::string_view backend_exited_tail = "），详见日志";
// The line the program adds to the backend's log when a running backend
// ended on its own; how it ended comes between the head and the tail.
inline constexpr std::string_view backend_ended_head = "后端已自行退出（";
inline constexpr std::string_view backend_ended_tail = "）";
inline constexpr std::string_view backend_health_timeout = "后端在 90 秒内没有应答，详见日志";
// A start that a stop overrode ends at once with this text.
inline constexpr std::string_view start_called_off = "本机服务的启动已取消";
// A piece of work an earlier run of the program left on this home outlived being ended.
inline constexpr std::string_view earlier_work_survives = "上次没做完的备份、恢复或搬家还在运行，结束不了它，这里不再启动本机后端";
// A backend an earlier run of the program left on this home outlived being ended.
inline constexpr std::string_view earlier_backend_survives = "上次留下的本机后端还在运行，结束不了它，这里不再启动第二个";

// A recorded child of the home whose program (another one of ours) still runs: the home is in use there.
inline constexpr std::string_view folder_owned_elsewhere = "另一个 Quillmar 正在使用这个家的文件夹，这里没有改动任何内容";

// A restore cut between its two renames: the home it had set aside (named after this) is the home again.
inline constexpr std::string_view restore_put_back_line = "上次的恢复备份没有做完，原来的家已放回，它曾在：";

// The running backend's records.
inline constexpr std::string_view backend_state_unavailable = "后端状态不可用";
inline constexpr std::string_view pair_state_unavailable = "本机配对状态不可用";
inline constexpr std::string_view backend_changed = "本机后端已变化";
inline constexpr std::string_view backend_uncheckable = "无法核对本机后端";
inline constexpr std::string_view backend_stopped = "本机后端已停止";
inline constexpr std::string_view pair_uncheckable = "无法核对本机配对";
inline constexpr std::string_view pair_ticket_unavailable = "本机配对票据不可用";
inline constexpr std::string_view backend_changed_restart = "本机后端已变化，请重新启动本机服务";
inline constexpr std::string_view pair_ticket_used = "本机自动配对已尝试，请重新启动本机服务或手工配对";
inline constexpr std::string_view pair_ticket_expired = "本机自动配对票据已过期，请重新启动本机服务或手工配对";

// HTTP to the backend.
inline constexpr std::string_view backend_reply_unreadable = "后端应答无法解析";
inline constexpr std::string_view no_handover_code = "后端没有给出交接码";
inline constexpr std::string_view local_service_silent = "本机服务没有应答";
inline constexpr std::string_view pair_request_invalid = "本机配对请求无效";
inline constexpr std::string_view pair_request_not_delivered = "本机配对请求没有送达";
inline constexpr std::string_view local_service_late = "本机服务没有及时应答";
inline constexpr std::string_view local_service_reply_unavailable = "本机服务应答不可用";
inline constexpr std::string_view local_service_reply_too_long = "本机服务应答过长";
inline constexpr std::string_view local_service_reply_invalid = "本机服务应答无效";
inline constexpr std::string_view pair_redirect_refused = "本机配对拒绝重定向";

// backend.json: the key comes after the missing text, and between the head
// and the tail of the relative-path text.
inline constexpr std::string_view backend_json_missing = "backend.json 缺少 ";
inline constexpr std::string_view backend_json_relative_head = "backend.json 的 ";
inline constexpr std::string_view backend_json_relative_tail = " 必须是绝对路径";

// The install self-check.
inline constexpr std::string_view bundled_backend_cannot_run = "内置后端无法运行";
inline constexpr std::string_view model_client_cannot_start = "内置模型客户端无法启动";
inline constexpr std::string_view model_client_unavailable = "内置模型客户端不可用";
inline constexpr std::string_view model_client_check_failed = "内置模型客户端核验失败";
inline constexpr std::string_view instance_reply_invalid = "独立后端实例应答无效";
inline constexpr std::string_view bundled_version_mismatch = "随包后端显示的版本与应用不一致";
inline constexpr std::string_view account_reply_invalid = "独立后端账号应答无效";
inline constexpr std::string_view selfcheck_probe_failed = "独立后端或界面未能通过验收";
inline constexpr std::string_view login_handover_failed = "独立安装登录交接失败";
inline constexpr std::string_view log_digest_head = "独立安装临时后端诊断：";
// The line the runtime writes to its log when it refuses the launch ticket.
inline constexpr std::string_view ticket_refused_line = "本机启动票据不可用，服务未启动";

}  // namespace qm::backend
