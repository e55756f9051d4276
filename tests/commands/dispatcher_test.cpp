// The dispatcher: name matching, the order calling window -> arguments ->
// guard -> body, the reply encoding, and that every matched call is answered
// exactly once, on the real dispatcher with a headless application.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "framework/harness.h"
#include "reply_print.h"
#include "records/place_records.h"
#include "shell/caller_check.h"

namespace qm::commands {
namespace {

using framework::App;
using framework::Invocation;
using framework::headless::CallerSpec;
using framework::headless::Reply;
using framework::testing::Harness;

const std::string shell_page = "app://localhost/shell/index.html";
// Passes check_shell_caller by label and address, so a refusal sent to this caller comes from
// another step.
const CallerSpec prefs{.label = "prefs", .url = shell_page};
// Fails check_shell_caller on both label and address. It shows whether a step comes before the
// guard: if its reply names an argument, the arguments were read first.
const CallerSpec main_window{.label = "main", .url = "app://localhost/starting.html"};

// Takes text that is already JSON, while refused() takes a plain sentence and encodes it. A text
// result therefore needs its own quotes, as in ok(R"("first")").
Reply ok(std::string json) { return {true, std::move(json)}; }
Reply refused(std::string_view text) { return {false, framework::json_string(text)}; }
// The text a rejected call carries.
std::string refusal_text(const Reply& reply) { return nlohmann::json::parse(reply.json).get<std::string>(); }

// What the test bodies saw, for the checks.
struct Seen {
    // Guards the fields below: bodies write them from the main thread or from workers while the
    // test thread reads.
    std::mutex m;
    int calls = 0;
    // The arguments of the latest call only; each run of record_args replaces them.
    std::vector<ArgValue> args;
    // Not cleared by SetUp, so it means something only after a body has run in the same test.
    bool on_main_thread = false;
};
// At namespace scope because the rows name free functions, which have no fixture to reach. It
// outlives each test, hence the clearing in SetUp.
Seen seen;

// The body behind most rows. It notes the call and answers null, so a reply of ok("null") along
// with a higher count proves that the body ran.
Outcome record_args(const CommandCall& call) {
    std::lock_guard lock(seen.m);
    ++seen.calls;
    seen.args = call.args;
    seen.on_main_thread = call.app.is_main_thread();
    return null_reply();
}

// For synchronous and in-turn rows the exception's text becomes the whole refusal, with nothing
// around it.
Outcome throw_runtime_error(const CommandCall&) { throw std::runtime_error("坏了"); }

// Runs the synchronous recorder on the task's call, so both kinds of command leave the same traces
// in seen.
void async_record(CommandTask task) { task.answer(record_args(task.call())); }
// The task is destroyed as the exception leaves, without an answer from the body; the page is then
// told of a panic with the message "boom".
void async_throw(CommandTask) { throw std::runtime_error("boom"); }
// The answer 1 has gone out before the throw, so the failure that follows must not produce a
// second one.
void async_answer_then_throw(CommandTask task) {
    task.answer(JsonText{"1"});
    throw std::runtime_error("too late");
}
// The task is taken by value and dies on return. Its destruction without an answer is what leads
// to "was not answered".
void async_never_answers(CommandTask) {}

// The bodies that run off the main thread: the order they ran in, and a first
// one that waits until the test lets it go.
struct Turns {
    // Guards the fields below. The waiting body gives it up inside wait_for, which lets the test
    // look at them in the meantime.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    int running = 0;
    // The highest value running has reached. It stays 1 only if no body entered while another was
    // still waiting.
    int most_at_once = 0;
    // Set by the test to release the body named "first"; the other bodies do not look at it.
    bool first_may_end = false;
    bool any_on_main_thread = false;
};
// SetUp does not clear this. The test that uses it expects order to be empty at its start, so
// another test that lets local_server_backup run would disturb it.
Turns turns;

// Records its entry, waits if it is "first", then answers with its own name, so each reply can be
// matched to its call. The wait releases the mutex, so a second body started too early could get
// in and would raise most_at_once to 2.
Outcome in_turn_body(const CommandCall& call) {
    std::unique_lock lock(turns.m);
    const std::string& name = call.arg<std::string>(0);
    turns.order.push_back(name);
    // Counts itself before taking the maximum, so a body running alone gives 1.
    turns.most_at_once = std::max(turns.most_at_once, ++turns.running);
    turns.any_on_main_thread = turns.any_on_main_thread || call.app.is_main_thread();
    // The limit of 20 seconds keeps a failed test from holding the worker forever. The predicate
    // also covers the case where the flag is set before the wait begins.
    if (name == "first") turns.cv.wait_for(lock, std::chrono::seconds(20), [] { return turns.first_may_end; });
    --turns.running;
    return JsonText{framework::json_string(name)};
}

// Real names with the argument lists their commands declare, and test bodies.
const CommandRow test_rows[] = {
    sync_command("local_server_stop", shell::check_shell_caller, record_args,
                 {{"forget", ArgType::boolean}, {"minutes", ArgType::optional_u64}}),
    sync_command("hide_window", shell::check_shell_caller, record_args, {{"name", ArgType::text}}),
    sync_command("server_choose", shell::check_shell_caller, record_args,
                 {{"server", ArgType::text}, {"page", ArgType::optional_text}}),
    sync_command("tailscale_open", shell::check_shell_caller, record_args, {{"page", ArgType::optional_text}}),
    sync_command("notify", shell::check_shell_caller, record_args),
    sync_command("quit_app", shell::check_shell_caller, throw_runtime_error),
    async_command("local_server_reach", shell::check_shell_caller, async_record, {{"on", ArgType::boolean}}),
    async_command("local_server_install", shell::check_shell_caller, async_record,
                  {{"choice", ArgType::local_choice}}),
    async_command("tailscale_status", shell::check_shell_caller, async_throw),
    async_command("discover", shell::check_shell_caller, async_answer_then_throw),
    async_command("local_server_restore", shell::check_shell_caller, async_never_answers, {{"file", ArgType::text}}),
    in_turn_command("local_server_backup", shell::check_shell_caller, in_turn_body, {{"name", ArgType::text}}),
    in_turn_command("local_server_erase", shell::check_shell_caller, throw_runtime_error),
    blocking_command("local_server_status", shell::check_shell_caller, record_args),
};
// Built on first use, so a row the table rejects would throw while a test runs and not before
// main.
const CommandTable& test_table() {
    static const CommandTable table(test_rows);
    return table;
}

// Each test gets its own application with the test table as its command handler. A call goes
// through the driver to dispatch(), then to a body above, which leaves its traces in seen; the
// test then compares the reply and those traces.
struct DispatchTest : ::testing::Test {
    Harness h;
    void SetUp() override {
        {
            std::lock_guard lock(seen.m);
            seen.calls = 0;
            seen.args.clear();
        }
        // The handler passes on the result of dispatch(). False means the name is not in the
        // table, and the framework then answers the page itself. The handler is set on the
        // builder, so it has to be in place before start().
        h.builder.on_command([](const App& app, Invocation& call) { return dispatch(test_table(), app, call); });
        h.start();
    }
    // Waits for the reply. A call without one fails here and yields an empty Reply, so the test
    // goes on to its next check instead of reading a missing value.
    Reply call(const CallerSpec& caller, std::string command, framework::Payload payload = std::string("{}")) {
        auto reply = h.driver.call(caller, std::move(command), std::move(payload));
        EXPECT_TRUE(reply.has_value()) << "not answered";
        return reply.value_or(Reply{});
    }
    // Takes seen.m itself, and std::mutex is not recursive: a test that already holds the lock has
    // to read seen.calls directly.
    int calls() {
        std::lock_guard lock(seen.m);
        return seen.calls;
    }
};

TEST_F(DispatchTest, ArgumentsAreReadInOrderBeforeTheGuard) {
    // For a present but unfit value only the beginning is fixed here; what follows is the reader's
    // own detail about the value.
    const std::string stop_prefix = "invalid args `minutes` for command `local_server_stop`: ";
    struct Case {
        const char* what;
        CallerSpec caller;
        std::string command;
        std::string args;
        std::optional<Reply> refusal;  // none: the body runs
        std::string refusal_prefix = {};    // when only the detail's beginning is fixed
    };
    // The rows fix the order of the steps. From the main window, {"minutes":3} is answered about
    // the missing `forget`, while {"forget":true} gets as far as the guard's sentence. With both
    // keys bad, `forget` is named, as it is declared first. Keys that are not declared are
    // ignored.
    const Case cases[] = {
        {"nothing sent, from any window", main_window, "local_server_stop", "{}",
         refused("invalid args `forget` for command `local_server_stop`: command local_server_stop missing required "
                 "key forget")},
        {"arguments as a list: every required key is missing", prefs, "local_server_stop", "[true, 30]",
         refused("invalid args `forget` for command `local_server_stop`: command local_server_stop missing required "
                 "key forget")},
        {"a string, not an object", prefs, "local_server_stop", R"("forget")",
         refused("invalid args `forget` for command `local_server_stop`: command local_server_stop missing required "
                 "key forget")},
        {"minutes null is no time", prefs, "local_server_stop", R"({"forget":false,"minutes":null})", std::nullopt},
        {"minutes absent", prefs, "local_server_stop", R"({"forget":true})", std::nullopt},
        {"minutes negative", prefs, "local_server_stop", R"({"forget":false,"minutes":-5})", std::nullopt,
         stop_prefix},
        {"minutes with a fraction", prefs, "local_server_stop", R"({"forget":false,"minutes":1.5})", std::nullopt,
         stop_prefix},
        {"minutes as text", prefs, "local_server_stop", R"({"forget":false,"minutes":"30"})", std::nullopt,
         stop_prefix},
        {"forget as text, minutes bad too: the first key wins", prefs, "local_server_stop",
         R"({"forget":"yes","minutes":-1})", std::nullopt,
         "invalid args `forget` for command `local_server_stop`: invalid type: string \"yes\""},
        {"valid arguments from the main window: the guard refuses", main_window, "local_server_stop",
         R"({"forget":true})", refused("这个窗口不能使用宿主命令")},
        {"bad arguments from the main window: the argument error comes first", main_window, "local_server_stop",
         R"({"minutes":3})",
         refused("invalid args `forget` for command `local_server_stop`: command local_server_stop missing required "
                 "key forget")},
        {"required text as null is a type mismatch", prefs, "hide_window", R"({"name":null})",
         refused("invalid args `name` for command `hide_window`: invalid type: null, expected a string")},
        {"an empty text is accepted", prefs, "hide_window", R"({"name":""})", std::nullopt},
        {"undeclared keys, window and app among them, change nothing", prefs, "hide_window",
         R"({"window":"main","app":1,"name":"prefs","extra":[1]})", std::nullopt},
        {"optional text given as a number", prefs, "server_choose", R"({"server":"https://a.example","page":5})",
         refused("invalid args `page` for command `server_choose`: invalid type: integer `5`, expected a string")},
        {"text that is not JSON refuses the first key", prefs, "hide_window", "{nope", std::nullopt,
         "invalid args `name` for command `hide_window`: "},
        {"text that is not JSON does not matter to a command without keys", prefs, "notify", "{nope", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The count grows over the whole loop, since SetUp runs once per test, so each row
        // compares with the value just before its call.
        const int before = calls();
        const Reply reply = call(c.caller, c.command, c.args);
        // An exact refusal is tried first, then a prefix; a row with neither expects the body to
        // run once and answer null.
        if (c.refusal) {
            EXPECT_EQ(reply, *c.refusal);
            EXPECT_EQ(calls(), before) << "the body must not run";
        } else if (!c.refusal_prefix.empty()) {
            EXPECT_FALSE(reply.ok);
            EXPECT_TRUE(refusal_text(reply).starts_with(c.refusal_prefix)) << reply.json;
            EXPECT_EQ(calls(), before) << "the body must not run";
        } else {
            EXPECT_EQ(reply, ok("null"));
            EXPECT_EQ(calls(), before + 1);
        }
    }
}

TEST_F(DispatchTest, TheBodyGetsTheValuesInDeclarationOrder) {
    // The keys are sent in the opposite order to their declaration. The body still gets forget at
    // index 0 and minutes at index 1, which is what lets a body read its arguments by position.
    ASSERT_EQ(call(prefs, "local_server_stop", std::string(R"({"minutes":30,"forget":false})")), ok("null"));
    std::lock_guard lock(seen.m);
    ASSERT_EQ(seen.args.size(), 2u);
    EXPECT_EQ(std::get<bool>(seen.args[0]), false);
    EXPECT_EQ(std::get<std::optional<std::uint64_t>>(seen.args[1]), 30u);
    EXPECT_TRUE(seen.on_main_thread) << "synchronous bodies run on the main thread";
}

// Over JSON an absent optional key reads as no value, but a bytes payload is refused for it as
// well. notify declares no keys, so nothing asks for a value and the call succeeds.
TEST_F(DispatchTest, ABytesPayloadRefusesEveryDeclaredKeyButNotACommandWithout) {
    const std::vector<std::uint8_t> bytes{0x7b, 0x7d};
    EXPECT_EQ(call(prefs, "hide_window", bytes),
              refused("invalid args `name` for command `hide_window`: command hide_window expected a value for key "
                      "name but the IPC call used a bytes payload"));
    EXPECT_EQ(call(prefs, "tailscale_open", bytes),
              refused("invalid args `page` for command `tailscale_open`: command tailscale_open expected a value for "
                      "key page but the IPC call used a bytes payload"))
        << "an optional key is refused the same way";
    EXPECT_EQ(call(prefs, "notify", bytes), ok("null"));
}

TEST_F(DispatchTest, AWebViewThatIsNotItsWindowsOnlyOneIsRefusedFirst) {
    // The same label and address as prefs, so sole_webview is all that can cause the refusal.
    const CallerSpec nested{.label = "prefs", .url = shell_page, .sole_webview = false};
    // Even missing arguments and a foreign window come after this.
    for (const auto& caller : {nested, CallerSpec{.label = "main", .url = "https://x.example/", .sole_webview = false}}) {
        // The call carries "{}", which lacks `forget`, so an argument error would show here if the
        // arguments were read before this test. The next line repeats it for an asynchronous
        // command.
        EXPECT_EQ(call(caller, "local_server_stop"), refused("current webview is not a WebviewWindow"));
        EXPECT_EQ(call(caller, "local_server_reach"), refused("current webview is not a WebviewWindow"));
    }
    EXPECT_EQ(calls(), 0);
}

TEST_F(DispatchTest, NamesMatchOnlyExactly) {
    // Names that differ by case, a space, a line break or one byte more or less. The one with a
    // NUL is built with its length of 7, since a plain literal would end at the NUL.
    const std::string names[] = {
        "Local_server_stop", "LOCAL_SERVER_STOP", "local_server_stop ", " local_server_stop", "local_server_stop\n",
        "local_server_sto",  "local_server_stopp", "notify_",  // 7 bytes: no command has that length
        "notif",             "",                  std::string("notify\0", 7), "local-server-stop",
        std::string(28, 'a'),
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The arguments are valid for local_server_stop and the caller is allowed, so only the
        // name can lead to a refusal. The sentence repeats the name as sent, which also shows that
        // it was not trimmed.
        EXPECT_EQ(call(prefs, name, std::string(R"({"forget":true})")), refused("Command " + name + " not found"));
    }
    EXPECT_EQ(calls(), 0);
}

TEST_F(DispatchTest, AsynchronousCommandsRunTheSameStepsOnAWorker) {
    // A bad argument from a window the guard would refuse: the argument error wins, as for
    // synchronous commands. With the argument mended, the next call reaches the guard.
    EXPECT_EQ(refusal_text(call(main_window, "local_server_reach", std::string(R"({"on":"yes"})"))),
              "invalid args `on` for command `local_server_reach`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(call(main_window, "local_server_reach", std::string(R"({"on":true})")),
              refused("这个窗口不能使用宿主命令"));
    EXPECT_EQ(call(CallerSpec{.label = "welcome", .url_unreadable = true}, "local_server_reach",
                   std::string(R"({"on":true})")),
              refused("无法核对窗口"));
    // Three calls refused at different steps, and no body started for any of them.
    EXPECT_EQ(calls(), 0);

    EXPECT_EQ(call(prefs, "local_server_reach", std::string(R"({"on":true})")), ok("null"));
    // A record argument, with a key the record does not declare.
    EXPECT_EQ(call(prefs, "local_server_install", std::string(R"({"choice":{"reach":true,"usage":"x"}})")),
              ok("null"));
    // Taken after both replies are in. From here the counter is read as seen.calls, because
    // calls() would lock the same mutex again.
    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_FALSE(seen.on_main_thread) << "asynchronous bodies run on the runtime's workers";
    // These are the arguments of the second call, one record. Its undeclared key "usage" did not
    // stop the record from being read.
    ASSERT_EQ(seen.args.size(), 1u);
    EXPECT_TRUE(std::get<records::LocalChoice>(seen.args[0]).reach);
}

// Three ways to fail: a synchronous throw gives its bare text, a throw in a task is wrapped in the
// runtime's panic sentence, and a dropped task gets a sentence that names its command.
TEST_F(DispatchTest, FailuresOfTheBodyAreAnsweredToo) {
    EXPECT_EQ(call(prefs, "quit_app"), refused("坏了"));
    const Reply thrown = call(prefs, "tailscale_status");
    EXPECT_FALSE(thrown.ok);
    // What stands between "task " and the ending is not fixed, so the two ends are checked
    // separately.
    EXPECT_TRUE(refusal_text(thrown).starts_with("task ")) << thrown.json;
    EXPECT_TRUE(refusal_text(thrown).ends_with(R"( panicked with message "boom")")) << thrown.json;
    // A task that drops its call unanswered still answers the page.
    EXPECT_EQ(call(prefs, "local_server_restore", std::string(R"({"file":"/x"})")),
              refused("command local_server_restore was not answered"));
}

// Bodies that wait on a child or the network run on the blocking pool and
// answer from there, after the same checks; the verbs on the home run there one
// at a time in the order they were called, while other calls go on.
TEST_F(DispatchTest, BodiesThatWaitRunOffTheMainThreadTheVerbsInTurn) {
    // These first refusals happen before the body, so nothing enters turns.order; the check for
    // exactly {"first"} further down relies on that.
    EXPECT_EQ(call(main_window, "local_server_backup", std::string(R"({"name":"x"})")),
              refused("这个窗口不能使用宿主命令"));
    EXPECT_EQ(refusal_text(call(prefs, "local_server_backup", std::string("{}"))),
              "invalid args `name` for command `local_server_backup`: command local_server_backup missing required key "
              "name");
    // The in-turn body throws and is answered with its text. The verbs queued below still run, so
    // a throw does not stop the ones that follow.
    EXPECT_EQ(call(prefs, "local_server_erase"), refused("坏了"));

    // invoke() returns without waiting for the answer, so all three verbs are under way before the
    // first one is allowed to end.
    std::vector<framework::headless::PendingCall> verbs;
    for (const char* name : {"first", "second", "third"})
        verbs.push_back(h.driver.invoke(prefs, "local_server_backup", nlohmann::json{{"name", name}}.dump()));
    // Once the first verb runs (a worker may take a moment to pick it up)...
    ASSERT_TRUE(h.driver.pump_until([&] {
        // The worker writes order, so the predicate locks each time it looks. It can get the lock
        // while "first" waits, because the wait has released it.
        std::lock_guard lock(turns.m);
        return !turns.order.empty();
    })) << "no verb began";
    // ...and while it waits, a status call is answered, from off the main thread.
    EXPECT_EQ(call(prefs, "local_server_status"), ok("null"));
    {
        std::lock_guard lock(seen.m);
        EXPECT_FALSE(seen.on_main_thread) << "the status ran on the main thread";
    }
    {
        std::lock_guard lock(turns.m);
        // The status call has been answered by now, so the other two verbs had time to start;
        // order still holds only "first".
        EXPECT_EQ(turns.order, (std::vector<std::string>{"first"})) << "a verb overtook the one before it";
        // Changed under the mutex, so the waiting body cannot test the flag, miss the change and
        // then go to sleep past the notification.
        turns.first_may_end = true;
    }
    turns.cv.notify_all();
    ASSERT_TRUE(h.driver.pump_until([&] {
        return std::all_of(verbs.begin(), verbs.end(), [](const auto& v) { return v.answered(); });
    }));
    // Each reply carries the name its own call sent, so an answer delivered to the wrong call
    // would show.
    EXPECT_EQ(verbs[0].reply(), ok(R"("first")"));
    EXPECT_EQ(verbs[1].reply(), ok(R"("second")"));
    EXPECT_EQ(verbs[2].reply(), ok(R"("third")"));
    std::lock_guard lock(turns.m);
    EXPECT_EQ(turns.order, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(turns.most_at_once, 1) << "two verbs ran at once";
    EXPECT_FALSE(turns.any_on_main_thread) << "a verb ran on the main thread";
}

// Calls the dispatcher directly with a sink that counts answers.
struct Counted {
    // Raised from whichever thread answers and polled by the test without the mutex, hence atomic.
    std::atomic<int> answers{0};
    std::mutex m;
    // The pairs of success flag and JSON text in order of arrival, so front() is the first answer.
    std::vector<std::pair<bool, std::string>> got;
};

// Goes round the driver, which hands back a single reply and so could not show a second one. The
// sink shares ownership of the counter, because an answer may come from a worker after this
// function has returned.
bool dispatch_counted(const App& app, std::string command, std::string args, const std::shared_ptr<Counted>& counted) {
    Invocation call;
    call.command = std::move(command);
    call.caller = framework::Caller{"prefs", net::Url::parse(shell_page).value(), true};
    call.payload = std::move(args);
    // The command has to be set before this line: the responder takes its name from it and uses it
    // in the "was not answered" sentence.
    call.responder = framework::Responder(call.command, [counted](bool ok, std::string json) {
        ++counted->answers;
        std::lock_guard lock(counted->m);
        counted->got.emplace_back(ok, std::move(json));
    });
    // On a match dispatch() sees to the answer. When it declines, the responder is still in the
    // local call and dies on return, which is when it answers by itself.
    return dispatch(test_table(), app, call);
}

TEST_F(DispatchTest, EveryMatchedCallIsAnsweredExactlyOnce) {
    struct Case {
        const char* command;
        const char* args;
    };
    // The order matters: all[i] belongs to cases[i], and the check on index 3 further down means
    // discover.
    const Case cases[] = {
        {"quit_app", "{}"},                          // the body throws
        {"hide_window", "{}"},                       // an argument error
        {"notify", "{}"},                            // success
        {"discover", "{}"},                          // answers, then throws
        {"tailscale_status", "{}"},                  // the task throws
        {"local_server_restore", R"({"file":"a"})"}, // never answers
        {"local_server_erase", "{}"},                // the body throws off the main thread
        {"local_server_status", "{}"},               // success off the main thread
    };
    std::vector<std::shared_ptr<Counted>> all;
    for (const auto& c : cases) {
        auto counted = std::make_shared<Counted>();
        EXPECT_TRUE(dispatch_counted(*h.app, c.command, c.args, counted)) << c.command;
        all.push_back(counted);
    }
    auto unknown = std::make_shared<Counted>();
    EXPECT_FALSE(dispatch_counted(*h.app, "nope_nope", "{}", unknown)) << "an unknown name is declined";

    // Waits for at least one answer each and not exactly one, so that a surplus answer is left for
    // the exact check below and does not turn into a timeout.
    EXPECT_TRUE(h.driver.pump_until([&] {
        return std::all_of(all.begin(), all.end(), [](const auto& c) { return c->answers.load() >= 1; });
    }));
    // Late second answers would arrive from the workers; let them run.
    h.app->runtime().spawn([] {}).join();
    h.driver.pump();
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->answers.load(), 1) << cases[i].command;
    // discover answers 1 and then throws; the value that went out first is the one that counts.
    EXPECT_EQ(all[3]->got.front(), (std::pair<bool, std::string>{true, "1"})) << "the first answer stands";
    // A declined call is left for the framework to answer.
    EXPECT_EQ(unknown->answers.load(), 1);
    // The count is 1 although no body ran: the responder produced this sentence itself when it was
    // dropped.
    EXPECT_EQ(unknown->got.front().second, R"("command nope_nope was not answered")");
}

// ---- blocking work of an asynchronous command ----

std::atomic<bool> busy{false};
// Starts as true, the failing value, so the check for false passes only if the wrapped responder
// really ran.
std::atomic<bool> busy_when_answered{true};

// Sets busy before handing the work over; the last argument clears it when the work ends. The
// second argument is the text for a throw and is not used here, since the work succeeds.
void blocking_succeeds(CommandTask task) {
    busy = true;
    task.answer_from_blocking([] { return Outcome(JsonText{R"({"url":"https://x"})"}); }, "本机恢复未完成",
                              [] { busy = false; });
}
// With a fixed failure text the page gets that sentence, and the exception's own "lost" does not
// reach it.
void blocking_throws_fixed(CommandTask task) {
    task.answer_from_blocking([]() -> Outcome { throw std::runtime_error("lost"); }, "本机恢复未完成，请检查当前服务状态");
}
// With nullopt in place of a failure text the page gets the runtime's panic sentence. The quotes
// in the message are there to show how they are escaped.
void blocking_throws_runtime_text(CommandTask task) {
    busy = true;
    task.answer_from_blocking([]() -> Outcome { throw std::runtime_error("lost \"it\""); }, std::nullopt,
                              [] { busy = false; });
}
// The work returns an error instead of throwing, so its own sentence is the answer and no failure
// text comes into play.
void blocking_refuses(CommandTask task) {
    task.answer_from_blocking([] { return Outcome(std::unexpected(std::string("正在设置"))); });
}

const CommandRow blocking_rows[] = {
    async_command("local_server_reach", shell::check_shell_caller, blocking_succeeds),
    async_command("local_server_restore", shell::check_shell_caller, blocking_throws_fixed),
    async_command("local_server_install", shell::check_shell_caller, blocking_throws_runtime_text),
    async_command("tailscale_status", shell::check_shell_caller, blocking_refuses),
};

TEST(BlockingWork, TheAnswerIsTheWorksOutcomeOrTheFailureText) {
    // Static, so the handler below can use it without a capture.
    static const CommandTable table(blocking_rows);
    Harness h;
    h.builder.on_command([](const App& app, Invocation& call) {
        // Only the two commands whose bodies touch busy are watched; the others keep the responder
        // they came with.
        if (call.command == "local_server_reach" || call.command == "local_server_install") {
            // Observe the busy flag at the moment the page gets its answer.
            auto inner = std::move(call.responder);
            // The original responder moves into a shared_ptr, which keeps the new callback
            // copyable, and the replacement has to be in place before dispatch() takes the call.
            call.responder = framework::Responder(call.command, [inner = std::make_shared<framework::Responder>(
                                                                     std::move(inner))](bool ok, std::string json) {
                // Sampled before the answer is passed on, so the value is stored by the time the
                // test has its reply.
                busy_when_answered = busy.load();
                if (ok) {
                    inner->resolve(json);
                } else {
                    inner->reject(json);
                }
            });
        }
        return dispatch(table, app, call);
    });
    h.start();

    EXPECT_EQ(h.driver.call(prefs, "local_server_reach"), ok(R"({"url":"https://x"})"));
    EXPECT_FALSE(busy_when_answered.load()) << "the busy flag is released before the answer";
    EXPECT_EQ(h.driver.call(prefs, "local_server_restore"), refused("本机恢复未完成，请检查当前服务状态"));
    EXPECT_EQ(h.driver.call(prefs, "tailscale_status"), refused("正在设置"));

    // The first call left this false, so it is set back to the failing value before the second
    // observation.
    busy_when_answered = true;
    const auto failed = h.driver.call(prefs, "local_server_install");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    // The message lost "it" comes back quoted, with a backslash before each inner quote.
    EXPECT_TRUE(refusal_text(*failed).ends_with(R"( panicked with message "lost \"it\"")")) << failed->json;
    EXPECT_FALSE(busy_when_answered.load()) << "released whatever the result";
}

// ---- the table ----

Outcome unused_body(const CommandCall&) { return null_reply(); }

// Each row list breaks one rule, and the table refuses it when it is built, so a faulty row cannot
// wait unnoticed until a page calls it.
TEST(CommandTableRows, RowsThatCannotBeMatchedAreProgrammingFaults) {
    struct Case {
        const char* what;
        std::vector<CommandRow> rows;
    };
    // Lengths are checked as well as names: 5, 7 and 28 bytes are refused, while names of 6, 8 and
    // 27 bytes are accepted elsewhere in these tests.
    const Case cases[] = {
        {"a name given twice",
         {sync_command("notify", shell::check_shell_caller, unused_body),
          sync_command("notify", shell::check_shell_caller, unused_body)}},
        {"seven bytes", {sync_command("notifyx", shell::check_shell_caller, unused_body)}},
        {"five bytes", {sync_command("notif", shell::check_shell_caller, unused_body)}},
        {"28 bytes", {sync_command("gray_update_open_enrollmentx", shell::check_shell_caller, unused_body)}},
        {"no guard", {sync_command("notify", nullptr, unused_body)}},
        {"no body", {sync_command("notify", shell::check_shell_caller, nullptr)}},
    };
    for (const auto& c : cases) EXPECT_THROW(CommandTable table(c.rows), std::logic_error) << c.what;
}

TEST(CommandTableRows, NamesOfOneLengthAreToldApartByEveryByte) {
    const CommandRow rows[] = {
        sync_command("app_info", shell::check_shell_caller, unused_body),
        sync_command("discover", shell::check_shell_caller, unused_body),
        sync_command("pair_ask", shell::check_shell_caller, unused_body),
        sync_command("quit_app", shell::check_shell_caller, unused_body),
        sync_command("gray_update_open_enrollment", shell::check_shell_caller, unused_body),
    };
    const CommandTable table(rows);
    // The table returns the address of the row in the caller's array and not of a copy, so that
    // array has to outlive the table.
    for (const auto& row : rows) EXPECT_EQ(table.find(row.name), &row) << row.name;
    // All but the last differ from a real name in their final byte only, so a match by length and
    // beginning would wrongly find them. "quit_ap" is a real name cut to 7 bytes.
    for (const char* other : {"app_infO", "discovet", "pair_asl", "quit_apP", "gray_update_open_enrollmenT", "quit_ap"})
        EXPECT_EQ(table.find(other), nullptr) << other;
}

// ---- replies ----

TEST(Replies, RecordsKeepTheirOrderAndBuiltObjectsSortTheirKeys) {
    // Set in the order version, arch, system and written as arch, system, version. The null stays
    // as a key with a null value.
    records::Value built = records::Value::object();
    built.set("version", "0.3.20");
    built.set("arch", "x86_64");
    built.set("system", nullptr);
    EXPECT_EQ(json_reply(built).text, R"({"arch":"x86_64","system":null,"version":"0.3.20"})");

    // Sorting reaches the inner object too, so "a" comes before "b". The é is written as it is,
    // while the line break becomes an escape.
    nlohmann::json free_form = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", "é\n"}}}};
    EXPECT_EQ(json_reply(free_form).text, R"({"alpha":{"a":"é\n","b":true},"zeta":1})");

    records::ServerList list;
    list.current = "https://a.example";
    list.servers = {"https://a.example"};
    EXPECT_EQ(json_reply(list).text, R"({"current":"https://a.example","servers":["https://a.example"]})");

    // A success without a value and, on the next line, an empty optional both become null, so a
    // page cannot tell the two apart.
    EXPECT_EQ(reply_of(std::expected<void, std::string>{}), Outcome(null_reply()));
    EXPECT_EQ(reply_of(std::expected<std::optional<std::string>, std::string>{std::nullopt}), Outcome(null_reply()));
    // A text result is encoded as JSON and gains quotes, whereas the error on the next line stays
    // a plain sentence inside the outcome.
    EXPECT_EQ(reply_of(std::expected<std::string, std::string>{"add"}), Outcome(JsonText{R"("add")"}));
    EXPECT_EQ(reply_of(std::expected<bool, std::string>{std::unexpected("没有这个窗口")}),
              Outcome(std::unexpected(std::string("没有这个窗口"))));
}

}  // namespace
}  // namespace qm::commands
