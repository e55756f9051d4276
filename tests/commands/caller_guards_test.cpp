// The app-origin test and the window guards built on it.

#include <array>

#include <gtest/gtest.h>

#include "framework/app_scheme.h"
#include "shell/caller_check.h"

namespace qm::shell {
namespace {

// Builds the caller a guard judges. With no url, c.url keeps its default, which the guards report
// as an address they could not read. A text that does not parse fails the test here, since
// otherwise its row would pass for an unreadable one.
framework::Caller caller(std::string label, std::optional<std::string> url) {
    framework::Caller c;
    c.label = std::move(label);
    if (url) {
        auto parsed = net::Url::parse(*url);
        EXPECT_TRUE(parsed.has_value()) << *url;
        // EXPECT_TRUE records a failure but carries on, so the value is taken only when there is
        // one.
        if (parsed) c.url = *parsed;
    }
    return c;
}

TEST(AppInternalUrl, BothFormsOfTheAppOriginAndAboutBlank) {
    struct Case {
        const char* url;
        bool internal;
    };
    const Case cases[] = {
        {"app://localhost/shell/index.html", true},
        {"app://localhost:8080/anything?x#y", true},
        {"app://user:pw@localhost/x", true},
        {"APP://localhost/x", true},
        {"app://LOCALHOST/x", false},  // the host of a non-special scheme keeps its case
        {"http://app.localhost/computers.html", true},
        {"http://app.localhost:1430/", true},
        {"about:blank", true},
        {"about:blank#top", false},
        {"about:blank?x", false},
        {"about:srcdoc", false},
        {"https://app.localhost/", false},
        {"app://localhost.evil/", false},
        {"app://127.0.0.1/", false},
        {"http://app.localhost.evil.example/", false},
        {"http://localhost/shell/index.html", false},
        {"http://127.0.0.1:4100/", false},
        {"file:///shell/index.html", false},
        {"tauri://localhost/", false},
    };
    for (const auto& c : cases) {
        auto url = net::Url::parse(c.url);
        // ASSERT and not EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(framework::is_app_internal_url(*url), c.internal) << c.url;
    }
}

// Label and address must both fit. "main" on the shell page is refused, and so is "prefs" on
// starting.html. An unreadable address has its own sentence and comes before the label: "main"
// without a url gets that sentence, not the refusal.
TEST(ShellCaller, OnlyTheShellWindowsOnTheShellPage) {
    const std::string refused = "这个窗口不能使用宿主命令";
    struct Case {
        const char* label;
        std::optional<std::string> url;  // none: unreadable
        std::optional<std::string> refusal;
    };
    // The path is compared as written, byte for byte: "index%2Ehtml", "/Shell/" and a doubled
    // slash are all refused. Query and fragment are ignored for this page, so "?lang=zh#/add"
    // passes, and a port such as 9 does too.
    const Case cases[] = {
        {"prefs", "app://localhost/shell/index.html", std::nullopt},
        {"welcome", "app://localhost/shell/index.html", std::nullopt},
        {"welcome", "app://localhost/shell/index.html?lang=zh#/add", std::nullopt},
        {"prefs", "http://app.localhost/shell/index.html", std::nullopt},
        {"prefs", "app://localhost:9/shell/index.html", std::nullopt},
        {"Welcome", "app://localhost/shell/index.html", refused},
        {"prefs ", "app://localhost/shell/index.html", refused},
        {"main", "app://localhost/shell/index.html", refused},
        {"computers", "app://localhost/shell/index.html", refused},
        {"prefs", "about:blank", refused},
        {"prefs", "app://localhost/shell/index.htm", refused},
        {"prefs", "app://localhost/shell/", refused},
        {"prefs", "app://localhost/Shell/index.html", refused},
        {"prefs", "app://localhost/shell/index%2Ehtml", refused},
        {"prefs", "app://localhost//shell/index.html", refused},
        {"prefs", "app://localhost/starting.html", refused},
        {"prefs", "http://127.0.0.1:4100/shell/index.html", refused},
        {"prefs", "https://app.localhost/shell/index.html", refused},
        {"live", "http://127.0.0.1:4100/", refused},
        {"prefs", std::nullopt, "无法核对窗口"},
        {"main", std::nullopt, "无法核对窗口"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.url.value_or("(unreadable)"));
        const auto verdict = check_shell_caller(caller(c.label, c.url));
        if (c.refusal) {
            // Comparing with a whole std::unexpected checks both that the call failed and that the
            // sentence is exactly this one.
            EXPECT_EQ(verdict, std::unexpected(*c.refusal));
        } else {
            EXPECT_TRUE(verdict.has_value());
        }
    }
}

TEST(CallerPage, TheStricterFormsForTheOtherWindows) {
    static constexpr std::array<std::string_view, 1> computers = {"computers"};
    static constexpr std::array<std::string_view, 1> versions = {"versions"};
    // This page accepts port 1 in the address but refuses a bare "?" or "#": an empty query or
    // fragment still counts as present.
    const CallerPage bare{.labels = computers, .path = "/computers.html", .no_query_or_fragment = true};
    // Adds no_userinfo_or_port to the rule above. Port 1430, a user name, or a password without a
    // user name is now enough to refuse, while both forms of the app origin stay accepted.
    const CallerPage strict{.labels = versions,
                            .path = "/versions.html",
                            .no_query_or_fragment = true,
                            .no_userinfo_or_port = true};
    using V = CallerVerdict;
    struct Case {
        const CallerPage* page;
        const char* label;
        std::optional<std::string> url;
        V verdict;
    };
    const Case cases[] = {
        {&bare, "computers", "app://localhost/computers.html", V::accepted},
        {&bare, "computers", "app://localhost:1/computers.html", V::accepted},
        {&bare, "computers", "app://localhost/computers.html?", V::refused},
        {&bare, "computers", "app://localhost/computers.html#", V::refused},
        {&bare, "computers", "app://localhost/computers.html?pair=1", V::refused},
        {&bare, "prefs", "app://localhost/computers.html", V::refused},
        {&bare, "computers", std::nullopt, V::url_unreadable},
        {&strict, "versions", "app://localhost/versions.html", V::accepted},
        {&strict, "versions", "http://app.localhost/versions.html", V::accepted},
        {&strict, "versions", "app://localhost:1430/versions.html", V::refused},
        {&strict, "versions", "app://me@localhost/versions.html", V::refused},
        {&strict, "versions", "app://:pw@localhost/versions.html", V::refused},
        {&strict, "versions", "app://localhost/versions.html#x", V::refused},
        {&strict, "gray-enrollment", "app://localhost/versions.html", V::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.url.value_or("(unreadable)"));
        // The verdict has three values, so a wrong window and an unreadable address stay distinct
        // here, and the caller can choose a sentence for each.
        EXPECT_EQ(check_caller_page(caller(c.label, c.url), *c.page), c.verdict);
    }
}

}  // namespace
}  // namespace qm::shell
