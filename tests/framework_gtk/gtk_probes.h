#pragma once
// What the GTK tests look at while an application runs, within the bound of
// every wait: a check polled on
// the main thread, a window as a user finds it, the notice a window shows in
// place of its page, and the web processes of the test process.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "framework/app.h"

namespace qm::framework::testing {

// The bound of every wait of the tests: 60 s, or QM_GTK_TEST_TIMEOUT_MS.
std::chrono::milliseconds test_timeout();

// Runs `check` on the main thread every few milliseconds until it returns true.
void poll_on_main(const App& app, std::function<bool()> check);

// The toplevel titled `title`, as a user would find it on the screen.
GtkWindow* toplevel_titled(const std::string& title);

// The notice a window shows in place of its page, if any.
std::optional<std::string> notice_in(GtkWidget* widget);

// The running web processes started by this test process, by process id,
// leaving out `earlier`: those of a test before may still be ending.
std::set<int> web_process_ids(const std::set<int>& earlier = {});

}  // namespace qm::framework::testing
