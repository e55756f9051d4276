#pragma once
// The places room's texts for the user.

#include <string>
#include <string_view>

namespace qm::places {

inline constexpr std::string_view server_address_refused = "只能打开 https 地址，或这台电脑上的 http 地址";
inline constexpr std::string_view server_list_full = "列表里的服务太多了，先移除一些";

// Another program on this profile kept the state files locked for the whole wait.
inline constexpr std::string_view state_files_busy = "本机服务正在保存设置，请等它完成后再试。";

// The state files' lock file is there but cannot be used (a link, a folder,
// or not writable): which file, and what to do.
inline std::string state_lock_unusable_text(std::string_view file) {
    return "设置的锁文件 " + std::string(file) + " 无法使用：它必须是一个可以写入的普通文件，不能是链接或文件夹。请把它移走后再试。";
}
// The configuration folder cannot be made or used because something that is
// no folder (a file, a pipe) stands where it, or a folder above it, goes:
// which one, and what to do.
inline std::string config_folder_blocked_text(std::string_view folder, std::string_view in_the_way) {
    return "配置文件夹 " + std::string(folder) + " 无法使用：" + std::string(in_the_way) +
           " 不是一个文件夹，所以没有改动任何内容。请把它移走后再试。";
}
// A verb refused before it changed anything because a disk it must write to
// is mounted read-only, or is full (no room or no inode left): the data
// folder's or the configuration folder's, named, and what to do.
enum class FolderOfWrite { data, config };
inline std::string folder_read_only_text(FolderOfWrite folder, std::string_view path) {
    return std::string(folder == FolderOfWrite::data ? "数据文件夹 " : "配置文件夹 ") + std::string(path) +
           " 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。";
}
inline std::string folder_disk_full_text(FolderOfWrite folder, std::string_view path) {
    return std::string(folder == FolderOfWrite::data ? "数据文件夹 " : "配置文件夹 ") + std::string(path) +
           " 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。";
}
// The same where that folder is not there and cannot be made: it, and the
// folder it would be made in, whose disk refused.
inline std::string folder_unmade_read_only_text(FolderOfWrite folder, std::string_view path, std::string_view parent) {
    return std::string(folder == FolderOfWrite::data ? "数据文件夹 " : "配置文件夹 ") + std::string(path) +
           " 无法创建：要创建它的位置 " + std::string(parent) +
           " 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。";
}
inline std::string folder_unmade_disk_full_text(FolderOfWrite folder, std::string_view path, std::string_view parent) {
    return std::string(folder == FolderOfWrite::data ? "数据文件夹 " : "配置文件夹 ") + std::string(path) +
           " 无法创建：要创建它的位置 " + std::string(parent) +
           " 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。";
}
// A state file that did not read, kept aside instead of replaced (followed by where).
inline constexpr std::string_view unreadable_state_file_kept = "一个状态文件无法读取，已原样保留在：";
// A start refused because the home's folder is not there: where its data is.
inline std::string home_missing_text(std::string_view data_at) {
    return "这里没有本机的家，所以没有启动它，也没有新建一个空的家。它的数据在 " + std::string(data_at) + " 中。";
}

// An erase the last run left that cannot be finished: the home it was to
// move is still here, and the folder it was to go into holds one already.
inline std::string erase_blocked_text(std::string_view home, std::string_view erased_home) {
    return "上次没有做完的清除无法完成：要移走的家还在 " + std::string(home) + "，而它要移到的 " +
           std::string(erased_home) + " 已经有一个家。没有移动任何内容，也没有启动。请把其中一个移到别处，然后再启动。";
}

}  // namespace qm::places
