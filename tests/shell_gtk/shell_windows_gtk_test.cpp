// The shell app in real WebKit windows under Xvfb: the welcome window loads
// its page from the embedded bundle, calls the native side through the real
// command table, and follows a language chosen in the preferences window
// through the shared storage. The system must also have a font for Chinese,
// or every Chinese text of these windows draws as empty boxes.

#include <fontconfig/fontconfig.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bring_up/local_home.h"
#include "bundle/app_origin.h"
#include "bundle/embedded_bundle.h"
#include "commands/dispatcher.h"
#include "framework/app.h"
#include "framework/gtk/gtk_engine.h"
#include "main/app_main.h"
#include "shell/shell_state.h"
#include "shell/shell_windows.h"
#include "gtk_test_home.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace qm;

// Becomes the delay of the timer that exits with 99, so it has to stay above the 30 s for which
// report_language polls, or a language that never arrives would end as a timeout instead of a
// report.
std::chrono::milliseconds test_timeout() { return framework::testing::gtk_test_timeout(90s); }

// The names of the installed fonts that cover a language.
std::vector<std::string> fonts_for(const char* language) {
    std::vector<std::string> names;
    // Loads the default configuration, and returns at once when it is already loaded, so calling
    // it for each language is fine.
    FcInit();
    FcPattern* pattern = FcPatternCreate();
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(language));
    // The pattern keeps its own copy of the language set, which is why both are destroyed
    // separately below.
    FcPatternAddLangSet(pattern, FC_LANG, langs);
    // With the family as the only property asked for, FcFontList gives one entry per distinct
    // family instead of one per font file.
    FcObjectSet* wanted = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (FcFontSet* found = FcFontList(nullptr, pattern, wanted)) {
        for (int i = 0; i < found->nfont; ++i) {
            FcChar8* family = nullptr;
            // The string belongs to the font set, so it is copied into names before
            // FcFontSetDestroy frees it. Index 0 takes the first name of a family that has
            // several.
            if (FcPatternGetString(found->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
                names.emplace_back(reinterpret_cast<const char*>(family));
        }
        FcFontSetDestroy(found);
    }
    FcObjectSetDestroy(wanted);
    FcLangSetDestroy(langs);
    FcPatternDestroy(pattern);
    return names;
}

TEST(ShellFonts, ChineseTextHasAFont) {
    // Each language is asked for on its own, so a font that covers only one of them does not hide
    // that the other has none.
    for (const char* language : {"zh-cn", "ja"}) {
        EXPECT_FALSE(fonts_for(language).empty())
            << "no font covers " << language << ": the windows' texts would draw as boxes (scripts/setup installs one)";
    }
}

// What the command handler records and the test body reads after the run. Every access holds m,
// which is not recursive: check_progress locks it too, so the handler must have let go before
// calling it.
struct Seen {
    std::mutex m;
    std::vector<std::string> welcome_calls;
    std::set<std::string> callers;
    bool prefs_ready = false;
    bool welcome_ready = false;
    bool language_changed = false;
    // Empty until the welcome window reports. Text that is no JSON still sets it, to a discarded
    // value.
    std::optional<json> report;
};

// Changes the language as a user would, with the preferences' select.
constexpr const char* choose_german = R"JS(
(() => {
  const select = document.getElementById('language');
  select.value = 'de';
  select.dispatchEvent(new Event('change', { bubbles: true }));
})();
)JS";

// Waits in the welcome window for the language to arrive and reports what the
// window shows then.
constexpr const char* report_language = R"JS(
(async () => {
  const until = Date.now() + 30000;
  while (document.documentElement.lang !== 'de' && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 100));
  const heading = document.querySelector('main h1');
  await window.__desktopBridge.invoke('shell_test_report', {
    lang: document.documentElement.lang,
    heading: heading ? heading.textContent : null,
    screen: document.querySelector('main') ? document.querySelector('main').className : null,
  });
})();
)JS";

// The command handler drives this test. It notes each call until both windows have made the last
// call of their start, then two scripts run: one changes the language in prefs, the other reports
// from welcome what arrived there. The report ends the run with 0.
TEST(ShellWindows, WelcomeCallsTheNativeSideAndFollowsTheLanguageOfPreferences) {
    auto xvfb = framework::testing::XvfbDisplay::start(20s);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    const fs::path home = framework::testing::use_private_home("shell-gtk");

    Seen seen;
    framework::AppConfig config = main::build_config_on_own_thread("com.pelda.quillmar.dev");
    // Copied out because config is moved into build below. The scheme handler refers to this copy,
    // which therefore has to live until the run is over.
    const std::string policy = config.security_policy;

    auto check_progress = [&seen](const framework::App& app) {
        // Both pages are up: change the language in one, watch the other.
        std::lock_guard lock(seen.m);
        // The flag is set under the same lock that tested it, so later calls from either window
        // cannot queue the scripts a second time.
        if (!seen.prefs_ready || !seen.welcome_ready || seen.language_changed) return;
        seen.language_changed = true;
        (void)app.run_on_main_thread([app] {
            // The watcher starts first, yet the order is not critical: its loop tests the language
            // before it sleeps, so a change that is already there is found at once.
            if (auto w = app.get_window("welcome")) (void)w->eval(report_language);
            if (auto p = app.get_window("prefs")) (void)p->eval(choose_german);
        });
    };

    framework::Builder builder;
    bring_up::manage_local_home(builder);
    builder.manage<shell::ShellState>()
        .app_scheme([&](const framework::AppRequest& r) {
            return bundle::answer_app_request(bundle::embedded_bundle(), policy, r.url, r.window_origin);
        })
        .on_command([&](const framework::App& app, framework::Invocation& call) {
            // A command of this test only, answered before the dispatcher sees it, so it appears
            // in neither welcome_calls nor callers.
            if (call.command == "shell_test_report") {
                {
                    std::lock_guard lock(seen.m);
                    const auto* args = std::get_if<std::string>(&call.payload);
                    // A payload that is not text is parsed as "null". The report then counts as
                    // arrived, but its lang and heading fail the comparisons at the end.
                    seen.report = json::parse(args ? *args : "null", nullptr, false);
                }
                // The page awaits this answer, so it is given before the exit is asked for.
                call.responder.resolve_null();
                app.exit(0);
                return true;
            }
            {
                // The block ends the lock before the dispatcher and check_progress run; the latter
                // would otherwise wait for a mutex its own thread holds.
                std::lock_guard lock(seen.m);
                seen.callers.insert(call.caller.label + " " + (call.caller.url ? call.caller.url->href() : "?"));
                if (call.caller.label == "welcome") seen.welcome_calls.push_back(call.command);
                // The last calls of each window's start.
                if (call.caller.label == "welcome" && call.command == "link_take") seen.welcome_ready = true;
                if (call.caller.label == "prefs" && call.command == "autostart_get") seen.prefs_ready = true;
            }
            // The call goes to the dispatcher first, so the call that makes a window ready has
            // been passed on before the scripts are queued.
            const bool handled = commands::invoke_dispatch(app, call);
            check_progress(app);
            return handled;
        })
        .setup([](framework::App& app) -> std::expected<void, std::string> {
            // The first step that fails hands its error back and the later ones are not tried.
            if (auto added = app.add_capability(shell::add_shell_capability()); !added) return added;
            if (auto opened = shell::open_shell_window(app, "welcome"); !opened) return opened;
            return shell::open_shell_window(app, "prefs");
        });

    auto engine = framework::gtk::make_engine({.ephemeral_web_data = true});
    ASSERT_TRUE(engine.has_value()) << engine.error();
    auto app = builder.build(std::move(config), *engine);
    ASSERT_TRUE(app.has_value()) << app.error();
    // The handler exits with 0 and this timer with 99, so the code returned by run tells a report
    // from a timeout.
    app->runtime().after(test_timeout(), [a = *app] { a.exit(99); });
    const int code = app->run({});

    std::lock_guard lock(seen.m);
    // Gathered before the assert so that a timeout shows how far the welcome window came in its
    // start.
    std::string calls;
    for (const auto& c : seen.welcome_calls) calls += " " + c;
    ASSERT_EQ(code, 0) << "no report in time (99 is the timeout); welcome called:" << calls;
    // Compares the whole list, so a call that is missing, repeated, added or out of order fails.
    EXPECT_EQ(seen.welcome_calls,
              (std::vector<std::string>{"runners_list", "setup_state_get", "local_server_status", "welcome_mode_take",
                                        "link_take"}));
    EXPECT_TRUE(seen.callers.contains("welcome app://localhost/shell/index.html"));
    EXPECT_TRUE(seen.callers.contains("prefs app://localhost/shell/index.html"));
    ASSERT_TRUE(seen.report.has_value());
    EXPECT_EQ((*seen.report)["lang"], "de");
    // A fresh profile starts on the language screen, now in German.
    EXPECT_EQ((*seen.report)["heading"], "Sprache wählen");
    // With an error code the removal does not throw, so a leftover folder cannot fail the test.
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
