#pragma once
// Runtime capabilities: grants of the framework's own permissions to windows
// and pages. They guard only the framework's built-in page commands; the
// application's own commands are checked by their handlers, not here.
//
//   built-in command                        permission
//   "core:event|listen"   {"event": name}   core:event:allow-listen   (in core:default)
//   "core:event|unlisten" {"event": name}   core:event:allow-unlisten (in core:default)
//   "core:window|start_dragging"            core:window:allow-start-dragging
//   "core:window|internal_toggle_maximize"  core:window:allow-internal-toggle-maximize (in core:default)
//
// The page bridge's listen() uses the first two, so a page receives events
// only when a capability lets it listen.
//
// A capability applies to a call when the calling window's label is one of
// `windows` ("*" matches any label) and
//   - `remote_urls` is empty and the page is on the app origin, or
//   - the page's URL matches one of `remote_urls` ("*" matches any run of
//     characters, everything else literally, against the whole serialised URL).
// A permission is granted when an applying capability allows it (directly or
// through a set such as "core:default") and none denies it ("...:deny-...").

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invocation.h"

namespace qm::framework {

struct Capability {
    std::string identifier = {};
    std::string description = {};
    std::vector<std::string> windows = {};
    std::vector<std::string> remote_urls = {};
    std::vector<std::string> permissions = {};

    friend bool operator==(const Capability&, const Capability&) = default;
};

// The permissions of the built-in page commands.
inline constexpr std::string_view kPermissionListen = "core:event:allow-listen";
inline constexpr std::string_view kPermissionUnlisten = "core:event:allow-unlisten";
inline constexpr std::string_view kPermissionStartDragging = "core:window:allow-start-dragging";
inline constexpr std::string_view kPermissionToggleMaximize = "core:window:allow-internal-toggle-maximize";

// The granted-permission table. Thread-safe.
class CapabilityTable {
public:
    // Adds a capability; one with the same identifier replaces the earlier one
    // (a session started again registers its grant again). Fails only for a
    // capability without identifier.
    std::expected<void, std::string> add(Capability capability);
    // Every capability, in the order first added.
    std::vector<Capability> list() const;
    bool permits(const Caller& caller, std::string_view permission) const;

private:
    mutable std::mutex m_;
    std::vector<Capability> items_;
};

// The permissions a permission identifier stands for: itself, or the members
// of a set ("core:default", "core:window:default", ...), expanded.
std::vector<std::string> expand_permission(std::string_view identifier);

// Glob match used for remote URL patterns: '*' matches any run of characters.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

}  // namespace qm::framework
