#pragma once
// The computers window (label "computers", page computers.html) and the
// commands that only it may use, the confirmation dialog every connector
// operation asks with, and the commands of the window itself: the list, the
// removal of a pairing, the pairing link and the task browser.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector_texts.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "records/connector_records.h"
#include "shell/shell_state.h"

namespace qm::connector {

inline constexpr std::string_view computers_label = "computers";

// Label "computers", the app origin, path "/computers.html", no query and no
// fragment. "无法核对本机设置窗口" when the URL cannot be read, otherwise
// "只有本机电脑设置窗口可以使用此操作".
std::expected<void, std::string> require_computers_window(const framework::Caller& caller);

// The preferences window's check of computers_open: label "prefs" first (the
// URL is not read otherwise), then the URL on the app origin with the path
// "/shell/index.html"; query and fragment are not looked at.
std::expected<void, std::string> check_computers_open_caller(const framework::Caller& caller);

// Shows and focuses the window, or builds it ("连接的电脑", 760 x 760, at least
// 760 x 600). Fails with "无法打开电脑设置". Main thread only.
std::expected<void, std::string> open_computers_window(const framework::App& app);

// A blocking two-button dialog: the confirm label and "取消". True only for
// the confirm button. Blocking-pool threads only.
bool ask_native_dialog(const framework::App& app, std::string title, std::string message, std::string confirm_label);

// computers_get: the list and the automatic-pairing status.
std::expected<records::ComputersView, std::string> computers_get_task(const framework::App& app);
// computer_remove, with its confirmation dialog.
std::expected<void, std::string> remove_computer_task(const framework::App& app, const std::string& registration_id);
// pair_link_take: the pending pairing link, once.
std::optional<shell::PairLink> pair_link_take_body(const framework::App& app);
// The JSON reply of pair_link_take: null, or {"code","server"}.
std::string pair_link_reply(const std::optional<shell::PairLink>& link);

}  // namespace qm::connector
