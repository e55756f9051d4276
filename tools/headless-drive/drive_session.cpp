/*
 * Carries out one request at a time on a headless run of the application: one JSON object in, one
 * line of JSON out. handle() parses the line, picks the operation by "op" and lets the helpers
 * report a bad field by throwing BadRequest. A call that is not waited for is parked in pending_
 * under a number until an "answer" request collects its reply. Events, scripts and opener calls
 * are handed out incrementally, with the *_seen_ members marking how far earlier requests have
 * read. If the application is still running after a completed operation, handle() pumps it once
 * before returning the answer.
 */
#include "drive_session.h"

#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <variant>
#include <vector>

#include "framework/menu.h"

namespace qm::tools {

namespace {

using Json = nlohmann::ordered_json;
using namespace qm::framework;

// A request that cannot be carried out; answered {"error": text}.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns a reference into `request`, so the result is usable only while that object lives
// unchanged. A missing key and a value of another type give the same error.
const std::string& text_field(const Json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) throw BadRequest(std::string("\"") + key + "\" must be a string");
    return it->get_ref<const std::string&>();
}

// Base64 text is longer than the data it carries, so a buffer of the text's own size is enough:
// "AQID" takes 4 characters for the 3 bytes 1, 2, 3, and the buffer is then cut to 3. With no
// ignore set and no end pointer, sodium fails on whitespace or trailing characters instead of
// stopping there.
std::vector<std::uint8_t> decode_base64(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        throw BadRequest("\"bytes\" is not base64");
    bytes.resize(length);
    return bytes;
}

// The 32-byte digest becomes 64 hex digits; the one extra char in the buffer holds the terminating
// zero that sodium_bin2hex writes.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// A call's answer line: its reply, its error, or that it is not answered yet.
std::string reply_json(const std::optional<headless::Reply>& reply) {
    if (!reply) return R"({"answered":false})";
    // reply->json is JSON text already and is spliced in unquoted, for errors too: a successful
    // reply of [1] gives {"ok":true,"reply":[1]}.
    return std::string(reply->ok ? R"({"ok":true,"reply":)" : R"({"ok":false,"error":)") + reply->json + "}";
}

// An absent value is written as null, so the key stays in the answer and a reader can tell it from
// an empty string.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json optional_path(const std::optional<std::filesystem::path>& path) {
    return path ? Json(path->string()) : Json(nullptr);
}

Json filters_json(const std::vector<FileFilter>& filters) {
    // A default-constructed Json is null; starting from an array makes an empty filter list come
    // out as [].
    Json out = Json::array();
    for (const auto& f : filters) out.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
    return out;
}

std::string_view level_word(DialogKind kind) {
    switch (kind) {
        case DialogKind::info: return "info";
        case DialogKind::warning: return "warning";
        case DialogKind::error: return "error";
    }
    // Reached only by a value outside the cases above. Leaving out a default case lets the
    // compiler warn when an enumerator has no word here.
    return "info";
}

// Picks the object's shape at compile time from the dialog's type. The last branch takes whatever
// the earlier ones did not name, as a folder dialog, so a new kind of dialog needs its own branch
// before it.
Json dialog_json(const DialogRequest& request) {
    return std::visit(
        [](const auto& d) -> Json {
            using D = std::decay_t<decltype(d)>;
            Json out;
            if constexpr (std::is_same_v<D, MessageDialog>) {
                out = {{"kind", "message"}, {"title", d.title}, {"message", d.message}, {"level", level_word(d.kind)}};
            } else if constexpr (std::is_same_v<D, ConfirmDialog>) {
                out = {{"kind", "confirm"},          {"title", d.title},
                       {"message", d.message},       {"okLabel", d.ok_label},
                       {"cancelLabel", d.cancel_label}, {"level", level_word(d.kind)}};
            } else if constexpr (std::is_same_v<D, OpenFileDialog>) {
                out = {{"kind", "open_file"}, {"title", d.title}, {"filters", filters_json(d.filters)},
                       {"directory", optional_path(d.directory)}};
            } else if constexpr (std::is_same_v<D, SaveFileDialog>) {
                out = {{"kind", "save_file"},
                       {"title", d.title},
                       {"filters", filters_json(d.filters)},
                       {"directory", optional_path(d.directory)},
                       {"fileName", d.file_name}};
            } else {
                out = {{"kind", "pick_folder"}, {"title", d.title}, {"directory", optional_path(d.directory)}};
            }
            // Added after the branches because each of them assigns a whole new object to `out`,
            // which would drop a key set earlier.
            out["parent"] = optional_text(d.parent);
            return out;
        },
        request);
}

Json window_json(const headless::WindowRecord& w) {
    return Json{{"label", w.label},
                {"url", w.url},
                {"title", w.title},
                {"width", w.width},
                {"height", w.height},
                {"minWidth", w.min_width ? Json(*w.min_width) : Json(nullptr)},
                {"minHeight", w.min_height ? Json(*w.min_height) : Json(nullptr)},
                {"visible", w.visible}};
}

}  // namespace

std::string DriveSession::handle(const std::string& line) {
    // The last argument turns parse exceptions off: bad text yields a discarded value, which the
    // next line answers as an error.
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return Json{{"error", "a request is one JSON object"}}.dump();
    std::string answer;
    try {
        // `op` refers into `request`, which stays alive and unmodified until this function
        // returns.
        const std::string& op = text_field(request, "op");
        // After the application's own exit only its records can be read.
        if (driver_.exited() && op != "windows" && op != "scripts" && op != "shown" && op != "events" &&
            op != "opened" && op != "quit")
            return R"({"error":"the application has exited"})";
        if (op == "invoke") {
            answer = invoke(request);
        } else if (op == "answer") {
            answer = await_answer(request);
        } else if (op == "windows") {
            answer = windows();
        } else if (op == "menu") {
            answer = menu();
        } else if (op == "click") {
            // "window" may be left out, but if it is there it must be a string; null is refused
            // like other types.
            auto window = request.contains("window") ? std::optional(text_field(request, "window")) : std::nullopt;
            driver_.click_menu(text_field(request, "id"), window);
            answer = R"({"ok":true})";
        } else if (op == "navigate") {
            const bool allowed = driver_.navigate(text_field(request, "label"), text_field(request, "url"));
            answer = Json{{"allowed", allowed}}.dump();
        } else if (op == "await") {
            answer = await_window(request);
        } else if (op == "download") {
            answer = download(request);
        } else if (op == "loaded") {
            driver_.finish_load(text_field(request, "label"));
            answer = R"({"ok":true})";
        } else if (op == "get") {
            answer = fetch(request);
        } else if (op == "events") {
            answer = events();
        } else if (op == "scripts") {
            answer = scripts();
        } else if (op == "opened") {
            answer = opened();
        } else if (op == "dialogs") {
            answer = answer_dialogs(request);
        } else if (op == "shown") {
            answer = shown();
        } else if (op == "wait") {
            auto ms = request.find("ms");
            // Negative and fractional numbers such as -5 or 1.5 are refused; 0 is accepted.
            if (ms == request.end() || !ms->is_number_unsigned()) throw BadRequest("\"ms\" must be a whole number");
            // An application that exits by itself (an update's installer started) ends the wait.
            driver_.pump_until(
                [this] {
                    // Runs each time the condition is checked, so scripts evaluated during the
                    // wait are moved to unread_scripts_ for a later "scripts" request.
                    collect_scripts();
                    return driver_.exited();
                },
                std::chrono::milliseconds(ms->get<std::uint64_t>()));
            // The answer is the same whether the time ran out or the application exited.
            answer = R"({"ok":true})";
        } else if (op == "quit") {
            answer = quit();
        } else {
            throw BadRequest("unknown op \"" + op + "\"");
        }
    } catch (const BadRequest& e) {
        return Json{{"error", e.what()}}.dump();
    } catch (const nlohmann::json::exception& e) {
        // dump() throws when a string is not valid UTF-8, so text from the application can end up
        // here even though the request itself was well formed.
        return Json{{"error", std::string("cannot write the answer: ") + e.what()}}.dump();
    }
    // Whatever the operation posted to the main thread runs before the next request.
    if (!driver_.exited()) driver_.pump();
    return answer;
}

// Builds the caller and payload from the request, then either waits for the reply or parks the
// call for await_answer().
std::string DriveSession::invoke(const Json& request) {
    headless::CallerSpec caller;
    caller.label = text_field(request, "label");
    if (auto url = request.find("url"); url != request.end()) {
        // Three cases are kept apart: no "url" leaves the caller's default, null marks the address
        // as unreadable, and a string sets it.
        if (url->is_null()) {
            caller.url_unreadable = true;
        } else if (url->is_string()) {
            caller.url = url->get<std::string>();
        } else {
            throw BadRequest("\"url\" must be a string or null");
        }
    }
    if (auto sole = request.find("sole"); sole != request.end()) {
        if (!sole->is_boolean()) throw BadRequest("\"sole\" must be a boolean");
        caller.sole_webview = sole->get<bool>();
    }
    Payload payload = std::string("{}");
    // "bytes" wins over "args" when both are present; with neither, the payload is an empty JSON
    // object. "args" may be any JSON value and is sent as its text.
    if (auto bytes = request.find("bytes"); bytes != request.end()) {
        if (!bytes->is_string()) throw BadRequest("\"bytes\" must be a base64 string");
        payload = decode_base64(bytes->get<std::string>());
    } else if (auto args = request.find("args"); args != request.end()) {
        payload = args->dump();
    }
    auto timeout = std::chrono::milliseconds(30'000);
    // A "timeoutMs" that is not a whole number is ignored here and the 30 seconds stand, whereas
    // await_window() rejects it.
    if (auto t = request.find("timeoutMs"); t != request.end() && t->is_number_unsigned())
        timeout = std::chrono::milliseconds(t->get<std::uint64_t>());

    // A page calls from a window; make a plain record of it when there is none.
    if (!driver_.window(caller.label) && caller.url) {
        WindowSpec spec;
        spec.label = caller.label;
        spec.url = *caller.url;
        // If the window cannot be created, the request fails with that error and the command is
        // not invoked.
        if (auto made = app_.create_window(std::move(spec)); !made) throw BadRequest(made.error());
    }
    // Only the JSON value false defers the call; 0, null or a missing "wait" takes the waiting
    // path below.
    if (auto wait = request.find("wait"); wait != request.end() && *wait == false) {
        const std::uint64_t id = next_pending_++;
        pending_.emplace(id, driver_.invoke(caller, text_field(request, "command"), std::move(payload)));
        return Json{{"pending", id}}.dump();
    }
    // A call that times out here is not put into pending_, so its reply cannot be asked for later
    // with "answer".
    return reply_json(driver_.call(caller, text_field(request, "command"), std::move(payload), timeout));
}

// Waits for a call that invoke() parked. A timeout answers {"answered":false} and keeps the id, so
// the same request can be repeated; once a reply has arrived the id is gone and asking again is an
// error.
std::string DriveSession::await_answer(const Json& request) {
    auto id = request.find("id");
    if (id == request.end() || !id->is_number_unsigned()) throw BadRequest("\"id\" must be a whole number");
    auto call = pending_.find(id->get<std::uint64_t>());
    if (call == pending_.end()) throw BadRequest("no call is waiting under this id");
    auto timeout = std::chrono::milliseconds(30'000);
    if (auto t = request.find("timeoutMs"); t != request.end() && t->is_number_unsigned())
        timeout = std::chrono::milliseconds(t->get<std::uint64_t>());
    const headless::PendingCall pending = call->second;
    const auto reply = driver_.await(pending, timeout);
    if (reply) pending_.erase(call);
    return reply_json(reply);
}

std::string DriveSession::windows() const {
    Json list = Json::array();
    for (const auto& label : driver_.window_labels()) {
        auto w = driver_.window(label);
        // A label whose window can no longer be looked up is left out of the list.
        if (!w) continue;
        list.push_back(window_json(*w));
    }
    return Json{{"windows", std::move(list)}}.dump();
}

// Pumps the application until the window matches or the time runs out, 10 seconds unless the
// request says otherwise.
std::string DriveSession::await_window(const Json& request) {
    const std::string& label = text_field(request, "label");
    bool present = true;
    if (auto p = request.find("present"); p != request.end()) {
        if (!p->is_boolean()) throw BadRequest("\"present\" must be a boolean");
        present = p->get<bool>();
    }
    std::optional<std::string> title, url_prefix;
    if (request.contains("title")) title = text_field(request, "title");
    if (request.contains("urlPrefix")) url_prefix = text_field(request, "urlPrefix");
    auto timeout = std::chrono::milliseconds(10'000);
    if (auto t = request.find("timeoutMs"); t != request.end()) {
        if (!t->is_number_unsigned()) throw BadRequest("\"timeoutMs\" must be a whole number");
        timeout = std::chrono::milliseconds(t->get<std::uint64_t>());
    }
    // With "present" false the condition is simply that the window is gone, and title and URL are
    // not looked at. Otherwise both are compared as prefixes: "Rep" matches the title "Report",
    // and an empty string matches anything.
    auto holds = [&] {
        auto w = driver_.window(label);
        if (!present) return !w.has_value();
        return w && (!title || w->title.starts_with(*title)) && (!url_prefix || w->url.starts_with(*url_prefix));
    };
    const bool ok = driver_.pump_until(holds, timeout);
    // Looked up again after the wait, so on a timeout the answer shows the state the window was
    // left in, or null if there is none.
    auto w = driver_.window(label);
    return Json{{"ok", ok}, {"window", w ? window_json(*w) : Json(nullptr)}}.dump();
}

std::string DriveSession::download(const Json& request) {
    const bool allowed = driver_.request_download(text_field(request, "label"), text_field(request, "url"),
                                                  text_field(request, "destination"));
    return Json{{"allowed", allowed}}.dump();
}

std::string DriveSession::menu() const {
    // The application's own submenu follows the framework's default ones.
    const Menu menu = app_.menu();
    // The number of default submenus is also the index of the first one after them: with 3
    // defaults, submenu 3 is reported. Submenus beyond that one are not, and a menu with defaults
    // alone gives a null title.
    const std::size_t defaults = default_app_menu(app_.config()).submenus.size();
    if (menu.submenus.size() <= defaults) return R"({"title":null,"items":[]})";
    const Submenu& workspace = menu.submenus[defaults];
    Json items = Json::array();
    for (const auto& entry : workspace.entries) {
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            items.push_back(Json{{"id", item->id}, {"label", item->label}, {"enabled", item->enabled}});
        } else if (std::holds_alternative<MenuSeparator>(entry)) {
            items.push_back(Json{{"separator", true}});
        }
    }
    return Json{{"title", workspace.title}, {"items", std::move(items)}}.dump();
}

std::string DriveSession::fetch(const Json& request) const {
    // Without an "origin" field the request is made as if from the application's own origin.
    std::string origin(kAppOrigin);
    if (request.contains("origin")) origin = text_field(request, "origin");
    const AppResponse response = driver_.fetch_app(text_field(request, "url"), origin);
    Json headers = Json::object();
    for (const auto& [name, value] : response.headers) {
        // A JSON object holds one value per name, so repeated headers are joined: two Vary
        // headers, Accept and Origin, become "Accept, Origin". Names are compared exactly, so a
        // different letter case makes a separate entry.
        if (headers.contains(name)) {
            headers[name] = headers[name].get<std::string>() + ", " + value;
        } else {
            headers[name] = value;
        }
    }
    // The body goes out as its length and hash, which works for binary content that a JSON string
    // could not hold.
    return Json{{"status", response.status},
                {"headers", std::move(headers)},
                {"bodyLength", response.body.size()},
                {"bodySha256", sha256_hex(response.body)}}
        .dump();
}

// Returns the events added since the last such request: with events_seen_ at 2 and 5 events in
// all, those at indexes 2, 3 and 4 are written.
std::string DriveSession::events() {
    const auto all = driver_.events();
    std::string out = R"({"events":[)";
    for (std::size_t i = events_seen_; i < all.size(); ++i) {
        if (i > events_seen_) out += ',';
        // The payload is JSON text already; it goes out as it was emitted.
        out += R"({"event":)" + Json(all[i].event).dump() + R"(,"target":)" + optional_text(all[i].target).dump() +
               R"(,"payload":)" + all[i].payload + "}";
    }
    // Moved forward only after the loop, so if writing an event name or target throws, the same
    // events are offered again next time.
    events_seen_ = all.size();
    return out + "]}";
}

// Moves newly evaluated scripts into unread_scripts_, by label. scripts_seen_ counts those already
// taken from the current window of a label: if it is 3 and the window has 5, the last two are
// appended and the count becomes 5.
void DriveSession::collect_scripts() {
    // A window that closed since the last look (at the application's exit,
    // say) first: what it was given before then is read too.
    for (auto& closed : driver_.take_closed_window_scripts()) {
        std::size_t& seen = scripts_seen_[closed.label];
        // A count larger than the list cannot belong to this window, so reading starts from its
        // first script.
        if (seen > closed.evaluated.size()) seen = 0;
        auto& unread = unread_scripts_[closed.label];
        unread.insert(unread.end(), closed.evaluated.begin() + static_cast<std::ptrdiff_t>(seen),
                      closed.evaluated.end());
        seen = 0;  // a window of that label from now on is a new one
    }
    for (const auto& label : driver_.window_labels()) {
        auto w = driver_.window(label);
        if (!w) continue;
        std::size_t& seen = scripts_seen_[label];
        if (seen > w->evaluated.size()) seen = 0;  // a new window of the same label
        auto& unread = unread_scripts_[label];
        unread.insert(unread.end(), w->evaluated.begin() + static_cast<std::ptrdiff_t>(seen), w->evaluated.end());
        seen = w->evaluated.size();
    }
}

std::string DriveSession::scripts() {
    collect_scripts();
    Json by_label = Json::object();
    for (auto& [label, unread] : unread_scripts_) {
        // Labels with nothing new are left out, though their entries stay in the map.
        if (unread.empty()) continue;
        by_label[label] = std::move(unread);
        // A moved-from vector has unspecified contents; clearing it makes sure these scripts are
        // not reported twice.
        unread.clear();
    }
    return Json{{"scripts", std::move(by_label)}}.dump();
}

// Reports the opener calls made since the last such request, using opened_seen_ as events() uses
// its own count.
std::string DriveSession::opened() {
    const auto all = driver_.opener_calls();
    Json list = Json::array();
    for (std::size_t i = opened_seen_; i < all.size(); ++i)
        list.push_back(Json{{"kind", all[i].kind == headless::OpenerCall::Kind::open ? "open" : "reveal"},
                            {"target", all[i].target}});
    opened_seen_ = all.size();
    return Json{{"opened", std::move(list)}}.dump();
}

std::string DriveSession::answer_dialogs(const Json& request) {
    auto answers = request.find("answers");
    if (answers == request.end() || !answers->is_array()) throw BadRequest("\"answers\" must be a list");
    // The whole list is parsed before anything is queued, so one malformed entry fails the request
    // without leaving part of the answers behind.
    std::vector<DialogAnswer> parsed;
    for (const auto& a : *answers) {
        if (!a.is_object()) throw BadRequest("each answer is an object {\"confirmed\", \"path\"}");
        DialogAnswer answer;
        // A missing field or one of the wrong type is not an error; the answer keeps its default
        // there.
        if (auto c = a.find("confirmed"); c != a.end() && c->is_boolean()) answer.confirmed = c->get<bool>();
        if (auto p = a.find("path"); p != a.end() && p->is_string()) answer.path = p->get<std::string>();
        parsed.push_back(std::move(answer));
    }
    for (auto& answer : parsed) driver_.answer_dialog(std::move(answer));
    return Json{{"ok", true}, {"queued", parsed.size()}}.dump();
}

// Keeps no reading position, unlike events() and opened(): each request lists what the driver
// holds from the start.
std::string DriveSession::shown() const {
    Json list = Json::array();
    for (const auto& d : driver_.dialogs_shown()) list.push_back(dialog_json(d));
    return Json{{"dialogs", std::move(list)}}.dump();
}

// Also accepted after the application has exited by itself; exit(0) is then skipped and the answer
// carries the exit code the driver already has.
std::string DriveSession::quit() {
    quit_ = true;
    if (!driver_.exited()) app_.exit(0);
    // Pumped here because the exit code is read next, before handle() gets to its own pump, which
    // it skips once the application has exited.
    driver_.pump();
    const auto code = driver_.exit_code();
    return Json{{"exitCode", code ? Json(*code) : Json(nullptr)}}.dump();
}

}  // namespace qm::tools
