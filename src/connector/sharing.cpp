#include "connector/sharing.h"

#include <algorithm>

#include "connector/computers_window.h"
#include "connector/connector_manager.h"
#include "connector/identifiers.h"
#include "connector/registrations.h"

namespace qm::connector {

namespace {

using records::ShareState;

bool is_busy(std::uint8_t state) { return state >= 1 && state <= 6; }
bool is_takeover(std::uint8_t state) { return state == 2 || state == 4 || state == 5 || state == 6; }

struct DialogText {
    const char* title;
    const char* confirm;
    const char* text;
};

DialogText dialog_for(const ShareRequest& r) {
    if (r.desktop && r.allow_control)
        return {"允许一次桌面接管", "允许并选择显示器",
                "你即将为这个家的配对人开放一次桌面接管，最长 5 分钟。对方可以在你选定的显示器上点击，并向当前可编辑的普通"
                "文本框输入。打开的窗口和通知可能出现在画面上。可以随时在本机停止分享。"};
    if (r.desktop)
        return {"只读分享显示器", "选择显示器",
                "在 macOS 的选择器里选一块要分享的显示器。配对人可以只读查看这块显示器，最长 5 分钟。通知和打开的窗口也可能"
                "出现在画面上。你可以在本机随时停止分享。"};
    if (r.allow_login)
        return {"分享专用浏览器画面", "打开并分享",
                "为该任务打开临时浏览器，允许所有者从原接管卡操作网页，并向指定站点提交一次密码和一次登录验证码。登录信息加密"
                "送到这台电脑。关闭窗口或点「停止分享」结束授权。"};
    if (r.allow_control)
        return {"分享专用浏览器画面", "打开并分享",
                "为该任务打开临时浏览器。允许所有者从原接管卡点击、滚动和输入普通文字，范围限于指定站点通过保护检查的页面。关"
                "闭窗口或点「停止分享」结束授权。"};
    if (r.task_code)
        return {"分享专用浏览器画面", "打开并分享",
                "为接管卡打开一个空白的临时浏览器。请在窗口中打开卡片指定的站点，家只能查看通过保护检查的页面。"};
    return {"分享专用浏览器画面", "打开并分享",
            "打开一个使用临时资料的浏览器。仅配对人可以只读查看初始标签页，最长 5 分钟。关闭该标签页或点「停止分享」即可结束。"};
}

ShareRecord& surface_of(ConnectorEntry& entry, bool desktop) {
    return desktop ? entry.desktop_share : entry.browser_share;
}

}  // namespace

ShareRequest desktop_share_request(std::string registration_id, bool share, std::optional<bool> allow_control) {
    return ShareRequest{.registration_id = std::move(registration_id),
                        .desktop = true,
                        .share = share,
                        .allow_control = share && allow_control.value_or(false),
                        .allow_login = false,
                        .task_code = std::nullopt};
}

std::expected<ShareRequest, std::string> browser_share_request(std::string registration_id, bool share,
                                                               std::optional<std::string> task_code,
                                                               std::optional<bool> allow_control,
                                                               std::optional<bool> allow_login) {
    const bool control = allow_control.value_or(false);
    const bool login = allow_login.value_or(false);
    if (login && !control) return std::unexpected("开启本站登录前，需要允许本次页面接管");
    if (control && !task_code) return std::unexpected("页面接管需要选定任务并输入一次性任务码");
    if (task_code && (!share || !is_hex32(*task_code))) return std::unexpected("请输入接管卡生成的一次性任务码");
    return ShareRequest{.registration_id = std::move(registration_id),
                        .desktop = false,
                        .share = share,
                        .allow_control = control,
                        .allow_login = login,
                        .task_code = std::move(task_code)};
}

std::expected<void, std::string> run_share_task(const framework::App& app, const framework::Caller& window,
                                                const ShareRequest& request) {
    auto& manager = app.state<ConnectorManager>();
    auto operation = manager.operation.lock();
    if (operation.poisoned()) return std::unexpected("电脑配置忙，请重试");
    auto connections = loaded_connections(app);
    if (!connections) return std::unexpected(connections.error());

    records::Registration registration;
    std::uint64_t start_number = 0;
    std::string generation;
    {
        auto state = manager.state.lock();
        if (state.poisoned()) return std::unexpected("电脑状态忙，请重试");
        const records::Registration* found = nullptr;
        if (state->configuration) {
            const auto& all = state->configuration->registrations;
            const auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) {
                return r.enabled && r.home_instance_id == request.registration_id;
            });
            if (it != all.end()) found = &*it;
        }
        if (!found) return std::unexpected("电脑配对已移除或停用");
        const auto entry = state->connectors.find(request.registration_id);
        const bool ready = entry != state->connectors.end() && entry->second.status == "online" &&
                           surface_of(entry->second, request.desktop).generation.has_value();
        if (!ready) {
            if (request.share) return std::unexpected("电脑尚未连接，或当前连接器版本不支持分享");
            return {};
        }
        const ShareRecord& record = surface_of(entry->second, request.desktop);
        if (request.share && is_busy(record.state)) return std::unexpected("这块画面已有分享正在处理");
        if (!request.share && (record.state == 0 || record.state == 6 || record.state == 7)) return {};
        if (request.desktop && request.share && request.allow_control) {
            const bool taken = std::any_of(state->connectors.begin(), state->connectors.end(), [](const auto& e) {
                return e.second.desktop_share.generation && is_takeover(e.second.desktop_share.state);
            });
            if (taken) return std::unexpected("本机已有一处桌面接管授权，请先停止那次分享");
        }
        registration = *found;
        start_number = entry->second.start_number;
        generation = *record.generation;
    }

    if (request.share) {
        const DialogText dialog = dialog_for(request);
        if (!ask_native_dialog(app, dialog.title,
                               "家：" + registration.origin + "\n电脑：" + registration.name + "\n\n" + dialog.text,
                               dialog.confirm))
            return std::unexpected("已取消分享");
    }
    // The window as it is now: the page may have moved on while the dialog was open.
    framework::Caller now{.label = window.label, .url = std::nullopt, .sole_webview = window.sole_webview};
    if (const auto live = app.get_window(window.label)) {
        if (auto url = live->parsed_url()) now.url = std::move(*url);
    }
    if (auto still = require_computers_window(now); !still) return still;

    auto state = manager.state.lock();
    if (state.poisoned()) return std::unexpected("电脑状态忙，请重试");
    const auto entry = state->connectors.find(request.registration_id);
    if (entry == state->connectors.end() || entry->second.status != "online" ||
        entry->second.start_number != start_number || manager.exiting.load() ||
        surface_of(entry->second, request.desktop).generation != generation)
        return std::unexpected("连接已变化，请重新确认");
    if (!entry->second.child) return std::unexpected("电脑连接已停止");
    const PreviewCommand command{.generation = generation,
                                 .desktop = request.desktop,
                                 .start = request.share,
                                 .task_code = request.task_code,
                                 .allow_control = request.allow_control,
                                 .allow_login = request.allow_login};
    if (auto sent = send_connector_command(*entry->second.child, command); !sent) return sent;
    ShareRecord& record = surface_of(entry->second, request.desktop);
    const auto next = !request.share ? ShareState::stopping
                      : (request.desktop && request.allow_control) ? ShareState::starting_with_control
                                                                   : ShareState::starting;
    record.state = static_cast<std::uint8_t>(next);
    return {};
}

}  // namespace qm::connector
