/*
 * Holds the connector's user-visible wording as compile-time string views, plus a few functions
 * that put names into dialog bodies. The views point at string literals, so they stay valid for
 * the whole run, and inline lets several source files include them without duplicate definitions.
 * Code that returns one as an error wraps it in std::string, because the conversion from a view is
 * explicit. Many texts state limits, file modes or what has not happened yet, so they have to
 * change together with the behaviour they describe.
 */
#pragma once
// What the computer connector says to the user and answers to its pages, in one place.

#include <string>
#include <string_view>

namespace qm::connector {

// Windows and dialogs.
inline constexpr std::string_view computers_window_title = "连接的电脑";
inline constexpr std::string_view computers_window_failed = "无法打开电脑设置";
// Says that the calling window could not be checked, while the next text says that the caller is
// the wrong window.
inline constexpr std::string_view computers_caller_unreadable = "无法核对本机设置窗口";
inline constexpr std::string_view computers_only = "只有本机电脑设置窗口可以使用此操作";
inline constexpr std::string_view prefs_only = "只有本机偏好设置可以打开电脑设置";
inline constexpr std::string_view cancel_button = "取消";
inline constexpr std::string_view task_browser_unsupported = "当前系统暂不支持任务浏览器";

// Locks and the configuration file.
inline constexpr std::string_view config_busy = "电脑配置忙，请重试";
// The text above is also what folder_settings.cpp returns when the operation or state lock is
// poisoned.
inline constexpr std::string_view state_busy = "电脑状态忙，请重试";
inline constexpr std::string_view state_unreadable = "无法读取电脑状态";
// This text and others here tell the user that no connection was started, so they suit only
// refusals made before a start.
inline constexpr std::string_view channel_mismatch = "应用通道与本机秘密存储不一致，未启动电脑连接";
inline constexpr std::string_view config_dir_missing = "无法找到本机配置";
inline constexpr std::string_view identity_invalid = "电脑配置身份无效，未启动连接";
inline constexpr std::string_view blocked_unusable = "本机自动配对停用记录不可用";
inline constexpr std::string_view config_too_long = "电脑配置过长，未启动连接";
inline constexpr std::string_view config_unreadable = "无法读取本机电脑配置";
inline constexpr std::string_view config_corrupt = "电脑配置损坏，未启动连接";
// Covers two causes in one text: this home is already registered, or the number of registrations
// is at its limit. The pairing texts home_already_paired and pairings_full name the two
// separately.
inline constexpr std::string_view registration_taken = "此家已有登记，或本机登记数量已达上限";
inline constexpr std::string_view no_such_registration = "没有这项本机配对";
inline constexpr std::string_view blocked_list_full = "本机停用记录已满，请先手工整理电脑配置";
inline constexpr std::string_view no_private_storage = "此系统还没有可验证的私有文件存储";
inline constexpr std::string_view invalid_private_dir = "本机私有目录无效";
inline constexpr std::string_view config_parent_invalid = "本机配置目录无效";
inline constexpr std::string_view config_save_failed = "无法保存本机电脑配置";

// Removing a computer.
inline constexpr std::string_view remove_title = "移除这台电脑的连接";
inline constexpr std::string_view remove_button = "停止并移除";
inline constexpr std::string_view remove_cancelled = "已取消移除";

// Credentials.
inline constexpr std::string_view computer_identity_invalid = "电脑身份无效";
// Returned when bytes fail is_credential, both before storing and after loading.
inline constexpr std::string_view credential_invalid = "电脑凭据无效";
// The private file is missing, cannot be opened or cannot be read; load_computer_credential gives
// one text for all three.
inline constexpr std::string_view credential_unreadable = "无法读取电脑凭据";
inline constexpr std::string_view credential_unverifiable = "无法核对电脑凭据";
// The file exists but is not a regular file, or is longer than the credential limit.
inline constexpr std::string_view credential_file_invalid = "电脑凭据文件无效";
// Tells the user to retry the removal, which works because delete_computer_credential accepts a
// file that is already gone.
inline constexpr std::string_view credential_not_deleted = "电脑连接已停用，但凭据尚未删除，请重试移除";
// Here the unlink itself succeeded and only the sync of the folder failed, so this text must not
// claim that the file is still there.
inline constexpr std::string_view credential_deletion_unconfirmed = "无法确认电脑凭据已删除";
// Replaces every error of store_auto_pair_credential. It sends the user to the home as well, since
// the registration made there is not undone by a local storage failure.
inline constexpr std::string_view auto_pair_secret_storage_failed = "系统秘密存储不可用，本机自动配对未启用；请打开本机设置，并在家中移除本次登记后手工配对。";
inline constexpr std::string_view secret_store_unavailable = "此系统的秘密存储尚未就绪";

// The connector program and its children.
inline constexpr std::string_view connector_config_dir_missing = "无法找到连接器配置";
// The resource folder could not be resolved. The text above is its counterpart for the
// configuration folder, which is needed only without a bundled runtime.
inline constexpr std::string_view connector_dir_missing = "无法找到连接器";
// Also the answer when there is no bundled runtime and backend.json cannot be read, so a developer
// setup can meet it too.
inline constexpr std::string_view connector_missing = "安装包尚未包含电脑连接器，请更新 App";
// backend.json was read, but gave no usable developer backend.
inline constexpr std::string_view dev_connector_invalid = "本机开发连接器配置无效";
inline constexpr std::string_view connector_request_invalid = "连接器配置无效";
inline constexpr std::string_view connector_request_too_long = "连接器配置过长";
inline constexpr std::string_view connector_not_started = "无法启动电脑连接器，请更新 App";
inline constexpr std::string_view connector_channel_unavailable = "连接器私有通道不可用";
inline constexpr std::string_view connector_request_refused = "连接器没有接收配置";
// Silence within the allowed time; an answer that arrives but cannot be accepted has the next
// text.
inline constexpr std::string_view connector_no_answer = "电脑连接器没有及时应答";
inline constexpr std::string_view connector_answer_invalid = "电脑连接器应答无效";
inline constexpr std::string_view connector_not_stopped = "未能停止电脑连接器";
// Differs from the text above in what is known: the stop may have worked, but nothing confirms it,
// so the connector must not be reported as stopped.
inline constexpr std::string_view connector_stop_unconfirmed = "未能确认电脑连接器已停止";
inline constexpr std::string_view connector_channel_closed = "连接器私有通道已关闭";
inline constexpr std::string_view share_command_undelivered = "画面分享命令未送达，请检查电脑连接";
inline constexpr std::string_view revocation_unconfirmed = "无法确认本机已撤销";

// Restoring through the bundled program.
inline constexpr std::string_view restore_not_started = "无法启动随包恢复程序；原来的家没有被本机界面修改";
inline constexpr std::string_view restore_channel_unavailable = "恢复程序私有通道不可用";
// Without a valid result the outcome is open, which is why the user is asked to check the service
// before trying again.
inline constexpr std::string_view restore_no_result = "恢复程序没有给出有效结果；请检查当前服务状态后重试";
inline constexpr std::string_view restore_unconfirmed = "无法核对恢复程序是否完成";
// Promises that the local interface does not delete the original home, so a caller that shows this
// must not have removed it.
inline constexpr std::string_view restore_failed = "恢复未完成，请检查备份和本机服务状态后重试；本机界面不会删除原来的家";

// Home addresses.
inline constexpr std::string_view home_address_too_long = "家的地址过长";
inline constexpr std::string_view home_address_incomplete = "请填写完整的家的 HTTPS 地址";
// Rules out an account, password, path or query, which leaves only the scheme, host and optional
// port in a home address.
inline constexpr std::string_view home_address_not_bare = "家的地址不能包含账号、密码、路径或查询参数";
inline constexpr std::string_view home_address_invalid = "请使用有效的 HTTPS 地址";
// The exception for plain HTTP is narrow: the service must be local and both started and checked
// by this run of the app.
inline constexpr std::string_view plain_http_local_only = "明文连接仅限本 App 当前启动并核对的本机服务；其它家请使用 HTTPS";

// Pairing.
inline constexpr std::string_view home_identity_missing = "家没有提供有效的持久身份";
inline constexpr std::string_view protocol_incompatible = "家的电脑协议不兼容，请更新 App 或服务";
// States that no credential was saved, so the identity comparison has to come before any storing.
inline constexpr std::string_view pair_identity_mismatch = "配对身份与本机确认不一致，未保存凭据";
inline constexpr std::string_view pair_credential_invalid = "配对凭据无效";
inline constexpr std::string_view pair_principal_invalid = "配对所有者身份无效";
// This text and the next keep the credential's epoch apart from the authorization's. Both kinds of
// epoch are also fields of the binding that find_binding builds.
inline constexpr std::string_view pair_credential_epoch_invalid = "配对凭据代次无效";
inline constexpr std::string_view pair_trust_epoch_invalid = "配对授权代次无效";
inline constexpr std::string_view pair_grant_invalid = "配对授权无效";
inline constexpr std::string_view too_many_previews = "待确认的配对过多，请稍后重试";
inline constexpr std::string_view app_exiting = "App 正在退出";
inline constexpr std::string_view preview_missing = "请先重新核对家的身份";
// Like the text above it leads back to checking the home's identity, but here a preview did exist
// and has run out.
inline constexpr std::string_view preview_expired = "身份预览已过期，请重新核对";
// The code length of 12 is written into the text and has to follow any change to the pairing code.
inline constexpr std::string_view pair_input_missing = "请填写电脑名称和 12 位配对码";
inline constexpr std::string_view local_service_changed = "本机服务已变化，请重新核对";
inline constexpr std::string_view home_already_paired = "此家已有本机配对，请先移除旧配对";
inline constexpr std::string_view pairings_full = "本机配对数量已达上限，请先移除旧配对";
inline constexpr std::string_view pair_confirm_title = "确认连接这台电脑";
inline constexpr std::string_view pair_confirm_button = "确认配对";
inline constexpr std::string_view pair_cancelled = "已取消配对，请重新核对后再试";
inline constexpr std::string_view secret_storage_title = "系统秘密存储不可用";
// Asks for explicit consent before falling back from the system store to a file. It quotes mode
// 0700 for the folder and 0600 for the file, and says that declining leaves the connection
// unstarted while the home keeps its new registration.
inline constexpr std::string_view private_file_question =
    "电脑凭据尚未保存到系统钥匙串。是否明确改为本机私有文件？\n\n"
    "这是降级存储：目录权限 0700、文件权限 0600；凭据不进入家的备份。"
    "取消后不会启动连接，家中刚创建的登记可在家里移除。";
inline constexpr std::string_view private_file_button = "使用私有文件";
// The home's registration outlives the failed save, so the user must remove it there before
// pairing again.
inline constexpr std::string_view credential_not_saved = "凭据未保存，连接未启动；请在家中移除本次登记后重试";
// The pairing is kept in this case; only the connection is not ready, so the advice is to check
// the version or reopen the app and not to pair again.
inline constexpr std::string_view paired_not_ready = "配对已保存在本机，但连接尚未就绪；请检查版本或重新打开 App";

// Automatic pairing on this computer.
inline constexpr std::string_view auto_pair_name = "这台电脑";
inline constexpr std::string_view auto_pair_block_not_saved = "本机配对未启用，且停用记录未能保存。请打开本机设置，并在家中检查和移除可能留下的登记。";
// Reports the registration alone and says outright that the execution abilities are not ready yet.
inline constexpr std::string_view auto_paired = "已通过本机启动通道登记这台电脑；全部执行能力仍未就绪。";
inline constexpr std::string_view auto_pair_local_unverified = "无法核对本机服务，自动配对未启用。请重新启动本机服务或手工配对。";
inline constexpr std::string_view auto_pair_identity_unverified = "本机家的身份或协议无法核对，请更新服务后重新启动，或手工配对。";
inline constexpr std::string_view auto_pair_removed_here = "这台电脑已在本机移除此家的连接。需要重新连接时，请在本机设置中手工配对。";
inline constexpr std::string_view auto_pair_unsafe_before = "此前本机自动登记未能安全完成。请在家中检查并移除可能留下的登记，再在本机设置中手工配对。";
// No registration was created here, so unlike its neighbours this text asks for no cleanup in the
// home.
inline constexpr std::string_view auto_pair_full = "本机配对数量已达上限，未创建新的自动登记。";
inline constexpr std::string_view auto_pair_not_sent = "本机状态无法安全保存或已有停用记录，未发送新的自动配对请求。请打开本机设置手工核对。";
// An unknown outcome may have left a registration in the home, so checking there comes before
// manual pairing.
inline constexpr std::string_view auto_pair_outcome_unknown = "本机自动登记的结果未知。请在家中检查并移除可能留下的登记，再在本机设置中手工配对。";
// Says that a restart will not authorize automatically later, as does the next text; that holds
// only while the refusal is remembered across restarts.
inline constexpr std::string_view auto_pair_owner_required = "请先完成所有者认领或明确迁移旧家，再在本机设置中手工配对。本次自动登记已停用，不会在重启后自动补授权。";
inline constexpr std::string_view auto_pair_ticket_denied = "本机启动票据已失效，自动配对未启用。请在本机设置中手工配对；重启不会自动补授权。";
inline constexpr std::string_view auto_pair_answer_changed = "本机服务或登记应答已变化，自动配对未启用。请在家中检查本次登记后手工配对。";
inline constexpr std::string_view auto_pair_grant_unverified = "本机配对授权无法核对，未保存凭据。请在家中移除本次登记后手工配对。";
inline constexpr std::string_view auto_pair_service_stopped = "本机服务已停止，自动配对未启用；请在家中检查本次登记。";
inline constexpr std::string_view auto_pair_config_not_saved = "本机配对配置未能保存，自动连接未启用。请在家中移除本次登记后手工配对。";

// Folder settings.
inline constexpr std::string_view invalid_request = "文件夹设置请求无效";
// Covers a registration that is absent and one that is disabled; find_binding does not tell them
// apart.
inline constexpr std::string_view registration_gone = "电脑配对已移除或停用";
// Not just the two single permissions joined: this text also names generating patches, which
// neither of them mentions.
inline constexpr std::string_view permission_read_write = "读取小文本、安全新建和生成补丁";
inline constexpr std::string_view permission_read = "读取小文本";
inline constexpr std::string_view permission_write = "安全新建小文本";
inline constexpr std::string_view permission_needed = "请至少选择一项文件权限";
inline constexpr std::string_view folder_picker_title = "选择在这台电脑上开放的文件夹";
inline constexpr std::string_view folder_not_chosen = "未选择文件夹";
inline constexpr std::string_view folder_not_local = "文件夹必须位于本机";
inline constexpr std::string_view folder_unusable = "所选文件夹不可用";
inline constexpr std::string_view folder_name_invalid = "文件夹名称不是有效文本";
// Shown when the resolved folder has no name of its own, as with the root "/", or when that name
// is not valid UTF-8.
inline constexpr std::string_view folder_too_broad = "请选择具体目录";
inline constexpr std::string_view folder_identity_unsupported = "此系统尚未支持本机文件授权";
inline constexpr std::string_view folder_grant_title = "保存此文件夹的本机授权";
inline constexpr std::string_view folder_grant_button = "保存授权";
inline constexpr std::string_view folder_grant_cancelled = "已取消文件夹授权";
inline constexpr std::string_view folder_id_invalid = "文件夹授权无效";
// The binding changed between the first look and the one just before the connector runs, or the
// app is exiting.
inline constexpr std::string_view registration_changed = "电脑配对已变化，请重新打开设置";
// The last resort, used when the connector's answer reports no success and carries no error text
// of its own.
inline constexpr std::string_view folder_settings_not_saved = "无法保存本机文件夹设置";

// Sharing the screen.
inline constexpr std::string_view desktop_control_text =
    "你即将为这个家的配对人开放一次桌面接管，最长 5 分钟。对方可以在你选定的显示器上点击，并向当前可编辑的普通"
    "文本框输入。打开的窗口和通知可能出现在画面上。可以随时在本机停止分享。";
inline constexpr std::string_view desktop_control_title = "允许一次桌面接管";
inline constexpr std::string_view desktop_control_button = "允许并选择显示器";
inline constexpr std::string_view desktop_view_title = "只读分享显示器";
inline constexpr std::string_view desktop_view_button = "选择显示器";
// Viewing only, in contrast to the control text above, though both state the same limit of 5
// minutes. The display is chosen in the macOS picker, not in this dialog.
inline constexpr std::string_view desktop_view_text =
    "在 macOS 的选择器里选一块要分享的显示器。配对人可以只读查看这块显示器，最长 5 分钟。通知和打开的窗口也可能"
    "出现在画面上。你可以在本机随时停止分享。";
inline constexpr std::string_view browser_share_title = "分享专用浏览器画面";
inline constexpr std::string_view browser_share_button = "打开并分享";
// The widest of the browser texts: page control plus one submission each of a password and a login
// code, for the named site.
inline constexpr std::string_view browser_login_text =
    "为该任务打开临时浏览器，允许所有者从原接管卡操作网页，并向指定站点提交一次密码和一次登录验证码。登录信息加密"
    "送到这台电脑。关闭窗口或点「停止分享」结束授权。";
inline constexpr std::string_view browser_control_text =
    "为该任务打开临时浏览器。允许所有者从原接管卡点击、滚动和输入普通文字，范围限于指定站点通过保护检查的页面。关"
    "闭窗口或点「停止分享」结束授权。";
inline constexpr std::string_view browser_task_text = "为接管卡打开一个空白的临时浏览器。请在窗口中打开卡片指定的站点，家只能查看通过保护检查的页面。";
// Limited to viewing the initial tab, and the only browser text here with a time limit.
inline constexpr std::string_view browser_view_text = "打开一个使用临时资料的浏览器。仅配对人可以只读查看初始标签页，最长 5 分钟。关闭该标签页或点「停止分享」即可结束。";
// The requirements build on each other: login needs page control, and page control needs a chosen
// task with its one-time code.
inline constexpr std::string_view login_needs_control = "开启本站登录前，需要允许本次页面接管";
inline constexpr std::string_view control_needs_task_code = "页面接管需要选定任务并输入一次性任务码";
inline constexpr std::string_view task_code_invalid = "请输入接管卡生成的一次性任务码";
inline constexpr std::string_view share_unsupported = "电脑尚未连接，或当前连接器版本不支持分享";
inline constexpr std::string_view share_in_progress = "这块画面已有分享正在处理";
// Control is limited to one grant on the whole computer, while the text above concerns a single
// shared picture.
inline constexpr std::string_view desktop_control_taken = "本机已有一处桌面接管授权，请先停止那次分享";
inline constexpr std::string_view share_cancelled = "已取消分享";
inline constexpr std::string_view connection_changed = "连接已变化，请重新确认";
inline constexpr std::string_view connection_stopped = "电脑连接已停止";

// The dialogs that name a home and a computer or folder.
inline std::string remove_computer_message(std::string_view origin, std::string_view computer) {
    // The leading literal is joined to a std::string because a string view cannot be added to a
    // literal. The body separates the local removal from the registration in the home, which stays
    // until the owner removes it.
    return "家：" + std::string(origin) + "\n电脑：" + std::string(computer) +
           "\n\n立即停止这台电脑向这个家的连接，并删除本机保存的电脑凭据。家里的登记可由所有者另行移除。";
}
// Shows the home's identity beside its address so that the user can compare both, and says that
// pairing alone opens no folder.
inline std::string pair_confirm_message(std::string_view origin, std::string_view home_instance_id,
                                        std::string_view computer) {
    return "家：" + std::string(origin) + "\n家身份：" + std::string(home_instance_id) + "\n电脑名称：" +
           std::string(computer) + "\n\n配对只登记身份并保持主动连接。文件夹须在本机另行选择并授权。";
}
// The permission argument is inserted as a finished phrase, normally the one permission_text
// picks.
inline std::string folder_grant_message(std::string_view origin, std::string_view folder, std::string_view permission) {
    return "家：" + std::string(origin) + "\n文件夹：" + std::string(folder) + "\n权限：" + std::string(permission) +
           "\n\n支持文件协议的家可按以上范围请求访问，每次操作须在家中确认。";
}
// Puts one of the sharing texts under the home and computer, so those texts need not name either.
inline std::string share_message(std::string_view origin, std::string_view computer, std::string_view text) {
    return "家：" + std::string(origin) + "\n电脑：" + std::string(computer) + "\n\n" + std::string(text);
}

// The label of a credential in the system's secret store: this, then the credential's key.
inline constexpr std::string_view credential_label_prefix = "Quillmar 电脑连接凭据 ";

}  // namespace qm::connector
