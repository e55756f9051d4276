/*
 * Decides whether a calling window and its page may use a permission. permits() walks the stored
 * capabilities, skips those that do not apply to the caller's label and URL, expands the listed
 * identifiers through the permission sets, and compares the results with the wanted permission and
 * its deny form. A deny in an applying capability beats any allow, whatever their order. One mutex
 * guards the table, and list() hands out a copy.
 */
#include "framework/capability.h"

#include <algorithm>
#include <array>

#include "framework/app_scheme.h"

namespace qm::framework {

namespace {

struct PermissionSet {
    std::string_view name;
    std::vector<std::string_view> members;
};

// The sets this framework knows. Groups whose commands pages cannot reach
// here (app, image, menu, path, resources, tray, webview) grant nothing.
const std::vector<PermissionSet>& permission_sets() {
    // The sets hold views of string constants; a name built at run time would dangle here.
    static const std::vector<PermissionSet> sets = {
        {"core:default",
         {"core:app:default", "core:event:default", "core:image:default", "core:menu:default", "core:path:default",
          "core:resources:default", "core:tray:default", "core:webview:default", "core:window:default"}},
        {"core:event:default", {kPermissionListen, kPermissionUnlisten}},
        {"core:window:default", {kPermissionToggleMaximize}},
        {"core:app:default", {}},
        {"core:image:default", {}},
        {"core:menu:default", {}},
        {"core:path:default", {}},
        {"core:resources:default", {}},
        {"core:tray:default", {}},
        {"core:webview:default", {}},
    };
    return sets;
}

void expand_into(std::string_view id, std::vector<std::string>& out, int depth) {
    // Ends the recursion if a set ever contains itself. The present sets reach depth 2:
    // "core:default", "core:event:default", then "core:event:allow-listen".
    if (depth > 8) return;
    for (const auto& set : permission_sets()) {
        if (set.name == id) {
            for (auto member : set.members) expand_into(member, out, depth + 1);
            return;
        }
    }
    // An identifier that names no set stands for itself. An empty set has already returned above
    // and adds nothing.
    out.emplace_back(id);
}

bool applies(const Capability& cap, const Caller& caller) {
    const bool window_ok = std::any_of(cap.windows.begin(), cap.windows.end(),
                                       [&](const std::string& w) { return w == "*" || w == caller.label; });
    if (!window_ok || !caller.url) return false;
    // Uses the two origin tests rather than is_app_internal_url, so "about:blank" gains nothing
    // from a capability without remote URLs.
    if (cap.remote_urls.empty()) return is_app_scheme_url(*caller.url) || is_app_http_alias_url(*caller.url);
    const std::string href = caller.url->href();
    return std::any_of(cap.remote_urls.begin(), cap.remote_urls.end(),
                       [&](const std::string& p) { return url_pattern_matches(p, href); });
}

// "core:window:allow-x" -> "core:window:deny-x"; empty when not an allow form.
std::string deny_form(std::string_view permission) {
    const auto pos = permission.rfind(":allow-");
    if (pos == std::string_view::npos) return {};
    // 7 is the length of ":allow-".
    return std::string(permission.substr(0, pos)) + ":deny-" + std::string(permission.substr(pos + 7));
}

}  // namespace

std::vector<std::string> expand_permission(std::string_view identifier) {
    std::vector<std::string> out;
    expand_into(identifier, out, 0);
    return out;
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    // Iterative glob with backtracking to the last '*'.
    std::size_t p = 0, u = 0, star = std::string_view::npos, mark = 0;
    // star is the last '*' seen and mark the end of the text it covers. On a mismatch that '*'
    // takes one more character and matching resumes behind it: with "a*c" against "abcc" it covers
    // "b", then "bc", and the final "c" matches.
    while (u < url.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = u;
        } else if (p < pattern.size() && pattern[p] == url[u]) {
            ++p;
            ++u;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            u = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::expected<void, std::string> CapabilityTable::add(Capability capability) {
    if (capability.identifier.empty()) return std::unexpected("capability identifier must not be empty");
    std::lock_guard lock(m_);
    for (auto& existing : items_) {
        if (existing.identifier == capability.identifier) {
            // Replaces the whole entry without merging, so permissions missing from the new one
            // are no longer granted by it.
            existing = std::move(capability);
            return {};
        }
    }
    items_.push_back(std::move(capability));
    return {};
}

std::vector<Capability> CapabilityTable::list() const {
    std::lock_guard lock(m_);
    return items_;
}

bool CapabilityTable::permits(const Caller& caller, std::string_view permission) const {
    const std::string deny = deny_form(permission);
    bool allowed = false;
    std::lock_guard lock(m_);
    for (const auto& cap : items_) {
        if (!applies(cap, caller)) continue;
        for (const auto& id : cap.permissions) {
            for (const auto& p : expand_permission(id)) {
                // A deny settles the answer at once, while an allow is only noted, because a later
                // entry may still deny it.
                if (!deny.empty() && p == deny) return false;
                if (p == permission) allowed = true;
            }
        }
    }
    return allowed;
}

}  // namespace qm::framework
