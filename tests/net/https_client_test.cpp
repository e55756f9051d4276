// The HTTP client against real stand-ins on loopback: a TLS one reached
// through a connect-to route and a CA made at test time, and a plain one.
// Limits are set short so that the stalls they cut cost little.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/https_client.h"
#include "platform/child_output.h"
#include "platform/files.h"
#include "net/standin_process.h"

namespace qm::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::request_header;
using qm::testing::ScopedEnv;
using qm::testing::StandIn;
using qm::testing::TempDir;
using qm::testing::TestCa;

// The host in the https addresses of these tests. It is reached by a route instead of a name
// lookup, and the test certificate carries it, so verification runs as it would for a real host.
constexpr const char* kHost = "service.test";

// One TLS and one plain stand-in for the whole suite; each test scripts them afresh.
class HttpsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new TempDir();
        // The names and addresses the certificate is valid for. ConnectionFailuresAreTyped relies
        // on "unnamed.test" not being among them.
        ca = new TestCa(folder->path() / "ca", {kHost, "other.test", "localhost"}, {"127.0.0.1"});
        tls = new StandIn("update-service", *folder / "tls.json", ca->dir(), *folder / "tls.log");
        plain = new StandIn("model-service", *folder / "plain.json", std::nullopt, *folder / "plain.log");
    }
    static void TearDownTestSuite() {
        delete tls;
        delete plain;
        delete ca;
        delete folder;
    }

    // Only the logs are emptied. A script stays until the next one replaces it, so a test that
    // needs an answer must set its own.
    void SetUp() override {
        tls->clear_log();
        plain->clear_log();
    }

    // The test's CA, and the test hosts routed to the TLS stand-in.
    static TestTransport routed() {
        return TestTransport{ca->ca_file(), {{kHost, 443, tls->port()}, {"other.test", 443, tls->port()}}};
    }
    // A client that reaches the stand-ins through `transport`, routed() unless given.
    static HttpsClient client(HttpsClientOptions options = {}, std::optional<TestTransport> transport = std::nullopt) {
        // Replaces whatever test_transport the options came with; a test that needs another CA or
        // route passes it as the second argument.
        options.test_transport = transport ? std::move(*transport) : routed();
        auto built = HttpsClient::build(std::move(options));
        // EXPECT is used because ASSERT works only in functions that return void.
        EXPECT_TRUE(built.has_value());
        return *built;
    }
    static std::string https(const std::string& path) { return std::string("https://") + kHost + path; }
    static std::string http(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(plain->port()) + path;
    }
    static HttpRequest get(std::string url) {
        HttpRequest request;
        request.url = std::move(url);
        return request;
    }

    // Static, as the suite's set-up and tear-down are static and the tests share these; null until
    // the set-up has run.
    static inline TempDir* folder = nullptr;
    static inline TestCa* ca = nullptr;
    static inline StandIn* tls = nullptr;
    static inline StandIn* plain = nullptr;
};

TEST_F(HttpsClientTest, SendsOnlyTheCallersHeadersAndReadsTheAnswer) {
    tls->script({{"routes",
                  {{{"path", "/api/check"},
                    {"response",
                     {{"status", 200},
                      {"headers", {{"X-Once", "a"}, {"X-Twice", "1"}, {"x-twice", "2"}}},
                      {"body", "{\"ok\":true}"}}}}}}});
    HttpRequest request;
    request.method = "POST";
    request.url = https("/api/check");
    request.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    request.body = R"({"platform":"windows-x86_64-nsis"})";
    auto response = client({.https_only = true}).send(request, 1024);
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, "{\"ok\":true}");
    // The body {"ok":true} is 11 bytes, well under the 1024 allowed to send.
    EXPECT_EQ(response->head.content_length, 11u);
    // once answers only when there is exactly one such header. It gives nothing both for X-Twice,
    // which came two times, and for X-Absent; count or all tells the two apart.
    EXPECT_EQ(response->head.headers.once("x-once"), "a");
    EXPECT_EQ(response->head.headers.count("X-TWICE"), 2u);
    EXPECT_EQ(response->head.headers.once("X-Twice"), std::nullopt);
    EXPECT_EQ(response->head.headers.all("x-twice"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(response->head.headers.once("X-Absent"), std::nullopt);

    auto seen = tls->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["body"], R"({"platform":"windows-x86_64-nsis"})");
    std::vector<std::string> names;
    // The list is compared in full and in order, so a header that the HTTP library adds by itself,
    // such as Accept or User-Agent, fails the test.
    for (const auto& header : seen[0]["headers"]) names.push_back(header[0]);
    // Host and the body's length are the protocol's; nothing else of the client's own.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Content-Length"}));
    EXPECT_EQ(request_header(seen[0], "Authorization"), "Bearer tok");
}

// Two kinds of refusal are kept apart: text that is not a URL is an invalid request, while a URL
// with a scheme that is not allowed is an insecure one. With https_only off, plain http is let
// through, but file is still refused.
TEST_F(HttpsClientTest, RefusesWhatIsNotHttpsWhenAskedAndSendsNothing) {
    plain->script({{"routes", {{{"path", "/x"}, {"response", {{"status", 200}}}}}}});
    struct Case {
        std::string url;
        bool https_only;
        std::optional<HttpErrorKind> error;
    };
    const Case cases[] = {
        {http("/x"), true, HttpErrorKind::insecure_url},
        {"ftp://127.0.0.1/x", true, HttpErrorKind::insecure_url},
        {"file:///etc/passwd", false, HttpErrorKind::insecure_url},
        {"not a url", false, HttpErrorKind::invalid_request},
        {http("/x"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so that the count at the end speaks of this row's request alone.
        plain->clear_log();
        auto response = client({.https_only = c.https_only}).send(get(c.url), 1024);
        if (c.error) {
            ASSERT_FALSE(response.has_value()) << c.url;
            EXPECT_EQ(response.error().kind, *c.error) << c.url << ": " << http_error_kind_name(response.error().kind);
            // The error alone would not show that the refusal came before anything was sent; the
            // empty log does.
            EXPECT_TRUE(plain->requests().empty()) << c.url;
        } else {
            ASSERT_TRUE(response.has_value()) << c.url << ": " << response.error().detail;
            EXPECT_EQ(plain->requests().size(), 1u);
        }
    }
}

TEST_F(HttpsClientTest, RedirectsAreReturnedOrFollowedOnlyToHttps) {
    const std::string to_http = http("/landing");
    tls->script({{"routes",
                  {{{"path", "/moved"}, {"response", {{"status", 302}, {"headers", {{"Location", "/landing"}}}}}},
                   {{"path", "/other-host"},
                    {"response", {{"status", 301}, {"headers", {{"Location", "https://other.test/landing"}}}}}},
                   {{"path", "/to-http"}, {"response", {{"status", 307}, {"headers", {{"Location", to_http}}}}}},
                   {{"path", "/loop"}, {"response", {{"status", 302}, {"headers", {{"Location", "/loop"}}}}}},
                   {{"path", "/see-other"}, {"response", {{"status", 303}, {"headers", {{"Location", "/landing"}}}}}},
                   {{"path", "/landing"}, {"response", {{"status", 200}, {"body", "here"}}}}}}});
    plain->script({{"routes", {{{"path", "/landing"}, {"response", {{"status", 200}, {"body", "plain"}}}}}}});

    // Not followed: the 3xx is the answer, and its target is never asked.
    auto kept = client({.https_only = true}).send(get(https("/moved")), 1024);
    // With the default policy a redirect is a successful answer, and the caller must look at the
    // status to tell it from the final one.
    ASSERT_TRUE(kept.has_value()) << kept.error().detail;
    EXPECT_EQ(kept->head.status, 302);
    EXPECT_EQ(kept->head.headers.once("Location"), "/landing");
    EXPECT_EQ(tls->requests().size(), 1u);

    // Three redirects may be followed. On /loop that makes four requests: the first and three
    // more, and the fourth 302 is the one too many.
    const HttpsClientOptions follow{.https_only = true, .redirects = RedirectPolicy::https_only, .max_redirects = 3};
    struct Case {
        const char* path;
        std::optional<HttpErrorKind> error;
        const char* final_url;
        // For a refused redirect this list ends with the address that sent it, which shows that
        // the target was never asked.
        std::vector<std::string> asked;  // paths the TLS stand-in received
    };
    const Case cases[] = {
        {"/moved", std::nullopt, "https://service.test/landing", {"/moved", "/landing"}},
        {"/other-host", std::nullopt, "https://other.test/landing", {"/other-host", "/landing"}},
        {"/to-http", HttpErrorKind::insecure_redirect, "", {"/to-http"}},
        {"/loop", HttpErrorKind::too_many_redirects, "", {"/loop", "/loop", "/loop", "/loop"}},
    };
    for (const auto& c : cases) {
        tls->clear_log();
        plain->clear_log();
        auto response = client(follow).send(get(https(c.path)), 1024);
        if (c.error) {
            ASSERT_FALSE(response.has_value()) << c.path;
            EXPECT_EQ(response.error().kind, *c.error) << c.path;
        } else {
            ASSERT_TRUE(response.has_value()) << c.path << ": " << response.error().detail;
            EXPECT_EQ(response->head.status, 200);
            EXPECT_EQ(response->body, "here");
            // The head carries the address that answered in the end, not the one first asked for;
            // the relative Location has been resolved against its host.
            EXPECT_EQ(response->head.url, c.final_url);
        }
        std::vector<std::string> asked;
        for (const auto& request : tls->requests()) asked.push_back(request["path"]);
        EXPECT_EQ(asked, c.asked) << c.path;
        // Checked on every row, as a contact over plain http would already reveal the path even if
        // its answer were thrown away.
        EXPECT_TRUE(plain->requests().empty()) << c.path << ": an http address was contacted";
    }

    // A 303 after a POST goes on as a GET without the body; a credential
    // stays behind when the redirect leaves the origin.
    tls->clear_log();
    // Content-Type and Authorization are both set on the POST, but only the second is looked for
    // after the redirect.
    HttpRequest post = get(https("/see-other"));
    post.method = "POST";
    post.body = "{}";
    post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}};
    auto answered = client(follow).send(post, 1024);
    ASSERT_TRUE(answered.has_value()) << answered.error().detail;
    auto seen = tls->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["method"], "GET");
    EXPECT_EQ(seen[1]["body"], "");
    EXPECT_EQ(request_header(seen[1], "Authorization"), "Bearer tok");  // same origin

    tls->clear_log();
    HttpRequest away = get(https("/other-host"));
    away.headers = {{"Authorization", "Bearer tok"}};
    ASSERT_TRUE(client(follow).send(away, 1024).has_value());
    seen = tls->requests();
    // Two requests prove that the redirect was followed; otherwise the missing header below could
    // not be checked at all.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(request_header(seen[0], "Authorization"), "Bearer tok");
    EXPECT_EQ(request_header(seen[1], "Authorization"), std::nullopt);
}

// The cap is inclusive, and it holds for each way a body can be framed: with an announced length,
// in chunks, or ended by closing the connection. Only the first can be refused by the head alone,
// which is why there are two kinds of error.
TEST_F(HttpsClientTest, BodyCapAtTheLimitAndOneByteOver) {
    constexpr std::uint64_t cap = 4096;
    struct Case {
        const char* name;
        json response;
        std::optional<HttpErrorKind> error;
    };
    auto fill = [](std::uint64_t count) { return json{{"byte", "m"}, {"count", count}}; };
    const Case cases[] = {
        {"declared, at the cap", {{"fill", fill(cap)}}, std::nullopt},
        {"declared, one over", {{"fill", fill(cap + 1)}}, HttpErrorKind::body_declared_too_large},
        // The announced length alone refuses: the body that follows is short.
        {"declared far above, body short", {{"body", "tiny"}, {"content_length", 600'000'000}},
         HttpErrorKind::body_declared_too_large},
        {"chunked, at the cap", {{"fill", fill(cap)}, {"chunked", true}, {"piece_bytes", 1000}}, std::nullopt},
        {"chunked, one over", {{"fill", fill(cap + 1)}, {"chunked", true}, {"piece_bytes", 1000}},
         HttpErrorKind::body_too_large},
        {"until close, at the cap", {{"fill", fill(cap)}, {"content_length", nullptr}}, std::nullopt},
        {"until close, one over", {{"fill", fill(cap + 1)}, {"content_length", nullptr}}, HttpErrorKind::body_too_large},
    };
    for (const auto& c : cases) {
        tls->script({{"routes", {{{"path", "/body"}, {"response", c.response}}}}});
        // Counts what the handler was really given, in failed transfers too, where the result
        // carries only an error.
        std::uint64_t chunk_bytes = 0;
        BodyHandlers handlers;
        handlers.on_chunk = [&](std::span<const char> chunk) {
            chunk_bytes += chunk.size();
            return true;
        };
        auto head = client().stream(get(https("/body")), cap, std::move(handlers));
        if (c.error) {
            ASSERT_FALSE(head.has_value()) << c.name;
            EXPECT_EQ(head.error().kind, *c.error) << c.name << ": " << http_error_kind_name(head.error().kind);
            // A length that is too large is refused from the head, so the handler must not have
            // seen a single byte.
            if (*c.error == HttpErrorKind::body_declared_too_large) {
                EXPECT_EQ(chunk_bytes, 0u) << c.name;
            }
            // Where the excess shows only on the way, bytes up to the cap may already have been
            // handed on, but none beyond it. A caller writing to a file thus never writes more
            // than the cap, though it may be left with a partial file.
            EXPECT_LE(chunk_bytes, cap) << c.name;
        } else {
            ASSERT_TRUE(head.has_value()) << c.name << ": " << head.error().detail;
            EXPECT_EQ(chunk_bytes, cap) << c.name;
        }
    }
}

// An error status is an answer and not an error of the client. The cap here is 16 and the 403
// announces 100,000 bytes, yet send succeeds, because the cap applies only to a body that is read.
TEST_F(HttpsClientTest, BodyOfAStatusNotReadIsLeftAlone) {
    tls->script({{"routes",
                  {{{"path", "/denied"}, {"response", {{"status", 403}, {"fill", {{"byte", "x"}, {"count", 100000}}}}}},
                   {{"path", "/empty"}, {"response", {{"status", 204}, {"headers", {{"X-State", "paused"}}}}}}}}});
    auto denied = client().send(get(https("/denied")), 16);
    ASSERT_TRUE(denied.has_value()) << denied.error().detail;
    EXPECT_EQ(denied->head.status, 403);
    // Tells a body that was skipped from one that was empty; the text is "" in both cases. The
    // announced length is still reported.
    EXPECT_FALSE(denied->body_read);
    EXPECT_EQ(denied->body, "");
    EXPECT_EQ(denied->head.content_length, 100000u);

    // A 204 has no body by definition, and its headers must still reach the caller.
    auto empty = client().send(get(https("/empty")), 16);
    ASSERT_TRUE(empty.has_value()) << empty.error().detail;
    EXPECT_EQ(empty->head.status, 204);
    EXPECT_EQ(empty->head.headers.once("x-state"), "paused");
}

TEST_F(HttpsClientTest, ChunksArriveInOrderAndAHandlerMayStop) {
    std::string expected;
    // 50,000 digits sent in pieces of 7,000: seven full ones and a last one of 1,000. The handler
    // must add up whatever chunks it gets, whose sizes need not match the pieces sent.
    for (int i = 0; i < 50'000; ++i) expected += std::to_string(i % 10);
    tls->script({{"routes", {{{"path", "/file"}, {"response", {{"body", expected}, {"piece_bytes", 7000}}}}}}});

    std::string got;
    std::optional<std::uint64_t> announced;
    BodyHandlers handlers;
    // Called with the head before the chunks; returning true lets the body come. It is the place
    // to learn the size in advance.
    handlers.on_head = [&](const ResponseHead& head) {
        announced = head.content_length;
        return head.status == 200;
    };
    handlers.on_chunk = [&](std::span<const char> chunk) {
        // The span is copied out during the call, so nothing depends on the chunk's memory lasting
        // beyond it.
        got.append(chunk.data(), chunk.size());
        return true;
    };
    auto head = client().stream(get(https("/file")), 1 << 20, handlers);
    ASSERT_TRUE(head.has_value()) << head.error().detail;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(announced, expected.size());

    BodyHandlers stopping;
    // A handler that returns false ends the transfer with an error of its own kind, so a caller
    // can tell its own stop from a network failure or a body over the cap.
    stopping.on_chunk = [](std::span<const char>) { return false; };
    auto stopped = client().stream(get(https("/file")), 1 << 20, stopping);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::aborted);
}

// The idle limit measures silence and starts again with each piece of data; the overall limit runs
// from start to end whatever arrives. The rows are chosen so that only one of the two can be the
// cause.
TEST_F(HttpsClientTest, LimitsCutStalledPeersButNotSteadyOnes) {
    struct Case {
        const char* name;
        json response;
        HttpsClientOptions options;
        std::optional<HttpErrorKind> error;
    };
    // The stalls of 5000 ms are far longer than this, while the steady gaps of 60 and 100 ms are
    // far shorter, which leaves room for a slow machine.
    const auto idle = HttpsClientOptions{.idle_timeout = 300ms};
    // The steady case sends 10 bytes 60 ms apart, over half a second in all, which is beyond the
    // 300 ms idle limit as a total but never as a gap. In the last row the gaps of 100 ms pass the
    // idle limit too, but the whole takes about 900 ms and is cut at 350.
    const Case cases[] = {
        {"stalls before the head", {{"delay_ms", 5000}, {"body", "late"}}, idle, HttpErrorKind::idle_timeout},
        {"stalls inside the body",
         {{"fill", {{"byte", "s"}, {"count", 1000}}}, {"stall_after_bytes", 100}, {"stall_ms", 5000}},
         idle,
         HttpErrorKind::idle_timeout},
        // Slow as a whole, but never silent for long: it runs to its end.
        {"trickles steadily",
         {{"fill", {{"byte", "t"}, {"count", 10}}}, {"piece_bytes", 1}, {"piece_delay_ms", 60}},
         idle,
         std::nullopt},
        {"overall limit", {{"fill", {{"byte", "t"}, {"count", 10}}}, {"piece_bytes", 1}, {"piece_delay_ms", 100}},
         HttpsClientOptions{.idle_timeout = 300ms, .total_timeout = 350ms},
         HttpErrorKind::total_timeout},
    };
    for (const auto& c : cases) {
        tls->script({{"routes", {{{"path", "/slow"}, {"response", c.response}}}}});
        auto response = client(c.options).send(get(https("/slow")), 1 << 20);
        if (c.error) {
            ASSERT_FALSE(response.has_value()) << c.name;
            EXPECT_EQ(response.error().kind, *c.error) << c.name << ": " << http_error_kind_name(response.error().kind);
            // Both kinds count as timeouts, so a caller that does not care which limit struck need
            // not list them.
            EXPECT_TRUE(response.error().is_timeout());
        } else {
            ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().detail;
            // The only row that succeeds is the one that trickles 10 bytes.
            EXPECT_EQ(response->body.size(), 10u);
        }
    }

    // A request's own overall limit takes the place of the client's.
    tls->script({{"routes", {{{"path", "/slow"}, {"response", {{"delay_ms", 5000}}}}}}});
    // The answer would take 5 seconds and the client allows 60, so only the request's 200 ms can
    // cause this error.
    HttpRequest request = get(https("/slow"));
    request.total_timeout = 200ms;
    auto limited = client({.total_timeout = 60s}).send(request, 16);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().kind, HttpErrorKind::total_timeout);
}

TEST_F(HttpsClientTest, ConnectionFailuresAreTyped) {
    // The TCP connection itself opens at once and only the TLS handshake is slow. The connect
    // limit has to cover the handshake too, or the 300 ms would never strike.
    tls->script({{"routes", {{{"path", "/x"}, {"response", {{"status", 200}}}}}}, {"handshake_delay_ms", 3000}});
    auto stalled = client({.connect_timeout = 300ms}).send(get(https("/x")), 16);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().kind, HttpErrorKind::connect_timeout) << http_error_kind_name(stalled.error().kind);

    // A new script without the delay; with the old one the cases below could run into a stalled
    // handshake again.
    tls->script({{"routes", {{{"path", "/x"}, {"response", {{"status", 200}}}}}}});
    // A CA that did not sign the stand-in's certificate.
    TestCa stranger(folder->path() / "stranger", {"nobody.test"}, {});
    {
        auto refused =
            client({}, TestTransport{stranger.ca_file(), {{kHost, 443, tls->port()}}}).send(get(https("/x")), 16);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, HttpErrorKind::tls_failed) << http_error_kind_name(refused.error().kind);
    }
    // A name the certificate does not carry.
    {
        // The reverse case: the CA is the right one and the chain verifies, but the host asked for
        // is not among the certificate's names.
        auto refused = client({}, TestTransport{ca->ca_file(), {{"unnamed.test", 443, tls->port()}}})
                           .send(get("https://unnamed.test/x"), 16);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, HttpErrorKind::tls_failed) << http_error_kind_name(refused.error().kind);
    }
    // A route to a port where nothing listens.
    {
        // Port 1 is a reserved low port that is normally unused, so the connection is refused at
        // once. This is a failure to connect and not a timeout.
        auto refused = client({}, TestTransport{ca->ca_file(), {{kHost, 443, 1}}}).send(get(https("/x")), 16);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, HttpErrorKind::connect_failed) << http_error_kind_name(refused.error().kind);
    }
    // The log was not emptied during this test, so this covers all four failures: none of them got
    // as far as sending a request.
    EXPECT_TRUE(tls->requests().empty());
}

TEST_F(HttpsClientTest, RequestsThatCannotBeWrittenSafelyAreRefused) {
    // A line break in a value would start a new header, and a zero byte could cut the text short
    // in a C library. The length 3 is given because a string built from the bare literal would end
    // at the zero and hold just "a". Names may not be empty or contain a space.
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"X-Evil", "a\r\nInjected: yes"}, {"X-Evil", std::string("a\0b", 3)}, {"Bad Name", "v"}, {"", "v"}}) {
        HttpRequest request = get(https("/x"));
        request.headers = {header};
        auto refused = client().send(request, 16);
        ASSERT_FALSE(refused.has_value()) << header.first;
        EXPECT_EQ(refused.error().kind, HttpErrorKind::invalid_request);
    }
    // The refusal comes before anything is sent, not from the server's answer.
    EXPECT_TRUE(tls->requests().empty());
}

TEST_F(HttpsClientTest, LoopbackServicesGoDirectWhatEverTheProxySettings) {
    plain->script({{"routes", {{{"path", "/v1/models"}, {"response", {{"models", {"m1"}}}}}}}});
    // A proxy that does not exist: whoever uses it fails.
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
    // Emptied so that an exception for localhost in the surrounding environment cannot hide the
    // effect of the proxy variable.
    ScopedEnv no_proxy("no_proxy", "");
    const std::string port = std::to_string(plain->port());
    // One of each written form: the name with and without its final dot, the loopback address, and
    // the unspecified address, which Linux connects to the machine itself.
    for (const std::string host : {"localhost", "localhost.", "127.0.0.1", "0.0.0.0"}) {
        auto url = Url::parse("http://" + host + ":" + port + "/v1/models");
        ASSERT_TRUE(url.has_value());
        HttpsClientOptions options;
        // Changes only the options, so it must be called with the service's URL before the client
        // is built from them.
        pin_loopback_direct(options, *url);
        EXPECT_EQ(options.proxy, ProxyMode::none) << host;
        auto direct = client(options).send(get(url->href()), 1024);
        ASSERT_TRUE(direct.has_value()) << host << ": " << direct.error().detail;
        EXPECT_EQ(direct->head.status, 200);
        EXPECT_EQ(direct->body, R"({"object":"list","data":[{"id":"m1","object":"model","owned_by":"stand-in"}]})");

        // Without the rule the proxy variable is obeyed, and the request fails.
        auto proxied = client().send(get(url->href()), 1024);
        ASSERT_FALSE(proxied.has_value()) << host;
        EXPECT_EQ(proxied.error().kind, HttpErrorKind::connect_failed);
    }
    // Other hosts keep the default handling.
    HttpsClientOptions other;
    // For a host elsewhere the options must come back untouched, so that a proxy the user has set
    // is still obeyed.
    pin_loopback_direct(other, *Url::parse("https://api.example.com/v1"));
    EXPECT_EQ(other.proxy, ProxyMode::system);
    EXPECT_FALSE(other.pinned_host.has_value());
}

// Which hosts count as this computer's loopback (no proxy for them), as the
// URL parser writes them; only the name "localhost" (with or without its final
// dot) is also pinned to 127.0.0.1.
TEST(LoopbackHost, EveryLoopbackFormAndNothingElse) {
    struct Case {
        const char* url;
        bool loopback;
    };
    const Case cases[] = {
        {"http://localhost:8000/v1", true},
        {"http://LocalHost/v1", true},
        {"http://127.0.0.1/v1", true},
        {"http://127.0.0.2:8000/v1", true},
        {"http://127.255.255.254/v1", true},
        {"http://127.1/v1", true},  // written 127.0.0.1 by the parser
        {"http://[::1]:8000/v1", true},
        {"http://[0:0:0:0:0:0:0:1]/v1", true},
        {"http://[::ffff:127.0.0.1]/v1", true},
        {"http://[::ffff:127.9.8.7]/v1", true},
        {"http://localhost.:8000/v1", true},
        {"http://LOCALHOST./v1", true},
        {"http://0.0.0.0:8000/v1", true},
        {"http://0/v1", true},  // written 0.0.0.0 by the parser
        {"http://[::]:8000/v1", true},
        {"http://[0:0::0]/v1", true},
        {"http://localhost../v1", false},
        {"http://.localhost/v1", false},
        {"http://0.0.0.1/v1", false},
        {"http://[::0:2]/v1", false},
        {"http://128.0.0.1/v1", false},
        {"http://126.255.255.255/v1", false},
        {"http://10.0.0.1/v1", false},
        {"http://[::2]/v1", false},
        {"http://[::ffff:10.0.0.1]/v1", false},
        {"http://[::ffff:7f:1]/v1", false},
        {"http://127.example/v1", false},
        {"http://localhost.example/v1", false},
        {"https://api.example.com/v1", false},
    };
    for (const Case& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        // The host is passed as the parser writes it, so short and mixed-case forms have been
        // normalised by then; is_loopback_host is not tested here on raw text.
        EXPECT_EQ(is_loopback_host(*url->host), c.loopback) << c.url << " as " << *url->host;
        HttpsClientOptions options;
        pin_loopback_direct(options, *url);
        EXPECT_EQ(options.proxy, c.loopback ? ProxyMode::none : ProxyMode::system) << c.url;
        // An address needs no pin, since there is no name to look up. Only the two spellings of
        // localhost could be resolved to something else.
        const bool named = *url->host == "localhost" || *url->host == "localhost.";
        EXPECT_EQ(options.pinned_host.has_value(), named) << c.url;
        if (named && options.pinned_host) {
            // The pin must carry the name just as it stands in the URL, final dot included, or it
            // would not apply to the request's host.
            EXPECT_EQ(options.pinned_host->first, *url->host) << c.url;
        }
    }
}

TEST_F(HttpsClientTest, APinnedNameSkipsTheResolver) {
    plain->script({{"routes", {{{"path", "/x"}, {"response", {{"body", "pinned"}}}}}}});
    // Names under .invalid are reserved and never resolve, so the request can only succeed through
    // the pin.
    const std::string url = "http://pinned.invalid:" + std::to_string(plain->port()) + "/x";
    auto unresolved = client().send(get(url), 64);
    ASSERT_FALSE(unresolved.has_value());
    // A name that cannot be resolved is reported as a failed connection, the same kind as a
    // refused port.
    EXPECT_EQ(unresolved.error().kind, HttpErrorKind::connect_failed);

    // The proxy is switched off because a proxy would do the lookup itself and the pin would have
    // no effect.
    HttpsClientOptions options{.proxy = ProxyMode::none};
    options.pinned_host = std::pair<std::string, std::string>{"pinned.invalid", "127.0.0.1"};
    auto pinned = client(options).send(get(url), 64);
    ASSERT_TRUE(pinned.has_value()) << pinned.error().detail;
    EXPECT_EQ(pinned->body, "pinned");
    auto seen = plain->requests();
    ASSERT_EQ(seen.size(), 1u);
    // The pin changes only where the connection goes. The Host header still has the name from the
    // URL, which servers use to pick the site.
    EXPECT_EQ(request_header(seen[0], "Host"), "pinned.invalid:" + std::to_string(plain->port()));
}

// The form is host, the port in the URL, then the port on loopback that really takes the
// connection. All three parts are required.
TEST(ConnectRoute, ParsesTheDriverOptionForm) {
    struct Case {
        const char* text;
        std::optional<ConnectRoute> route;
    };
    // Both ports must be plain digits from 1 to 65535: 0, 70000, "x" and "+443" are each refused,
    // as is an empty host.
    const Case cases[] = {
        {"releases.pelda.example:443:40123", ConnectRoute{"releases.pelda.example", 443, 40123}},
        {"h:8443:1", ConnectRoute{"h", 8443, 1}},
        {"h:443", std::nullopt},
        {":443:1", std::nullopt},
        {"h:0:1", std::nullopt},
        {"h:443:70000", std::nullopt},
        {"h:443:x", std::nullopt},
        {"h:+443:1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto route = parse_connect_route(c.text);
        ASSERT_EQ(route.has_value(), c.route.has_value()) << c.text;
        // Both sides are empty here, so there are no fields to compare.
        if (!route) continue;
        EXPECT_EQ(route->host, c.route->host) << c.text;
        EXPECT_EQ(route->port, c.route->port) << c.text;
        EXPECT_EQ(route->loopback_port, c.route->loopback_port) << c.text;
    }
}

// Whether a shared object whose name begins with `prefix` is mapped into this process.
bool mapped(const std::string& prefix) {
    // Reads at most 64 MiB. If the list cannot be read the text is empty and the answer is false,
    // which would let the first check of the test below pass but fail its last one.
    std::istringstream maps(platform::read_file("/proc/self/maps", 64u << 20).value_or(""));
    for (std::string line; std::getline(maps, line);) {
        // The file name follows the last slash; lines without one are anonymous memory and are
        // skipped. Matching only the beginning lets "libcurl.so" also find names with a version
        // after it.
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// The HTTP library and the TLS libraries it brings come into the process with
// the first client, not with the program. Run in a process of its own, which
// no other test has built a client in.
TEST(HttpLibrary, IsLoadedWithTheFirstClientOnly) {
    // In this style the test program is started afresh for the block below, running just this
    // test. The default style may fork the current process, which would already have the library
    // mapped by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each step has its own exit code, so a failure tells which one broke. _Exit leaves at once,
    // without running destructors or exit handlers. The client is a temporary that is gone before
    // the last check, so the library must stay loaded after it.
    EXPECT_EXIT(
        {
            if (mapped("libcurl.so") || mapped("libssl.so") || mapped("libgnutls.so")) std::_Exit(2);
            if (!HttpsClient::build({})) std::_Exit(3);
            std::_Exit(mapped("libcurl.so") ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "")
        << "2: loaded before any client; 3: no client; 4: a client without the library";
}

// An HTTP library that lacks a function the client needs, or whose set-up
// fails, is never used: building a client answers a transport error naming
// what is wrong, and the program goes on. Each case runs the probe with a
// stand-in library first on its library path.
TEST(HttpLibrary, OneThatCannotBeUsedIsTheClientsTransportError) {
    struct Case {
        const char* stand_in;
        std::string answer;  // the probe's output
    };
    // Each of the first five folders holds a library without the one function it is named after;
    // the answer must name that function. The last has a set-up that fails, and the library's own
    // text is passed on.
    const Case cases[] = {
        {"curl_multi_poll", "transport\nthe HTTP library lacks curl_multi_poll\n"},
        {"curl_easy_init", "transport\nthe HTTP library lacks curl_easy_init\n"},
        {"curl_easy_strerror", "transport\nthe HTTP library lacks curl_easy_strerror\n"},
        {"curl_slist_free_all", "transport\nthe HTTP library lacks curl_slist_free_all\n"},
        {"curl_global_init", "transport\nthe HTTP library lacks curl_global_init\n"},
        {"failing_init", "transport\nstand-in library: set-up refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stand_in);
        // A separate program is needed because the dynamic loader reads LD_LIBRARY_PATH when a
        // process starts; setting it in this one would come too late.
        platform::Command command(QM_HTTP_LIBRARY_PROBE);
        command.env_set("LD_LIBRARY_PATH", std::string(QM_FAKE_CURL_DIR) + "/" + c.stand_in)
            .stdin_to(platform::Stdio::null())
            .stdout_to(platform::Stdio::pipe())
            .stderr_to(platform::Stdio::pipe());
        auto probe = platform::spawn(command);
        ASSERT_TRUE(probe.has_value()) << probe.error();
        std::string out;
        // The output is read to its end before waiting. A child that fills a pipe nobody reads
        // would block, and the wait would never return.
        ASSERT_TRUE(platform::drain_child_output(*probe, [&](std::string_view piece) { out += piece; }).has_value());
        auto status = probe->wait();
        ASSERT_TRUE(status.has_value());
        // The probe must end normally: an unusable library is an error it can report, not a crash
        // or a failed start.
        EXPECT_EQ(status->code(), 0) << status->to_string();
        EXPECT_EQ(out, c.answer);
    }
}

}  // namespace
}  // namespace qm::net
