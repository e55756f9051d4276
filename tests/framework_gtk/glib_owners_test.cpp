// The owners of GLib objects and signal handlers: a handler lasts as long as
// its connection or its instance, whichever goes first, its callable is freed
// exactly once either way, and nothing is left for GLib to complain about.

#include <memory>

#include <gtest/gtest.h>

#include "framework/gtk/glib_owners.h"

namespace qm::framework::gtk {
namespace {

// Counts what GLib and GTK report as warnings or criticals while it lives:
// an unknown handler id, a widget destroyed twice, a bad unref.
class GLibComplaints {
public:
    GLibComplaints() {
        for (const char* domain : kDomains)
            ids_.push_back(g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                             &GLibComplaints::count, this));
    }
    ~GLibComplaints() {
        for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
    }
    int count() const { return count_; }

private:
    static constexpr const char* kDomains[] = {"GLib", "GLib-GObject", "GLib-GIO", "Gtk", "Gdk"};
    static void count(const gchar*, GLogLevelFlags, const gchar*, gpointer self) {
        ++static_cast<GLibComplaints*>(self)->count_;
    }
    std::vector<guint> ids_;
    int count_ = 0;
};

GObjectPtr<GSimpleAction> new_action() { return GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("a", nullptr)); }

// A handler counting its calls; `token` shows whether its callable is still alive.
SignalConnection counting(GSimpleAction* action, int& calls, const std::shared_ptr<int>& token) {
    return connect_signal<void(GSimpleAction*, GVariant*)>(action, "activate",
                                                           [&calls, token](GSimpleAction*, GVariant*) { ++calls; });
}

TEST(SignalConnection, LastsAsLongAsItsConnectionOrItsInstance) {
    struct Case {
        const char* name;
        bool instance_goes_first;
        bool moved;
    };
    const Case cases[] = {
        {"connection dropped", false, false},
        {"connection moved, then dropped", false, true},
        {"instance finalized first", true, false},
        {"instance finalized first, connection moved", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GLibComplaints complaints;
        auto action = new_action();
        auto token = std::make_shared<int>(0);
        int calls = 0;
        auto connection = std::make_unique<SignalConnection>(counting(action.get(), calls, token));
        if (c.moved) connection = std::make_unique<SignalConnection>(std::move(*connection));
        g_action_activate(G_ACTION(action.get()), nullptr);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(connection->connected());
        EXPECT_EQ(token.use_count(), 2) << "the handler keeps its callable";

        if (c.instance_goes_first) {
            action.reset();
            EXPECT_EQ(token.use_count(), 1) << "the instance freed the callable";
            EXPECT_FALSE(connection->connected());
            connection.reset();
        } else {
            connection.reset();
            EXPECT_EQ(token.use_count(), 1) << "the connection freed the callable";
            g_action_activate(G_ACTION(action.get()), nullptr);
            EXPECT_EQ(calls, 1) << "a dropped connection is no longer called";
        }
        EXPECT_EQ(complaints.count(), 0);
    }
}

TEST(SignalConnection, AssigningDropsTheHandlerItHeld) {
    GLibComplaints complaints;
    auto action = new_action();
    auto first_token = std::make_shared<int>(0), second_token = std::make_shared<int>(0);
    int first = 0, second = 0;
    SignalConnection held = counting(action.get(), first, first_token);
    held = counting(action.get(), second, second_token);
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first_token.use_count(), 1);
    EXPECT_EQ(complaints.count(), 0);
}

TEST(SignalConnection, AnUnknownSignalConnectsNothingAndFreesTheCallable) {
    auto action = new_action();
    auto token = std::make_shared<int>(0);
    int calls = 0;
    {
        GLibComplaints complaints;  // GLib says what was wrong; that is expected here
        SignalConnection none = connect_signal<void(GSimpleAction*)>(action.get(), "no-such-signal",
                                                                    [&calls, token](GSimpleAction*) { ++calls; });
        EXPECT_FALSE(none.connected());
        EXPECT_GE(complaints.count(), 1);
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST(ConnectForInstanceLife, TheInstanceFreesTheCallable) {
    auto action = new_action();
    auto token = std::make_shared<int>(0);
    int calls = 0;
    connect_for_instance_life<void(GSimpleAction*, GVariant*)>(action.get(), "activate",
                                                              [&calls, token](GSimpleAction*, GVariant*) { ++calls; });
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(token.use_count(), 2);
    action.reset();
    EXPECT_EQ(token.use_count(), 1);
}

// Whether the toplevel is destroyed by its owner or by GTK first (the user
// closed it), it is destroyed once and released without complaint.
TEST(ToplevelPtr, DestroysItsWindowOnceWhoeverStarts) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    for (const bool gtk_first : {false, true}) {
        SCOPED_TRACE(gtk_first ? "GTK destroys it first" : "the owner destroys it");
        GLibComplaints complaints;
        int destroyed = 0;
        GObjectPtr<GtkWidget> watcher;
        {
            ToplevelPtr owner(gtk_window_new(GTK_WINDOW_TOPLEVEL));
            watcher = GObjectPtr<GtkWidget>::ref_sink(owner.get());  // keeps the memory to look at afterwards
            connect_for_instance_life<void(GtkWidget*)>(owner.get(), "destroy", [&destroyed](GtkWidget*) { ++destroyed; });
            if (gtk_first) gtk_widget_destroy(owner.get());
        }
        EXPECT_EQ(destroyed, 1);
        GList* toplevels = gtk_window_list_toplevels();
        EXPECT_EQ(g_list_find(toplevels, watcher.get()), nullptr) << "GTK still lists the window";
        g_list_free(toplevels);
        EXPECT_EQ(complaints.count(), 0);
    }
}

}  // namespace
}  // namespace qm::framework::gtk
