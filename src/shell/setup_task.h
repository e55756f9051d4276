#pragma once
// Setting the home up on this computer (local_server_install): the data
// folder and the setup marker, the owner key, the owner's name and e-mail in
// local-server.json, the bring-up, and optionally sharing over the tailnet.
// Progress goes out as local-server://step events; local_server_cancel stops
// it at two fixed points only.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "records/place_records.h"
#include "shell/shell_texts.h"

namespace qm::shell {

inline constexpr std::string_view setup_cancelled = "cancelled";
inline constexpr std::size_t owner_name_limit = 80;
inline constexpr std::size_t owner_email_limit = 254;

// Sharing the home over the tailnet, turned on: the reach result
// ({"ok": true, ...} or {"ok": false, "problem": {...}}).
using ReachOn = std::function<nlohmann::json(const framework::App& app)>;

// The reach result when this build cannot share over the tailnet.
nlohmann::json reach_not_possible();

// Trims Unicode white space at both ends, removes every control character
// (U+0000-U+001F, U+007F-U+009F) and keeps the first `limit` characters
// (Unicode scalar values); an empty result is none. The text is UTF-8.
std::optional<std::string> clip_text(const std::optional<std::string>& text, std::size_t limit);

// The setup busy flag: true when this call took it, false when a setup runs.
// Taking it clears the cancel request of an earlier run.
bool claim_setup(const framework::App& app);
void release_setup(const framework::App& app);

// Success when the phase is exactly "running", else "这个安装包里没有本机服务".
std::expected<void, std::string> require_running(const framework::App& app);

// The setup itself, on the blocking pool: success, "cancelled", "start: "
// and the bring-up's text, or the folder, marker, owner key or save text.
std::expected<void, std::string> run_local_server_setup(const framework::App& app, const records::LocalChoice& choice,
                                                        const ReachOn& reach_on);

}  // namespace qm::shell
