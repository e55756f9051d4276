#pragma once
// Which window may use a command. Every window guard reads the calling
// window's label and the page's current URL (as the engine saw it when the
// call arrived) and accepts only the application's own page it was made for.
//
// check_caller_page is the common test; each guard (the shell windows here,
// the computers, model settings and version windows in their own rooms) names
// its labels, its page path, how strict it is about the rest of the URL and
// its own refusal texts.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "framework/invocation.h"
#include "shell/shell_texts.h"

namespace qm::shell {

// The page a guard accepts.
struct CallerPage {
    std::span<const std::string_view> labels;  // exact, case-sensitive
    std::string_view path;                     // exact, "/shell/index.html"
    bool no_query_or_fragment = false;         // a "?" or "#" part refuses, even an empty one
    bool no_userinfo_or_port = false;          // a user name, password or port refuses
};

enum class CallerVerdict {
    accepted,
    refused,         // wrong label, not the app origin, or another page
    url_unreadable,  // the page's URL could not be read
};

// In this order: the URL must be readable, the label one of the page's, the
// URL on the app origin (framework::is_app_internal_url), the path the page's
// path, then the strictness flags.
CallerVerdict check_caller_page(const framework::Caller& caller, const CallerPage& page);

// The shell windows "welcome" and "prefs" showing /shell/index.html; query and
// fragment are not looked at. Refusals: "无法核对窗口" when the URL cannot be
// read, otherwise "这个窗口不能使用宿主命令".
std::expected<void, std::string> check_shell_caller(const framework::Caller& caller);

inline constexpr std::string_view shell_page_path = "/shell/index.html";

}  // namespace qm::shell
