/*
 * Keeps the progress of one update in a locked snapshot and mirrors it to a window's page through
 * scripts. open_update_progress creates the state and has the window built on the blocking pool;
 * the push functions change the snapshot and send it once the page has loaded. Whatever changed
 * before that is delivered by reinject_progress when loading finishes. The builder and the page
 * hook hold the state weakly, so the update flow's reference decides the window's lifetime.
 * Scripts are built under the lock but evaluated after it is released.
 */
#include "update_progress/progress_window.h"

#include <algorithm>
#include <utility>

#include "framework/app_scheme.h"
#include "records/json_writer.h"
#include "update_progress/update_progress_texts.h"

namespace qm::update_progress {

namespace {

// The assignment leaves the snapshot where page code that starts later can read it; the event in
// the tail tells listeners that are already there.
constexpr std::string_view script_head = "window.__quillmarUpdateProgress=";
constexpr std::string_view script_tail = ";window.dispatchEvent(new Event('quillmar-update-progress'));";

// One process-wide counter: each opened progress window gets the next number.
std::atomic<std::uint64_t> next_window_number{0};

}  // namespace

ProgressWindowState::ProgressWindowState(framework::App app, std::string label, UpdateProgress snapshot)
    : app_(std::move(app)), label_(std::move(label)) {
    fields_.lock()->snapshot = std::move(snapshot);
}

ProgressWindowState::~ProgressWindowState() {
    // The update flow let go: the window goes too, closed from the blocking
    // pool so that a release on the main thread never waits for itself.
    try {
        // The task gets copies of app_ and label_, because this object is gone by the time it
        // runs.
        app_.runtime().spawn_blocking([app = app_, label = label_] { window_message_task(app, label); });
    } catch (...) {
        // A destructor must not throw; a window left behind closes with the application.
    }
}

// Turns an exception into an empty result, so a script that cannot be built costs one display
// refresh and not the update.
std::optional<std::string> progress_script(const UpdateProgress& snapshot) {
    try {
        std::string json;
        json.reserve(128);
        records::JsonWriter w(json);
        w.begin_object();
        w.key("version").string(snapshot.version);
        records::write_update_phase(w, "phase", snapshot.phase);
        w.key("received").unsigned_integer(snapshot.received);
        w.key("total");
        // An unknown total is written as null and not as 0, which keeps it apart from a real
        // number.
        if (snapshot.total) {
            w.unsigned_integer(*snapshot.total);
        } else {
            w.null();
        }
        w.end_object();
        std::string script;
        script.reserve(script_head.size() + json.size() + script_tail.size());
        script.append(script_head).append(json).append(script_tail);
        return script;
    } catch (...) {
        return std::nullopt;
    }
}

std::shared_ptr<ProgressWindowState> open_update_progress(const framework::App& app, std::string_view version) {
    UpdateProgress snapshot{std::string(version), UpdatePhase::downloading, 0, std::nullopt};
    std::string initial_script = progress_script(snapshot).value_or(std::string());
    // fetch_add returns the old value, so the first window ends in 0 and the next in 1. A fresh
    // label keeps a late close of an earlier window from hitting this one.
    std::string label = std::string(progress_label_prefix) + std::to_string(next_window_number.fetch_add(1));
    auto state = std::make_shared<ProgressWindowState>(app, label, std::move(snapshot));
    std::weak_ptr<ProgressWindowState> weak = state;
    // The task handle is stored in the state so that close_update_progress can wait for the
    // builder. The task holds only the weak pointer; a strong one would keep the state alive after
    // the flow let go.
    state->set_building(app.runtime().spawn_blocking([app, label, script = std::move(initial_script), weak] {
        show_update_progress_window(app, label, script, weak);
    }));
    return state;
}

void close_update_progress(std::shared_ptr<ProgressWindowState> state) {
    if (!state) return;
    // App, label and task handle are copied out first, since the reset below may destroy the
    // state.
    const framework::App app = state->app();
    const std::string label = state->label();
    const auto building = state->building();
    // Once released, no window is built, and one built meanwhile is destroyed
    // by its builder before that task ends.
    state.reset();
    // Without this wait the builder could still create its window after the close below had found
    // none.
    if (building) (void)building->join();
    // On the main thread a close is done at once, not posted; it also comes
    // after any close the builder posted.
    (void)app.invoke_on_main_thread([&] { window_message_task(app, label); });
}

void show_update_progress_window(const framework::App& app, const std::string& label,
                                 const std::string& initial_script, std::weak_ptr<ProgressWindowState> state) {
    // The flow may have let go before the pool got to this task; then no window is made.
    if (state.expired()) return;
    framework::WindowSpec spec;
    spec.label = label;
    spec.url = std::string(progress_page);
    spec.title = progress_window_title;
    spec.width = 480;
    spec.height = 282;
    spec.min_width = 350;
    spec.min_height = 245;
    spec.centered = true;
    spec.closable = false;
    spec.visible = false;  // shown once the page has loaded with its snapshot
    if (!initial_script.empty()) spec.init_scripts.push_back(initial_script);
    spec.on_navigation = guard_progress_navigation;
    spec.on_new_window = [](const framework::NewWindowRequest&) {};  // nothing ever opens
    // The hook captures the weak pointer, so an open window does not keep its own state alive and
    // block the close that comes with its release.
    spec.on_page_load = [hook_state = state](const framework::Window& window, framework::PageLoadKind kind,
                                             const std::string& url) {
        if (auto held = hook_state.lock()) reinject_progress(*held, window, url, kind == framework::PageLoadKind::finished);
    };
    bool built = false;
    try {
        auto made = app.invoke_on_main_thread([&] { return app.create_window(std::move(spec)); });
        // Both layers must hold: the call reached the main thread, and the window was created
        // there.
        built = made && *made;
    } catch (...) {
        built = false;  // the update goes on without a window
    }
    // Released while the window was being made: it must not stay.
    if (built && state.expired()) window_message_task(app, label);
}

void window_message_task(const framework::App& app, const std::string& label) {
    // A label without a window is ignored, so the destructor's task and close_update_progress can
    // both ask for the same close.
    if (auto window = app.get_window(label)) (void)window->close();
}

void eval_progress(const ProgressWindowState& state, const std::optional<std::string>& script) {
    if (!script) return;
    if (auto window = state.app().get_window(state.label())) (void)window->eval(*script);
}

void reinject_progress(ProgressWindowState& state, const framework::Window& window, std::string_view url,
                       bool finished) {
    auto parsed = net::Url::parse(url);
    // Other pages, such as about:blank, must not touch loaded, or pushes would be sent to a page
    // that does not know them.
    if (!parsed || !is_update_progress_page(*parsed)) return;
    std::optional<std::string> script;
    {
        auto fields = state.fields().lock();
        if (fields.poisoned()) return;
        // A load that has begun but not finished sets this to false, which holds pushes back until
        // the snapshot is sent on completion.
        fields->loaded = finished;
        if (finished) script = progress_script(fields->snapshot);
    }
    if (!finished) return;
    // Evaluated before the window is shown, so the page is handed the current numbers first.
    if (script) (void)window.eval(*script);
    (void)window.show();
}

void push_progress(ProgressWindowState& state, std::uint64_t received, bool has_total, std::uint64_t total) {
    std::optional<std::string> script;
    {
        auto fields = state.fields().lock();
        if (fields.poisoned()) return;
        UpdateProgress& snapshot = fields->snapshot;
        // A tick that arrives after the phase has moved on is dropped.
        if (snapshot.phase != UpdatePhase::downloading) return;
        // The count never goes backwards, even if a smaller value is pushed later.
        snapshot.received = std::max(snapshot.received, received);
        const bool given = has_total && total != 0;
        const std::optional<std::uint64_t> candidate = given ? std::optional(total) : snapshot.total;
        // A tick without a total keeps the known one while it still fits: 1000 stays at 400
        // received, but at 1200 it is dropped and the total is unknown again.
        snapshot.total = candidate && *candidate >= snapshot.received ? candidate : std::nullopt;
        const auto now = state.app().clock().monotonic_now();
        // The snapshot is already up to date here; reinject_progress sends it when the page is
        // ready.
        if (!fields->loaded) return;
        // A tick inside the interval is stored but not sent. The next script carries its numbers,
        // since it contains the whole snapshot.
        if (fields->last_sent && now - *fields->last_sent < tick_interval) return;
        fields->last_sent = now;
        script = progress_script(snapshot);
    }
    eval_progress(state, script);
}

void push_progress_phase(ProgressWindowState& state, UpdatePhase phase) {
    std::optional<std::string> script;
    {
        auto fields = state.fields().lock();
        if (fields.poisoned()) return;
        // Phases only move forward, by the order of the enumerators; a repeated or earlier one is
        // ignored.
        if (phase <= fields->snapshot.phase) return;
        fields->snapshot.phase = phase;
        // Phase changes are not held to tick_interval, so this script also delivers the last byte
        // count that a throttled tick left unsent.
        if (fields->loaded) script = progress_script(fields->snapshot);
    }
    eval_progress(state, script);
}

bool is_update_progress_page(const net::Url& url) {
    // Beyond the path, a query, fragment, user name, password or port is enough to make it a
    // different page.
    return framework::is_app_internal_url(url) && url.path == "/update-progress.html" && !url.query &&
           !url.fragment && url.username.empty() && url.password.empty() && !url.port;
}

bool guard_progress_navigation(const net::Url& url) {
    // The blank page is let through here but is not the progress page, so loading it does not mark
    // the state as loaded.
    return url.href() == "about:blank" || is_update_progress_page(url);
}

}  // namespace qm::update_progress
