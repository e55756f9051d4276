#pragma once
// Sharing this computer's dedicated browser or its desktop with one paired
// home: checked here, approved by the user in a dialog, then handed to the
// home's connector child as a preview command. The child's preview reports
// move the share on from there.

#include <expected>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/invocation.h"

namespace qm::connector {

struct ShareRequest {
    std::string registration_id;
    bool desktop = false;
    bool share = false;  // start, else stop
    bool allow_control = false;
    bool allow_login = false;
    std::optional<std::string> task_code;
};

// computer_desktop_share: control only on a start.
ShareRequest desktop_share_request(std::string registration_id, bool share, std::optional<bool> allow_control);
// computer_browser_share, after its own argument rules ("开启本站登录前，需要允许本次
// 页面接管", "页面接管需要选定任务并输入一次性任务码", "请输入接管卡生成的一次性任务码").
std::expected<ShareRequest, std::string> browser_share_request(std::string registration_id, bool share,
                                                               std::optional<std::string> task_code,
                                                               std::optional<bool> allow_control,
                                                               std::optional<bool> allow_login);

// The approval, on a blocking-pool thread; the calling window is checked
// again after the dialog.
std::expected<void, std::string> run_share_task(const framework::App& app, const framework::Caller& window,
                                                const ShareRequest& request);

}  // namespace qm::connector
