#include "framework/gtk/web_view.h"

#include <utility>

#include "framework/gtk/bridge_script.h"
#include "platform/random.h"
#include "records/json_reader.h"

namespace qm::framework::gtk {

namespace {

std::expected<void, std::string> add_user_script(WebKitUserContentManager* content, const std::string& source) {
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    if (!script) return std::unexpected("cannot make a user script");
    webkit_user_content_manager_add_script(content, script.get());
    return {};
}

constexpr const char* kBlankPage = "about:blank";

// A page call as the bridge posts it: {"token", "id", "cmd", "args"} or {..., "bytes"}.
struct BridgeMessage {
    std::string id;
    std::string command;
    Payload payload;
};

// None for anything that is not a call of this window's own bridge.
std::optional<BridgeMessage> read_bridge_message(WebKitJavascriptResult* result, const std::string& token) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return std::nullopt;
    GFreePtr<char> raw(jsc_value_to_string(value));
    const auto message = records::read_generic(raw ? raw.get() : "");
    if (!message) return std::nullopt;
    const auto text = [&](std::string_view key) -> const std::string* {
        const records::Value* found = message->find(key);
        return found && found->is_string() ? &found->as_string() : nullptr;
    };
    // Only the window's own bridge knows the token; anything else is dropped unanswered.
    const std::string* given_token = text("token");
    if (!given_token || *given_token != token) return std::nullopt;
    const std::string* id = text("id");
    const std::string* cmd = text("cmd");
    if (!id || !cmd) return std::nullopt;
    BridgeMessage out{*id, *cmd, std::string("{}")};
    if (const std::string* b64 = text("bytes")) {
        gsize size = 0;
        GFreePtr<guchar> bytes(g_base64_decode(b64->c_str(), &size));
        out.payload = std::vector<std::uint8_t>(bytes.get(), bytes.get() + size);
    } else if (const std::string* args = text("args")) {
        out.payload = *args;
    }
    return out;
}

}  // namespace

std::expected<std::shared_ptr<WebView>, std::string> WebView::make(WebKitWebContext* context, WebKitWebView* related,
                                                                    std::string label,
                                                                    const std::vector<std::string>& init_scripts,
                                                                    std::weak_ptr<EngineHost> host,
                                                                    std::weak_ptr<MainLoop> loop) {
    std::shared_ptr<WebView> self(new WebView(std::move(host), std::move(loop)));
    if (auto built = self->build(context, related); !built) return std::unexpected(built.error());
    if (auto installed = self->install_scripts(label, init_scripts); !installed)
        return std::unexpected(installed.error());
    return self;
}

std::expected<std::shared_ptr<WebView>, std::string> WebView::make_spare(WebKitWebContext* context,
                                                                          std::weak_ptr<EngineHost> host,
                                                                          std::weak_ptr<MainLoop> loop,
                                                                          std::function<void()> loaded) {
    std::shared_ptr<WebView> self(new WebView(std::move(host), std::move(loop)));
    self->spare_ = true;
    self->on_blank_loaded_ = std::move(loaded);
    if (auto built = self->build(context, nullptr); !built) return std::unexpected(built.error());
    // A bridge like a window's, under a token of its own that no window keeps.
    if (auto installed = self->install_scripts("", {}); !installed) return std::unexpected(installed.error());
    self->load(kBlankPage);
    return self;
}

std::expected<void, std::string> WebView::adopt(std::string label, const std::vector<std::string>& init_scripts) {
    if (auto installed = install_scripts(label, init_scripts); !installed) return installed;
    spare_ = false;
    blank_pending_ = !blank_loaded_;
    // Answers meant for the blank page never reach the window's.
    ++generation_;
    return {};
}

std::expected<void, std::string> WebView::build(WebKitWebContext* context, WebKitWebView* related) {
    content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (!webkit_user_content_manager_register_script_message_handler(content_.get(), kBridgeHandlerName))
        return std::unexpected("cannot register the page bridge");
    // A related view takes the web context of its relative; its own user
    // content keeps its messages and scripts apart from the relative's.
    GObject* made = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                    content_.get(), nullptr))
                            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                    "user-content-manager", content_.get(), nullptr));
    view_ = GObjectPtr<WebKitWebView>::ref_sink(WEBKIT_WEB_VIEW(made));
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view()), FALSE);
    connect_signals();
    return {};
}

std::expected<void, std::string> WebView::install_scripts(const std::string& label,
                                                          const std::vector<std::string>& init_scripts) {
    auto token = qm::platform::random_hex(16);
    if (!token) return std::unexpected("no random source for the page bridge: " + token.error());
    // Scripts apply from the next document on; the one shown keeps what it had.
    webkit_user_content_manager_remove_all_scripts(content_.get());
    if (auto added = add_user_script(content_.get(), bridge_script(label, *token)); !added)
        return std::unexpected(added.error());
    for (const auto& script : init_scripts)
        if (auto added = add_user_script(content_.get(), script); !added) return std::unexpected(added.error());
    label_ = label;
    init_scripts_ = init_scripts;
    token_ = std::move(*token);
    return {};
}

std::string WebView::page_to_load_again() const {
    return held_page_ ? *held_page_ : last_uri_.empty() ? first_uri_ : last_uri_;
}

std::expected<void, std::string> WebView::renew(WebKitWebContext* context, WebKitWebView* related) {
    signals_.clear();
    view_.reset();
    content_.reset();
    if (auto built = build(context, related); !built) return built;
    if (auto installed = install_scripts(label_, init_scripts_); !installed) return installed;
    process_ended_ = false;
    blank_pending_ = false;
    waiting_load_.reset();
    held_page_.reset();
    own_blank_ = false;
    ++builds_;
    // Answers for the documents that went with the old process are dropped.
    ++generation_;
    return {};
}

std::expected<void, std::string> WebView::rebuild(WebKitWebContext* context, WebKitWebView* related,
                                                  bool page_later) {
    const std::string page = page_to_load_again();
    if (auto renewed = renew(context, related); !renewed) return renewed;
    if (page_later) {
        // The process starts now, the page when it is shown: what the window
        // hears of the blank page is not its own.
        held_page_ = page;
        own_blank_ = true;
        blank_pending_ = true;
        webkit_web_view_load_uri(view(), kBlankPage);
        return {};
    }
    // The page it showed had passed the guard already.
    load_first(page);
    return {};
}

std::expected<void, std::string> WebView::revive(WebKitWebContext* context, WebKitWebView* related,
                                                 const std::optional<std::string>& url) {
    const std::string page = page_to_load_again();
    if (auto renewed = renew(context, related); !renewed) return renewed;
    stopped_ = false;
    if (url) {
        // Asked for now, so it goes through the guard as any navigation does.
        first_pending_ = false;
        load(*url);
    } else {
        // The page it showed had passed the guard already.
        load_first(page);
    }
    return {};
}

void WebView::show_held_page(std::uint64_t build) {
    if (build != builds_ || !held_page_ || process_ended_ || stopped_) return;
    load_first(*std::exchange(held_page_, std::nullopt));
}

WebView::WebView(std::weak_ptr<EngineHost> host, std::weak_ptr<MainLoop> loop)
    : host_(std::move(host)), loop_(std::move(loop)) {}

void WebView::connect_signals() {
    // The handlers belong to signals_, which this view owns: `this` outlives them.
    signals_.push_back(connect_signal<void(WebKitUserContentManager*, WebKitJavascriptResult*)>(
        content_.get(), "script-message-received::desktopBridge",
        [this](WebKitUserContentManager*, WebKitJavascriptResult* result) { on_script_message(result); }));
    signals_.push_back(
        connect_signal<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
            view(), "decide-policy", [this](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
                return on_decide_policy(decision, type);
            }));
    signals_.push_back(connect_signal<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(
        view(), "create", [this](WebKitWebView*, WebKitNavigationAction* action) -> GtkWidget* {
            if (spare_) return nullptr;
            if (auto host = host_.lock())
                host->on_new_window(label_, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
            return nullptr;  // never a new web view
        }));
    signals_.push_back(connect_signal<void(WebKitWebView*, WebKitLoadEvent)>(
        view(), "load-changed", [this](WebKitWebView*, WebKitLoadEvent event) { on_load_changed(event); }));
    signals_.push_back(connect_signal<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
        view(), "web-process-terminated",
        [this](WebKitWebView*, WebKitWebProcessTerminationReason) {
            if (on_process_ended_) {
                // The owner makes a new view when it is time; a load here
                // would start a process at once, in a view that goes.
                blank_pending_ = false;
                waiting_load_.reset();
            } else {
                blank_done();
            }
            process_ended_ = true;
            if (on_process_ended_) on_process_ended_();
        }));
    signals_.push_back(connect_signal<void(WebKitWebView*, GParamSpec*)>(view(), "notify::uri", [this](WebKitWebView*, GParamSpec*) {
        auto now = uri();
        if (now && blank_pending_ && *now == kBlankPage) return;
        if (now) report(WindowChange{.url = *now});
        // A view whose process has ended has no address any more.
        if (now && !now->empty()) last_uri_ = *now;
    }));
    signals_.push_back(connect_signal<void(GtkWidget*, GdkRectangle*)>(
        view(), "size-allocate", [this](GtkWidget*, GdkRectangle* allocation) {
            report(WindowChange{.inner_size = std::pair<double, double>(allocation->width, allocation->height)});
        }));
}

void WebView::load_first(const std::string& url) {
    first_uri_ = url;
    first_pending_ = true;
    load(url);
}

void WebView::load(const std::string& url) {
    if (stopped_) return;
    // A load started now would only queue behind the blank one, whose events
    // could then not be told from the window's.
    if (blank_pending_) {
        waiting_load_ = url;
        return;
    }
    webkit_web_view_load_uri(view(), url.c_str());
}

void WebView::blank_done() {
    if (!blank_pending_) return;
    blank_pending_ = false;
    if (auto url = std::exchange(waiting_load_, std::nullopt)) load(*url);
}

void WebView::evaluate(const std::string& script) {
    if (stopped_) return;
    webkit_web_view_evaluate_javascript(view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebView::run_editing_command(const char* command) { webkit_web_view_execute_editing_command(view(), command); }

std::optional<std::string> WebView::uri() const {
    const char* uri = webkit_web_view_get_uri(view());
    if (!uri) return std::nullopt;
    return std::string(uri);
}

void WebView::report(const WindowChange& change) {
    if (spare_) return;
    if (auto host = host_.lock()) host->on_window_changed(label_, change);
}

void WebView::settle(std::uint64_t generation, const std::string& id, bool ok, const std::string& json) {
    // An answer for a page that has gone away is dropped.
    if (generation == generation_) evaluate(settle_script(id, ok, json));
}

void WebView::on_script_message(WebKitJavascriptResult* result) {
    auto message = read_bridge_message(result, token_);
    if (!message || spare_) return;
    auto host = host_.lock();
    if (!host) return;
    // The answer may come from any thread. Made on the main thread it settles
    // at once, unless work posted before it (an event, another answer) still
    // waits: then it goes behind that, as an answer from another thread does.
    Responder::Sink reply = [loop = loop_, view = weak_from_this(), generation = generation_,
                             id = message->id](bool ok, std::string json) {
        auto main = loop.lock();
        if (!main) return;
        main->run_in_order([view, generation, id, ok, json = std::move(json)] {
            if (auto target = view.lock()) target->settle(generation, id, ok, json);
        });
    };
    host->on_invoke(label_, uri(), true, std::move(message->command), std::move(message->payload), std::move(reply));
}

gboolean WebView::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the web view cannot show becomes a download (the download handler decides on it).
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            return FALSE;
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    auto host = host_.lock();
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (spare_ || (blank_pending_ && target == kBlankPage)) {
        // A spare goes nowhere but its blank page, and asks no window's
        // guard; nor does a rebuilt view before its page. Once adopted, a
        // spare's blank page no longer matters.
        if ((spare_ || own_blank_) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target == kBlankPage) {
            own_blank_ = false;
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (host) host->on_new_window(label_, target);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    bool allowed = false;
    if (first_pending_ && target == first_uri_) {
        allowed = true;  // the window's own first page
    } else if (host) {
        allowed = host->on_navigation(label_, target);
    }
    first_pending_ = false;
    if (allowed)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void WebView::on_load_changed(WebKitLoadEvent event) {
    if (spare_) {
        if (event == WEBKIT_LOAD_FINISHED && !blank_loaded_) {
            blank_loaded_ = true;
            if (on_blank_loaded_) on_blank_loaded_();
        }
        return;
    }
    if (blank_pending_) {
        // A failed load finishes too.
        if (event == WEBKIT_LOAD_FINISHED) blank_done();
        return;
    }
    auto host = host_.lock();
    if (!host) return;
    const std::string now = uri().value_or("");
    switch (event) {
        case WEBKIT_LOAD_STARTED: host->on_page_load(label_, PageLoadKind::started, now); break;
        case WEBKIT_LOAD_COMMITTED:
            ++generation_;
            host->on_document_started(label_);
            break;
        case WEBKIT_LOAD_FINISHED: host->on_page_load(label_, PageLoadKind::finished, now); break;
        default: break;
    }
}

}  // namespace qm::framework::gtk
