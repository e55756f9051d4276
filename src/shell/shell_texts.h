#pragma once
// What the shell windows and the home's commands say to the user and answer
// to a page, in one place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

// The callers of the shell commands.
inline constexpr std::string_view shell_refusal = "这个窗口不能使用宿主命令";
inline constexpr std::string_view shell_unreadable = "无法核对窗口";

// The shell windows.
inline constexpr std::string_view no_such_window = "没有这个窗口";
inline constexpr std::string_view prefs_title = "偏好设置";

// Servers, links and folders.
inline constexpr std::string_view choose_refused = "只能打开 https 地址，或这台电脑上的 http 地址";
inline constexpr std::string_view bad_login_address = "登录地址无效";
inline constexpr std::string_view web_addresses_only = "只能打开网页地址";
inline constexpr std::string_view no_such_folder = "没有这个文件夹";
inline constexpr std::string_view own_data_only = "只能显示 App 自己的数据";

// Setting up, starting and controlling the local home.
inline constexpr std::string_view setup_busy = "正在设置";
inline constexpr std::string_view nothing_runs_here = "这个安装包里没有本机服务";
inline constexpr std::string_view not_set_up_here = "这台电脑上还没有设置服务";
// The word an erase is refused with while another program uses the home's
// folder; the page says why in its own words.
inline constexpr std::string_view erase_held = "held";
// The word an erase answers when it stopped before the home was erased
// (nothing stays moved; the home stays stopped); the page says so in its own
// words, and the reason goes to standard error after erase_failed_line.
inline constexpr std::string_view erase_move_failed = "move";
inline constexpr std::string_view erase_failed_line = "清除没有完成，没有移动任何内容: ";
// The word an erase answers when it stopped part-way and could not put back
// what it had moved (or forget its record): it stays recorded, and the next
// launch finishes it; the reason goes to standard error after
// erase_stuck_line.
inline constexpr std::string_view erase_unfinished = "unfinished";
inline constexpr std::string_view erase_stuck_line = "清除中途停止，已移动的内容没能放回，下次启动时会完成清除: ";
// The line on standard error when an erase the last run left unfinished
// could not be finished at launch, followed by why.
inline constexpr std::string_view erase_unfinished_line = "上次没有做完的清除这次也没有完成: ";

// Backups and the restore.
inline constexpr std::string_view backup_failed = "备份没有完成";
inline constexpr std::string_view backup_name_taken = "无法创建私有备份文件，或同名备份已存在";
inline constexpr std::string_view backup_home_link_broken = "家的文件夹是一个链接，但它没有指向一个文件夹，所以没有备份";
inline constexpr std::string_view copy_folder_needed = "要选一个已有的文件夹";
inline constexpr std::string_view no_such_backup = "没有这份备份";
inline constexpr std::string_view backup_not_here = "只能从这里的备份恢复";
inline constexpr std::string_view restore_cancelled = "已取消恢复";
// A file with a hole in it cannot be a backup of this home.
inline constexpr std::string_view backup_cannot_be_one = "这个文件不可能是一份完整的备份，或者磁盘空间不够恢复它";
// The data folder's disk has too little room to restore a backup: the least
// the restore needs and what is free there, both in bytes, in decimal
// digits between the three parts (the pages read the figures back).
inline constexpr std::string_view backup_no_room_head = "数据文件夹所在的磁盘空间不够恢复这份备份：至少需要 ";
inline constexpr std::string_view backup_no_room_middle = " 字节可用，现在只有 ";
inline constexpr std::string_view backup_no_room_tail = " 字节";
inline std::string backup_no_room_text(std::uint64_t need, std::uint64_t free) {
    return std::string(backup_no_room_head) + std::to_string(need) + std::string(backup_no_room_middle) +
           std::to_string(free) + std::string(backup_no_room_tail);
}
// Neither a link to the archive nor a copy of it could be made in the data folder.
inline constexpr std::string_view backup_not_handed = "无法把这份备份交给恢复程序；原来的家没有被改动";
inline constexpr std::string_view restore_unfinished = "本机恢复未完成，请检查当前服务状态";
inline constexpr std::string_view restore_title = "恢复这份家的备份";
inline constexpr std::string_view restore_question =
    "恢复聊天、设置等家数据；备份中的额外文件另存保留，供你找回。当前家数据会在旁边保留。\n\n"
    "恢复后，已连接的电脑需要重新配对。";
inline constexpr std::string_view restore_button = "确认恢复";

// The home move and the runtime's sub-commands it runs.
inline constexpr std::string_view move_package_filter = "Quillmar 搬家包";
inline constexpr std::string_view subcommand_no_result = "后端没有给出结果";
inline constexpr std::string_view subcommand_not_done = "没有完成";
inline constexpr std::string_view subcommand_could_not_run = "后端没能运行：";
inline constexpr std::string_view export_title = "搬家";
inline constexpr std::string_view export_failed_title = "搬家没有完成";
inline constexpr std::string_view nothing_to_move = "这台电脑上还没有可以搬的家。";
inline constexpr std::string_view export_question =
    "把这台电脑上的家导出成一个搬家包，在新的地方导入。\n\n"
    "导出后这里不再启动它（同一个空间不能在两处同时接活）；这里的数据挪到旁边留着，不删。"
    "手机、AI 应用到新家要重新连，模型要重新填。";
inline constexpr std::string_view export_button = "导出并停用这里";
// Where the package went and how to import it; `old_data_at` where the old
// home was set aside, when it was.
inline std::string export_done_text(std::string_view package, std::string_view product, std::string_view menu,
                                    std::optional<std::string_view> old_data_at) {
    std::string text = "搬家包在 " + std::string(package) + "。\n\n在新的地方打开 " + std::string(product) +
                       "，用菜单「" + std::string(menu) + " → 从搬家包导入…」导入它。";
    if (old_data_at) text += "这里的数据留在 " + std::string(*old_data_at) + "。";
    return text;
}
inline constexpr std::string_view import_title = "导入搬家包";
inline constexpr std::string_view import_failed_title = "导入没有完成";
inline constexpr std::string_view import_done_title = "导入好了";
inline std::string import_done_text(std::string_view menu) {
    return "聊天、记忆、agent 和成员都搬过来了。手机、AI 应用要重新连；模型在「" + std::string(menu) +
           " → 模型连接…」重新填。";
}
inline constexpr std::string_view replace_question = "这台电脑上的家里已经有数据。要用搬家包替换吗？原来的会挪到旁边留着，不删。";
inline constexpr std::string_view replace_button = "替换";
inline constexpr std::string_view cancel_button = "取消";

// The update prompt.
inline std::string update_title(std::string_view product) { return std::string(product) + " 更新"; }
inline constexpr std::string_view update_confirm_button = "更新并重启";
inline constexpr std::string_view update_later_button = "稍后";

// The diagnostics: the package, the status, the tools found and the log's end.
inline std::string diagnostics_text(std::string_view package, std::string_view status, std::string_view tools,
                                    std::string_view log_tail) {
    return std::string(package) + " · windows x86_64\n状态：" + std::string(status) + "\n\n这台电脑上的环境：\n" +
           std::string(tools) + "\n\n后端日志（末尾）：\n" + std::string(log_tail);
}
inline std::string tool_found_line(std::string_view label, std::string_view path) {
    return "\u2713 " + std::string(label) + "：" + std::string(path);
}
inline std::string tool_missing_line(std::string_view label, std::string_view purpose, std::string_view hint) {
    return "\u2717 " + std::string(label) + "：没有找到（" + std::string(purpose) + "要用；" + std::string(hint) + "）";
}
inline constexpr std::string_view browser_label = "Chrome 一类浏览器";
inline constexpr std::string_view browser_purpose = "agent 操作网页";
inline constexpr std::string_view browser_hint = "装 Google Chrome（或 Chromium、Edge、Brave）";
inline constexpr std::string_view git_purpose = "开发 agent 在项目副本里改代码";
inline constexpr std::string_view git_hint = "在终端运行 xcode-select --install";
inline constexpr std::string_view claude_purpose = "agent 用 Claude Code 当执行引擎";
inline constexpr std::string_view claude_hint = "按 Anthropic 的说明安装，并运行 claude 登录";
inline constexpr std::string_view opencode_purpose = "开发 agent 用 OpenCode 当执行引擎";
inline constexpr std::string_view opencode_hint = "按 opencode.ai 的说明安装";
inline constexpr std::string_view tailscale_purpose = "手机和别的电脑连进这台电脑上的服务";
inline constexpr std::string_view tailscale_hint = "从 tailscale.com 下载安装并登录";

}  // namespace qm::shell
