// Publishing the local backend on the tailnet: the port chosen from what is
// already served, the approval address, the outcome of the client's run,
// its limits and the stop request.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "reach/serve_publish.h"
#include "reach/tailscale_standin.h"

namespace qm::reach {
namespace {

using namespace std::chrono_literals;
using qm::testing::running_status;
using qm::testing::TailscaleStandIn;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<std::string, ServeError>;

// Written without the trailing dot that SetUp adds to the status, so the addresses expected below
// also depend on that dot being dropped.
const std::string kPublishDevice = "desk.tail1234.ts.net";
// The bare address. Several cases print it with punctuation or spaces around it and still expect
// exactly this text back.
const std::string kPublishApproval = "https://login.tailscale.com/f/serve?node=n1234";

// With no url the error means the run failed over HTTPS or a missing approval, but the client
// printed no address to visit.
ServeError https_error(std::optional<std::string> url) {
    return ServeError{.kind = ServeError::Kind::https, .url = std::move(url)};
}
ServeError error_of(ServeError::Kind kind) { return ServeError{.kind = kind, .url = std::nullopt}; }

class Publish : public ::testing::Test {
protected:
    TailscaleStandIn standin;
    std::vector<std::string> approvals;

    // Only the status is prepared here. Tests that reach the publishing step set the answers to
    // serve-status and serve-bg themselves.
    void SetUp() override { standin.set("status", {{"stdout_json", running_status(kPublishDevice + ".")}}); }

    // The callback appends to approvals instead of replacing a value, so an address announced
    // twice shows up as two entries.
    Outcome publish(std::uint16_t port, TailscaleTimings timings = TailscaleStandIn::patient(), StopCheck stop = {}) {
        return enable_tailscale_serve(standin.access(timings), port,
                                      [&](const std::string& url) { approvals.push_back(url); }, stop);
    }

    // Keeps only the calls with --bg, so reading the status or the serve status does not count as
    // publishing. The log grows over the whole test, which is why loops compare against a count
    // taken beforehand.
    std::vector<std::vector<std::string>> publishing_calls() {
        std::vector<std::vector<std::string>> found;
        for (const auto& call : standin.calls()) {
            if (std::find(call.begin(), call.end(), "--bg") != call.end()) found.push_back(call);
        }
        return found;
    }
};

// Builds the value of "Web": port "443" gives an object whose one key is
// "desk.tail1234.ts.net:443", holding the handlers under "Handlers". Device and port share one
// key, so a site of another device can be told apart.
nlohmann::json web_site(const std::string& port, nlohmann::json handlers) {
    return {{kPublishDevice + ":" + port, {{"Handlers", std::move(handlers)}}}};
}
nlohmann::json proxy(const std::string& target) { return {{"/", {{"Proxy", target}}}}; }

TEST_F(Publish, ChoosesThePortFromWhatIsServedAlready) {
    struct Case {
        const char* name;
        nlohmann::json serve_status_spec;
        std::optional<std::uint16_t> https_port;  // none: both taken, no publishing run
    };
    // The backend is on 5000 throughout. 443 is chosen when it is free or when each of its
    // handlers forwards to 5000, then 8443, and with neither left nothing is published. An empty
    // handler list contains nothing foreign, so 443 stays usable, while a site with no list at all
    // counts as taken. A status that is unreadable or late counts as nothing served: the slow case
    // lists both ports as taken and still gets 443.
    const Case cases[] = {
        {"nothing served", {{"stdout_json", nlohmann::json::object()}}, 443},
        {"status not JSON", {{"stdout", "no serve config"}}, 443},
        {"status slower than its limit", {{"stdout_json", {{"TCP", {{"443", {}}, {"8443", {}}}}}}, {"delay_ms", 3000}}, 443},
        {"443 already ours, with a trailing slash",
         {{"stdout_json", {{"Web", web_site("443", proxy("http://127.0.0.1:5000/"))}}}},
         443},
        {"443 forwards to another port", {{"stdout_json", {{"Web", web_site("443", proxy("http://127.0.0.1:4000"))}}}}, 8443},
        {"443 has one handler of ours and one elsewhere",
         {{"stdout_json",
           {{"Web", web_site("443", {{"/", {{"Proxy", "http://127.0.0.1:5000"}}},
                                     {"/files", {{"Path", "/srv/files"}}}})}}}},
         8443},
        {"443 served with no handlers at all", {{"stdout_json", {{"Web", web_site("443", nlohmann::json::object())}}}}, 443},
        {"443 site without a handler list",
         {{"stdout_json", {{"Web", {{kPublishDevice + ":443", nlohmann::json::object()}}}}}},
         8443},
        {"443 taken as plain TCP", {{"stdout_json", {{"TCP", {{"443", {{"HTTPS", true}}}}}}}}, 8443},
        {"another device's 443 does not count",
         {{"stdout_json", {{"Web", {{"other.tail1234.ts.net:443", {{"Handlers", proxy("http://127.0.0.1:1")}}}}}}}},
         443},
        {"both taken",
         {{"stdout_json",
           {{"Web", web_site("443", proxy("http://127.0.0.1:4000"))}, {"TCP", {{"8443", nlohmann::json::object()}}}}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = publishing_calls().size();
        standin.set("serve-status", c.serve_status_spec);
        standin.set("serve-bg", {{"stdout", "Available within your tailnet\n"}});
        TailscaleTimings timings = TailscaleStandIn::patient();
        // Only the slow case gets a short limit: its answer takes 3000 ms against 500 ms. The
        // others keep the patient limits, so a slow process start is not mistaken for a timeout.
        if (c.serve_status_spec.contains("delay_ms")) timings.serve_status_limit = 500ms;

        const Outcome outcome = publish(5000, timings);
        const auto calls = publishing_calls();
        if (!c.https_port) {
            // Wrapping the error in Outcome compares the whole result, so an unexpected success
            // fails here as well.
            EXPECT_EQ(outcome, Outcome(std::unexpected(error_of(ServeError::Kind::serve))));
            EXPECT_EQ(calls.size(), before);
            continue;
        }
        const std::string expected_url = "https://" + kPublishDevice + (*c.https_port == 443 ? "" : ":8443");
        EXPECT_EQ(outcome, Outcome(expected_url));
        // Must stop the test on a mismatch, because back() on an empty list is undefined.
        ASSERT_EQ(calls.size(), before + 1);
        // The target is written without a trailing slash, even in the case where the site already
        // served has one.
        EXPECT_EQ(calls.back(), (std::vector<std::string>{"serve", "--bg", "--https=" + std::to_string(*c.https_port),
                                                          "http://127.0.0.1:5000"}));
    }
}

TEST_F(Publish, OutcomeOfTheClientsRun) {
    // approvals holds what the callback must receive, in order; it is empty when the client
    // printed no address.
    struct Case {
        const char* name;
        nlohmann::json spec;
        Outcome outcome;
        std::vector<std::string> approvals;
    };
    // One line of client output, on standard output unless "err" is given. Both streams are used
    // below because a complaint or an address may come on either.
    const auto line = [](const std::string& text, const char* stream = "out") {
        return nlohmann::json{{"text", text}, {"stream", stream}};
    };
    // A zero exit code means success even if the text complains about HTTPS. After a failing exit,
    // a complaint about HTTPS in any letter case or an approval address gives the https kind, and
    // anything else gives serve. An address outweighs a later unrelated error such as "lost
    // connection". The 300,000 bytes put a lot of output ahead of the complaint, which must still
    // be found, as must a last line that has no line feed.
    const Case cases[] = {
        {"success whatever was printed", {{"stdout", "error: https not enabled (but it worked)\n"}},
         "https://" + kPublishDevice, {}},
        {"https not enabled in mixed case",
         {{"lines", {line("Serve: HTTPS Is NOT Enabled for your tailnet.", "err")}}, {"exit", 1}},
         std::unexpected(https_error(std::nullopt)), {}},
        {"certificate trouble naming the approval site",
         {{"lines", {line("error: https certificate unavailable; visit " + kPublishApproval + ".", "err")}}, {"exit", 1}},
         std::unexpected(https_error(kPublishApproval)), {kPublishApproval}},
        {"approval address, then a failure of another kind",
         {{"lines", {line("To approve, visit: " + kPublishApproval + "),"), line("lost connection", "err")}}, {"exit", 1}},
         std::unexpected(https_error(kPublishApproval)), {kPublishApproval}},
        {"unrelated failure", {{"stderr", "something broke\n"}, {"exit", 1}},
         std::unexpected(error_of(ServeError::Kind::serve)), {}},
        {"the complaint is the last thing written before the end",
         {{"stdout_bytes", 300'000}, {"lines", {line("https not enabled", "err")}}, {"exit", 1}},
         std::unexpected(https_error(std::nullopt)), {}},
        {"a line without its line feed at the end", {{"stderr", "HTTPS not enabled"}, {"exit", 2}},
         std::unexpected(https_error(std::nullopt)), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives for the whole loop, so addresses from the case before would otherwise
        // be counted again.
        approvals.clear();
        standin.set("serve-bg", c.spec);
        EXPECT_EQ(publish(5000), c.outcome);
        EXPECT_EQ(approvals, c.approvals);
    }
}

// The client prints the address and then hangs, so only a limit can end the run. Seeing the
// address must replace the 3000 ms limit by the 4000 ms one, and the repeat 100 ms later must not
// be announced again.
TEST_F(Publish, AnApprovalAddressBuysTheLongerLimitAndIsAnnouncedOnce) {
    standin.set("serve-bg", {{"lines",
                              {{{"text", "Serve is not enabled on your tailnet."}},
                               {{"text", "To enable, visit:"}},
                               {{"text", "         " + kPublishApproval + ")"}},
                               {{"text", "again: " + kPublishApproval}, {"delay_ms", 100}}}},
                             {"then", "hang"}});
    TailscaleTimings timings = TailscaleStandIn::patient();
    // Room for a slow start before the address is printed.
    timings.publish_limit = 3000ms;
    // Has to be longer than publish_limit; otherwise the elapsed time below could not show which
    // of the two limits ended the run.
    timings.approval_limit = 4000ms;
    const auto started = Clock::now();
    EXPECT_EQ(publish(5000, timings), Outcome(std::unexpected(https_error(kPublishApproval))));
    // The clock starts before the call, so this lower bound holds whether the longer limit is
    // counted from the start of the run or from the moment the address appears.
    EXPECT_GE(Clock::now() - started, timings.approval_limit);
    EXPECT_EQ(approvals, std::vector<std::string>{kPublishApproval});
}

// Running out of time without any address is reported as the https kind with no url, not as a
// general serve failure.
TEST_F(Publish, ASilentClientRunsOutOfTime) {
    standin.set("serve-bg", {{"then", "hang"}});
    TailscaleTimings timings = TailscaleStandIn::patient();
    timings.publish_limit = 500ms;
    const auto started = Clock::now();
    EXPECT_EQ(publish(5000, timings), Outcome(std::unexpected(https_error(std::nullopt))));
    EXPECT_GE(Clock::now() - started, timings.publish_limit);
}

// A second thread raises the stop while a chosen client call is under way. The run must then end
// with the stopped kind, soon, and without starting any further publishing.
TEST_F(Publish, AStopRequestEndsTheRunPromptly) {
    struct Case {
        const char* name;
        const char* key;  // the call that is under way when the stop comes
        nlohmann::json spec;
        // A run calls the client for the status, then the serve status, then the publishing, so 3
        // means the publishing call and 1 the status call.
        std::size_t calls_in;  // its place among the calls of the run
        bool publishing_started;
    };
    const Case cases[] = {
        {"silent client", "serve-bg", {{"then", "hang"}}, 3, true},
        // Lines arrive faster than they are read: a loop that asked only when
        // idle would never ask.
        {"client that keeps talking", "serve-bg",
         {{"lines", {{{"text", "still working"}, {"repeat", 50'000'000}}}}},
         3, true},
        {"while the status is read", "status", {{"stdout_json", running_status(kPublishDevice)}, {"delay_ms", 5000}}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answers are put back first, since the case before may have replaced either one. The
        // case's own answer must be set last or it would be overwritten.
        standin.set("status", {{"stdout_json", running_status(kPublishDevice)}});
        standin.set("serve-bg", {{"then", "hang"}});
        standin.set(c.key, c.spec);
        const auto before = publishing_calls().size();
        const auto calls_before = standin.calls().size();
        std::atomic<bool> stop{false};
        // Not atomic, yet safe to read after join(): the stopper writes it once, and join() orders
        // that write before the read.
        Clock::time_point asked;
        std::thread stopper([&] {
            // Once the call in question is under way.
            for (int i = 0; i < 1000 && standin.calls().size() < calls_before + c.calls_in; ++i)
                std::this_thread::sleep_for(10ms);
            // Gives the call a little time beyond its log entry, so that the stop meets a client
            // that is really running.
            std::this_thread::sleep_for(100ms);
            asked = Clock::now();
            stop = true;
        });
        // Default limits: without the stop the run would last 30 seconds.
        const Outcome outcome = publish(5000, TailscaleStandIn::patient(), [&] { return stop.load(); });
        // Taken before join(), so that waiting for the thread is not counted as part of the answer
        // time.
        const auto answered = Clock::now();
        stopper.join();
        EXPECT_EQ(outcome, Outcome(std::unexpected(error_of(ServeError::Kind::stopped))));
        // Two seconds is well under both the 5000 ms status delay and the 30 second limit, so
        // neither of them can be what ended the run.
        EXPECT_LT(answered - asked, 2s);
        EXPECT_EQ(publishing_calls().size(), before + (c.publishing_started ? 1 : 0));
    }
}

// These runs fail before anything is published: there is no program, the client is not running, or
// its status yields no usable device name.
TEST_F(Publish, NotConnectedWithoutAUsableClient) {
    nlohmann::json stopped = running_status(kPublishDevice);
    stopped["BackendState"] = "Stopped";
    struct Case {
        const char* name;
        std::optional<nlohmann::json> status_spec;  // none: no program
        bool app_folder;
        // One call means that only the status was asked for; neither the serve status nor the
        // publishing follows.
        std::size_t calls;
    };
    // The app flag of the error follows the app folder alone, whether or not a program exists.
    // "desk_1.ts.net" is refused because of its underscore.
    const Case cases[] = {
        {"no program", std::nullopt, false, 0},
        {"no program, app present", std::nullopt, true, 0},
        {"client stopped", nlohmann::json{{"stdout_json", stopped}}, false, 1},
        {"status unreadable", nlohmann::json{{"stdout", "{"}}, true, 1},
        {"own name unusable", nlohmann::json{{"stdout_json", running_status("desk_1.ts.net")}}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TailscaleStandIn local;
        local.set_or_hide("status", c.status_spec);
        TailscaleAccess access = local.access();
        if (c.app_folder) fs::create_directories(access.app_folder);
        // No approval callback and no stop check are needed, as the run ends before the publishing
        // call.
        const Outcome outcome = enable_tailscale_serve(access, 5000, {}, {});
        EXPECT_EQ(outcome, Outcome(std::unexpected(ServeError{
                                 .kind = ServeError::Kind::not_connected, .url = std::nullopt, .app = c.app_folder})));
        EXPECT_EQ(local.calls().size(), c.calls);
    }
}

TEST(PublishTexts, ApprovalAddress) {
    struct Case {
        std::string text;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"visit " + kPublishApproval, kPublishApproval},
        {"(see " + kPublishApproval + ").,)", kPublishApproval},
        {"first " + kPublishApproval + "1 then " + kPublishApproval + "2", kPublishApproval + "1"},
        {"\xc2\xa0" + kPublishApproval + "\xe3\x80\x80next", kPublishApproval},  // no-break and ideographic spaces
        {"https://login.tailscale.com/", "https://login.tailscale.com/"},
        {"(" + kPublishApproval, std::nullopt},  // the word does not begin with the address
        {"https://login.tailscale.com", std::nullopt},
        {"http://login.tailscale.com/a", std::nullopt},
        {"https://login.tailscale.community/a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_approval_url(c.text), c.url) << c.text;
}

TEST(PublishTexts, PublicAddressAndPorts) {
    EXPECT_EQ(public_serve_url("desk.ts.net", 443), "https://desk.ts.net");
    EXPECT_EQ(public_serve_url("desk.ts.net", 8443), "https://desk.ts.net:8443");

    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:5000", 5000}, {"http://127.0.0.1:+8080", 8080}, {"http://127.0.0.1:08080", 8080},
        {"http://127.0.0.1:65535", 65535}, {"http://127.0.0.1:65536", std::nullopt},
        {"http://127.0.0.1:99999", std::nullopt}, {"http://127.0.0.1:", std::nullopt},
        {"http://127.0.0.1:+", std::nullopt}, {"http://127.0.0.1:++1", std::nullopt},
        {"http://127.0.0.1:-1", std::nullopt}, {"http://127.0.0.1: 80", std::nullopt},
        {"http://127.0.0.1:80/", std::nullopt}, {"5000", 5000}, {"https://desk.ts.net", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(port_after_last_colon(c.text), c.port) << c.text;

    EXPECT_EQ(https_port_of("https://desk.ts.net"), 443);
    EXPECT_EQ(https_port_of("https://desk.ts.net:8443"), 8443);
    // Unlike port_after_last_colon, this one has a fallback: a missing or unreadable port gives
    // 443.
    EXPECT_EQ(https_port_of("https://desk.ts.net:x"), 443);
}

}  // namespace
}  // namespace qm::reach
