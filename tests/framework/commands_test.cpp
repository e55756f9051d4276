// Page calls: what reaches the command handler, and the one-shot Responder.

#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace qm::framework {
namespace {

using headless::Reply;
using testing::Harness;

// The driver acts as the page. Only a window label is given in the first call, so the caller's URL
// is that of the window itself; the later calls override parts of the caller to reach the other
// branches.
TEST(Commands, TheHandlerSeesTheCallerFromTheEngineAndTheRawArguments) {
    Harness h;
    std::optional<Invocation> seen;
    h.builder.on_command([&](const App&, Invocation& call) {
        // The assertions run after the call has returned, so the handler keeps its own Invocation.
        // The copy gets an empty responder, which leaves the real one in `call` to be answered on
        // the next line.
        seen.emplace(Invocation{call.command, call.caller, call.payload, {}});
        call.responder.resolve(R"({"ok":true})");
        return true;
    });
    h.start();
    h.window("prefs", {.url = "shell/index.html"});

    EXPECT_EQ(h.driver.call({"prefs"}, "app_info", std::string(R"({"b":1,"a":[2]})")), (Reply{true, R"({"ok":true})"}));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->command, "app_info");
    EXPECT_EQ(seen->caller.label, "prefs");
    ASSERT_TRUE(seen->caller.url.has_value());
    EXPECT_EQ(seen->caller.url->path, "/shell/index.html");
    EXPECT_TRUE(seen->caller.sole_webview);
    EXPECT_EQ(std::get<std::string>(seen->payload), R"({"b":1,"a":[2]})") << "arguments stay raw text, order kept";

    // Unreadable URL, a window that is not the sole web view, a bytes payload.
    h.driver.call({.label = "prefs", .url_unreadable = true, .sole_webview = false}, "notify",
                  std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_FALSE(seen->caller.url.has_value());
    EXPECT_FALSE(seen->caller.sole_webview);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(seen->payload), (std::vector<std::uint8_t>{1, 2, 3}));

    // A URL the engine reports but that does not parse counts as unreadable.
    h.driver.call({.label = "prefs", .url = "::not a url::"}, "notify");
    EXPECT_FALSE(seen->caller.url.has_value());
}

TEST(Commands, UnknownNamesAreRefusedByTheFramework) {
    struct Case {
        const char* name;
        bool has_handler;
        Reply reply;
    };
    // The refusal repeats the name as it was sent: the trailing space in the second case gives two
    // spaces before "not found". A handler that returns false and no handler at all lead to the
    // same reply.
    const Case cases[] = {
        {"Local_server_start", true, {false, R"("Command Local_server_start not found")"}},
        {"local_server_start ", true, {false, R"("Command local_server_start  not found")"}},
        {"anything", false, {false, R"("Command anything not found")"}},
    };
    for (const auto& c : cases) {
        Harness h;
        if (c.has_handler) h.builder.on_command([](const App&, Invocation&) { return false; });
        h.start();
        h.window("prefs");
        EXPECT_EQ(h.driver.call({"prefs"}, c.name), c.reply) << c.name;
    }
}

TEST(Commands, AThrowingHandlerRejectsWithItsMessage) {
    Harness h;
    // The return type is spelled out because a body that only throws would be deduced as void,
    // while a handler returns bool. The exception's text comes back as a quoted JSON string.
    h.builder.on_command([](const App&, Invocation&) -> bool { throw std::runtime_error("坏了"); });
    h.start();
    h.window("prefs");
    EXPECT_EQ(h.driver.call({"prefs"}, "x"), (Reply{false, R"("坏了")"}));
}

TEST(Commands, AsyncAnswersComeFromATaskAndDroppedCallsAreRejected) {
    Harness h;
    h.builder.on_command([](const App& app, Invocation& call) {
        if (call.command == "slow") {
            // Moving the call into the task moves its responder too, so the answer can be given
            // after the handler has returned. Returning true here means only that the command was
            // taken on, not that it has been answered.
            app.runtime().spawn_blocking([call = std::move(call)]() mutable { call.responder.reject_message("正在设置"); });
            return true;
        }
        if (call.command == "dropped") {
            // The task owns the call and ends without answering. The responder is then destroyed
            // with it and sends the rejection that names the command, so the page isn't left
            // waiting.
            app.runtime().spawn([call = std::move(call)] {});  // forgets to answer
            return true;
        }
        return false;
    });
    h.start();
    h.window("welcome");
    EXPECT_EQ(h.driver.call({"welcome"}, "slow"), (Reply{false, R"("正在设置")"}));
    EXPECT_EQ(h.driver.call({"welcome"}, "dropped"), (Reply{false, R"("command dropped was not answered")"}));
}

TEST(Responder, AnswersExactlyOnce) {
    std::vector<Reply> sent;
    auto sink = [&](bool ok, std::string json) { sent.push_back({ok, std::move(json)}); };
    {
        Responder r("cmd", sink);
        EXPECT_TRUE(r.resolve(R"([1,2])"));
        EXPECT_TRUE(r.answered());
        // The first answer wins whatever its kind. Later ones return false and don't reach the
        // sink.
        EXPECT_FALSE(r.reject_message("late"));
        EXPECT_FALSE(r.resolve("null"));
    }  // destroying an answered responder sends nothing more
    EXPECT_EQ(sent, (std::vector<Reply>{{true, "[1,2]"}}));
}

TEST(Responder, FormsOfTheAnswer) {
    struct Case {
        std::function<void(Responder&)> answer;
        Reply sent;
    };
    // resolve() checks its text, so the cut-off object becomes a rejection. reject() passes valid
    // JSON through, such as the object with a reason, and quotes anything else; reject_message()
    // quotes its text. A move hands over the duty to answer, so only `taken` replies, while
    // assigning an empty responder over an unanswered one rejects the old call.
    const Case cases[] = {
        {[](Responder& r) { r.resolve_null(); }, {true, "null"}},
        {[](Responder& r) { r.resolve("{\"a\":1"); }, {false, R"("invalid JSON reply")"}},
        {[](Responder& r) { r.reject(R"("这个窗口不能使用宿主命令")"); }, {false, R"("这个窗口不能使用宿主命令")"}},
        {[](Responder& r) { r.reject(R"({"reason":"https"})"); }, {false, R"({"reason":"https"})"}},
        {[](Responder& r) { r.reject("plain words"); }, {false, R"("plain words")"}},
        {[](Responder& r) { r.reject_message("say \"hi\""); }, {false, R"("say \"hi\"")"}},
        {[](Responder&) {}, {false, R"("command cmd was not answered")"}},
        {[](Responder& r) { Responder taken = std::move(r); taken.resolve("1"); }, {true, "1"}},
        {[](Responder& r) { r = Responder(); }, {false, R"("command cmd was not answered")"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<Reply> sent;
        {
            Responder r("cmd", [&](bool ok, std::string json) { sent.push_back({ok, std::move(json)}); });
            cases[i].answer(r);
        }
        // The responder is gone by now, so the count also covers what its destructor sent. Exactly
        // one reply must exist before sent[0] may be read.
        ASSERT_EQ(sent.size(), 1u) << "case " << i;
        EXPECT_EQ(sent[0], cases[i].sent) << "case " << i;
    }
}

TEST(Responder, ConcurrentAnswersSendOne) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> sent{0};
        Responder r("cmd", [&](bool, std::string) { ++sent; });
        std::atomic<int> won{0};
        std::vector<std::thread> threads;
        // resolve() returns true only to the thread whose answer was sent, so adding the results
        // counts the winners: 1 + 0 + 0 + 0. Both counters are atomic because the threads may
        // update them at the same time.
        for (int t = 0; t < 4; ++t) threads.emplace_back([&] { won += r.resolve("null"); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(won.load(), 1);
        EXPECT_EQ(sent.load(), 1);
    }
}

}  // namespace
}  // namespace qm::framework
