/*
 * Lets a test observe a running application through its windows, its main thread and its child
 * processes. The polling function reschedules itself and leaves the time limit to the caller; the
 * window and process lookups take one snapshot per call.
 */
#include "gtk_probes.h"

#include "platform/files.h"
#include "platform/process_lookup.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qm::framework::testing {

std::chrono::milliseconds test_timeout() {
    if (const char* v = std::getenv("QM_GTK_TEST_TIMEOUT_MS")) return std::chrono::milliseconds(std::atol(v));
    return std::chrono::seconds(60);
}

void poll_on_main(const App& app, std::function<bool()> check) {
    app.runtime().after(std::chrono::milliseconds(20), [app, check] {
        (void)app.run_on_main_thread([app, check] {
            // The next round is scheduled only from inside this one, so the checks of one chain
            // never overlap and a true result ends it.
            if (!check()) poll_on_main(app, check);
        });
    });
}

GtkWindow* toplevel_titled(const std::string& title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    }
    // Frees only the list nodes. The window returned still belongs to GTK; with several matches it
    // is the last one listed.
    g_list_free(all);
    return found;
}

std::optional<std::string> notice_in(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return std::string(gtk_label_get_text(GTK_LABEL(widget)));
    if (!GTK_IS_CONTAINER(widget)) return std::nullopt;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    std::optional<std::string> found;
    // Depth first, ending at the first label, even an empty one. Menu bars are skipped because
    // their item labels would pass for the notice.
    for (GList* c = children; c && !found; c = c->next)
        if (gtk_widget_get_visible(GTK_WIDGET(c->data)) && !GTK_IS_MENU_BAR(c->data)) found = notice_in(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

std::set<int> web_process_ids(const std::set<int>& earlier) {
    std::set<int> ids;
    const std::string parent = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Empty when the process ended meanwhile.
        const std::string line = platform::read_file(entry.path() / "stat", 64 * 1024).value_or("");
        // The name may itself hold parentheses, so the last one ends it. In "812 (WebKitWebProces)
        // S 700", open is 4, close is 20 and the rest starts at 22.
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        // A killed one stays as a zombie until WebKit reaps it, and shows as
        // dead for a moment while it is reaped.
        const bool ended = !state.empty() && platform::ProcessStat{.state = state.front()}.ended();
        // The kernel cuts process names to 15 characters, hence the shortened one here.
        if (ppid == parent && !ended && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
            ids.insert(std::stoi(entry.path().filename().string()));
    }
    for (const int id : earlier) ids.erase(id);
    return ids;
}

}  // namespace qm::framework::testing
