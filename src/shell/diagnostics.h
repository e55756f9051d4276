#pragma once
// The diagnostics text of the preferences page: the application and its
// version, the status object, which tools the agents need this computer has,
// and the end of the backend's log.
//
// The log is the backend child's own output, so it may hold what must never
// be copied around: the owner key, a launch ticket, handover codes, API keys.
// The tail is cleaned of them before it is shown.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "places/tool_search.h"

namespace qm::shell {

inline constexpr std::size_t log_tail_lines = 40;

// The last `count` lines of the text, split at "\n" with a "\r" before it
// dropped, joined with "\n"; a final line break makes no empty last line.
std::string last_lines(std::string_view text, std::size_t count);

// One line per tool in the order browser, git, Claude Code, OpenCode,
// Tailscale, each "✓ <label>：<path>" or "✗ <label>：没有找到（<purpose>要用；<hint>）".
std::string tool_lines(const places::ToolFolders& folders);

// local_server_diagnostics.
std::expected<std::string, std::string> collect_local_server_diagnostics(const framework::App& app);

}  // namespace qm::shell
