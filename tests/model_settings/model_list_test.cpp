// Listing a service's models against the model service stand-in on loopback,
// plain and over TLS (a CA made at test time, reached through a connect-to
// route): the request as sent, which key goes along, the status texts, the
// body caps, a redirect left unfollowed and a slow service cut at the limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include <gtest/gtest.h>

#include "model_settings/model_list.h"
#include "net/standin_process.h"

namespace qm::model_settings {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::request_header;
using qm::testing::ScopedEnv;
using qm::testing::StandIn;
using qm::testing::TempDir;
using qm::testing::TestCa;
using records::Profile;

// The tests compare these sentences whole, so a change to the wording in the code under test has
// to be made here too.
const std::string unusable = "服务未返回可用的模型列表。你可以手动填写模型 ID。";
const std::string too_large = "模型列表过大。你可以手动填写模型 ID。";
const std::string timed_out = "获取模型列表超时，请稍后重试。";
const std::string unreachable = "无法获取模型列表，请检查服务地址或手动填写模型 ID。";
const std::string key_required = "请填写 API Key。只有本机回环地址（localhost 或 127.0.0.1）允许留空。";

// Clear set to true asks for the stored key to be dropped: an empty key then stays empty even
// where the id and origin match a stored profile.
records::Input input(std::string id, std::string base, std::string key, bool clear = false) {
    return records::Input{std::move(id), std::move(base), std::move(key), clear};
}

// A loopback port that was free a moment ago: bound, then released.
std::uint16_t closed_port() {
    // SOCK_CLOEXEC keeps the descriptor from passing to a program started while the socket is
    // open, which would hold the port after the close below.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves sin_port at 0, which makes bind choose a free port; getsockname
    // then reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The tests run left to right and stop at the first failure, so bind is not called with a
    // failed descriptor and getsockname is asked only about a bound socket.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback port");
    ::close(fd);
    // The kernel fills in the port in network byte order, while the URL needs the host's number.
    return ntohs(address.sin_port);
}

// The header names of a logged request, in the order sent.
std::vector<std::string> header_names(const json& request) {
    std::vector<std::string> names;
    // Each header is logged as an array with its name first. An entry of another shape makes at()
    // or the conversion to a string throw, so a malformed log fails the test instead of giving a
    // shorter list.
    for (const auto& header : request.at("headers")) names.push_back(header.at(0));
    return names;
}

class ModelList : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new TempDir();
        ca = new TestCa(folder->path() / "ca", {"models.test"}, {"127.0.0.1"});
        plain = new StandIn("model-service", *folder / "plain.json", std::nullopt, *folder / "plain.log");
        tls = new StandIn("model-service", *folder / "tls.json", ca->dir(), *folder / "tls.log");
    }
    static void TearDownTestSuite() {
        delete plain;
        delete tls;
        delete ca;
        delete folder;
    }
    void SetUp() override {
        plain->clear_log();
        tls->clear_log();
        transport = net::TestTransport{ca->ca_file(), {{"models.test", 443, tls->port()}}};
    }

    static std::string local(const std::string& path = "/v1") {
        return "http://127.0.0.1:" + std::to_string(plain->port()) + path;
    }
    // The plain stand-in answers every request with this.
    static void answer(const json& response) { plain->script({{"default", response}}); }

    // The whole list command after the window guard, with these stored profiles.
    static std::expected<std::vector<std::string>, std::string> list(const records::Input& in,
                                                                      std::span<const Profile> stored = {},
                                                                      ModelListLimits limits = {}) {
        // Validation settles the key and the address before anything is sent. Its error is handed
        // back unchanged, so a caller sees refused input and a failed request in the same form.
        auto request = validate_model_service_input(in, stored);
        if (!request) return std::unexpected(request.error());
        return fetch_model_list(*request, limits, transport);
    }

    // Static because gtest creates a new fixture object for each test, while these have to last
    // from SetUpTestSuite to TearDownTestSuite.
    static inline TempDir* folder = nullptr;
    static inline TestCa* ca = nullptr;
    static inline StandIn* plain = nullptr;
    static inline StandIn* tls = nullptr;
    // How list() reaches the TLS stand-in: the test's CA and a route to it.
    static inline net::TestTransport transport;
};

TEST_F(ModelList, AsksWithOneGetAndTheTypedKey) {
    // The list is scripted for this one path, so the models come back only if the address was put
    // together correctly.
    plain->script({{"routes", {{{"path", "/v1/models"}, {"response", {{"models", {"gpt-x", "m2"}}}}}}}});
    // The base carries spaces at both ends and a trailing slash. Both are removed before "/models"
    // is added, which gives /v1/models and not /v1//models.
    EXPECT_EQ(list(input("svc", " " + local("/v1/") + " ", "sk-typed")), (std::vector<std::string>{"gpt-x", "m2"}));
    const auto seen = plain->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["target"], "/v1/models");
    EXPECT_EQ(seen[0]["body"], "");
    // The whole list is compared, so a header added by the HTTP library, such as a User-Agent,
    // would fail here too.
    EXPECT_EQ(header_names(seen[0]), (std::vector<std::string>{"Host", "Accept", "Authorization"}));
    EXPECT_EQ(request_header(seen[0], "Accept"), "application/json");
    EXPECT_EQ(request_header(seen[0], "Authorization"), "Bearer sk-typed");
}

TEST_F(ModelList, WithoutAKeyNoAuthorizationAndLocalhostNeverThroughAProxy) {
    answer({{"models", {"llama3"}}});
    // A proxy that is not there: using it would fail the request.
    ScopedEnv http_proxy("http_proxy", std::string("http://127.0.0.1:9"));
    ScopedEnv upper_proxy("HTTP_PROXY", std::string("http://127.0.0.1:9"));
    ScopedEnv all_proxy("ALL_PROXY", std::string("http://127.0.0.1:9"));
    // With the exception list unset, a direct request cannot be explained by a NO_PROXY entry that
    // names localhost.
    ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    const std::string port = std::to_string(plain->port());
    // Three spellings of a base that may go without a key: a name with a path, the name in
    // capitals without a path, and the address without a path.
    for (const std::string& base : {"http://localhost:" + port + "/v1", "http://LOCALHOST:" + port, local("")}) {
        SCOPED_TRACE(base);
        plain->clear_log();
        EXPECT_EQ(list(input("svc", base, "")), std::vector<std::string>{"llama3"});
        const auto seen = plain->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(header_names(seen[0]), (std::vector<std::string>{"Host", "Accept"}));
        // The base with /v1 asks for /v1/models, and the two without a path ask for /models.
        EXPECT_TRUE(seen[0]["target"] == "/v1/models" || seen[0]["target"] == "/models") << seen[0]["target"];
    }
}

// Every loopback address, not only the two names an empty key is allowed
// for, is asked directly: with every proxy variable naming a recording proxy
// (and no exception list), the typed key reaches the service and the proxy
// receives nothing. A service elsewhere does go through that proxy, which
// shows the variables are in force.
TEST_F(ModelList, EveryLoopbackAddressIsAskedDirectlyAndNothingReachesAProxy) {
    const json models = {{"default", {{"models", {"m1"}}}}};
    StandIn v6("model-service", *folder / "v6.json", std::nullopt, *folder / "v6.log", {"--host", "::1"});
    StandIn other("model-service", *folder / "v4.json", std::nullopt, *folder / "v4.log", {"--host", "127.0.0.2"});
    StandIn proxy("proxy", *folder / "proxy.json", std::nullopt, *folder / "proxy.log");
    v6.script(models);
    other.script(models);
    answer(models["default"]);
    // A request that went through the proxy would come back as 502, so a wrong route shows in the
    // result as well as in the proxy's log.
    proxy.script({{"default", {{"status", 502}}}});
    const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
    // A deque constructs each element in place and does not move those already there when it
    // grows, so a guard that restores a variable is not relocated.
    std::deque<ScopedEnv> env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.emplace_back(name, via);
    env.emplace_back("no_proxy", std::nullopt);
    env.emplace_back("NO_PROXY", std::nullopt);

    struct Case {
        std::string base;
        const StandIn* service;
    };
    const std::string p6 = std::to_string(v6.port());
    const Case cases[] = {
        {"http://[::1]:" + p6 + "/v1", &v6},
        {"http://[0:0:0:0:0:0:0:1]:" + p6 + "/v1", &v6},
        {"http://127.0.0.2:" + std::to_string(other.port()) + "/v1", &other},
        {"http://localhost:" + std::to_string(plain->port()) + "/v1", plain},
        {local("/v1"), plain},
        // The name written fully qualified, and the unspecified addresses,
        // which reach this computer too.
        {"http://localhost.:" + std::to_string(plain->port()) + "/v1", plain},
        {"http://LocalHost.:" + std::to_string(plain->port()) + "/v1", plain},
        {"http://0.0.0.0:" + std::to_string(plain->port()) + "/v1", plain},
        {"http://0:" + std::to_string(plain->port()) + "/v1", plain},
        {"http://[::]:" + p6 + "/v1", &v6},
        {"http://[0:0:0:0:0:0:0:0]:" + p6 + "/v1", &v6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        c.service->clear_log();
        EXPECT_EQ(list(input("svc", c.base, "sk-typed-loopback")), std::vector<std::string>{"m1"});
        const auto seen = c.service->requests();
        // ASSERT and not EXPECT, because seen[0] below must exist.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["target"], "/v1/models");
        EXPECT_EQ(request_header(seen[0], "Authorization"), "Bearer sk-typed-loopback");
        // Checked after each case so that a leak is reported under the address that caused it. The
        // proxy's log is not cleared in this test, so the count of one further down covers the
        // whole run.
        EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front().dump();
    }

    // Names under .invalid do not resolve, so the 502 can come only from the proxy.
    EXPECT_EQ(list(input("svc", "http://models.example.invalid/v1", "sk-elsewhere")), std::unexpected(list_status_text(502)));
    const auto proxied = proxy.requests();
    ASSERT_EQ(proxied.size(), 1u);
    // A plain HTTP request to a proxy carries the full URL as its target, where a direct one
    // carries just the path.
    EXPECT_EQ(proxied[0]["target"], "http://models.example.invalid/v1/models");
}

TEST_F(ModelList, AStoredKeyGoesOnlyToTheServiceItWasSavedFor) {
    // Two saved services, one on loopback where an empty key is allowed and one on a remote host
    // where it is not. The same missing match therefore ends in an empty key for the first kind
    // and an error for the second.
    const std::vector<Profile> stored = {{"svc", local("/v1"), "m", "sk-stored", std::nullopt},
                                         {"remote", "https://models.test/v1", "m", "sk-remote", std::nullopt}};
    const std::string port = std::to_string(plain->port());
    struct Case {
        const char* name;
        records::Input in;
        // The key the request will carry, with an empty string for a request without one, or the
        // text of the refusal.
        std::expected<std::string, std::string> key;
    };
    // A stored key is used when the typed key is blank, clear is not set, and both the id and the
    // origin match. The path is no part of the origin: /v2 still gets the key saved with /v1, but
    // port 1 does not, nor does localhost in place of 127.0.0.1.
    const Case cases[] = {
        {"same id and origin", input("svc", local("/v2"), "  "), "sk-stored"},
        {"a typed key wins", input("svc", local("/v1"), "sk-new"), "sk-new"},
        {"cleared", input("svc", local("/v1"), "", true), ""},
        {"another id", input("other", local("/v1"), ""), ""},
        {"another port", input("svc", "http://127.0.0.1:1/v1", ""), ""},
        {"the same host named otherwise", input("svc", "http://localhost:" + port + "/v1", ""), ""},
        {"the remote key at its origin", input("remote", "https://models.test/v2", ""), "sk-remote"},
        {"the remote key elsewhere", input("remote", "https://other.test/v1", ""), std::unexpected(key_required)},
        {"the remote key on loopback", input("remote", local("/v1"), ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = validate_model_service_input(c.in, stored);
        if (!c.key) {
            // Comparing with std::unexpected is false when the request was accepted, so a missing
            // refusal fails here as well.
            EXPECT_EQ(request, std::unexpected(c.key.error()));
        } else {
            ASSERT_TRUE(request.has_value()) << request.error();
            EXPECT_EQ(request->key, *c.key);
        }
    }
    // And over the wire: the stored key as a bearer, no header at all without one.
    answer({{"models", {"m"}}});
    // The results must hold a value because the log is read by position: the first entry is the
    // matching origin, the second the same port under another name.
    ASSERT_TRUE(list(input("svc", local("/v2"), ""), stored).has_value());
    ASSERT_TRUE(list(input("svc", "http://localhost:" + port + "/v1", ""), stored).has_value());
    const auto seen = plain->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(request_header(seen[0], "Authorization"), "Bearer sk-stored");
    // An absent header reads as nullopt, which differs from an Authorization header with an empty
    // value.
    EXPECT_EQ(request_header(seen[1], "Authorization"), std::nullopt);
}

TEST_F(ModelList, OverTlsToTheServicesOwnName) {
    tls->script({{"routes", {{{"path", "/openai/v1/models"}, {"response", {{"models", {"gpt-x"}}}}}}}});
    EXPECT_EQ(list(input("svc", "https://models.test/openai/v1", "sk-tls")), std::vector<std::string>{"gpt-x"});
    const auto seen = tls->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["tls"], true);
    // The Host header keeps the service's name and has no port, so the route changes where the
    // connection goes but not what the service is told.
    EXPECT_EQ(request_header(seen[0], "Host"), "models.test");
    EXPECT_EQ(request_header(seen[0], "Authorization"), "Bearer sk-tls");

    // The same stand-in without the CA the test made is not trusted.
    transport = net::TestTransport{std::nullopt, {{"models.test", 443, tls->port()}}};
    // A certificate that cannot be verified gives the general connection text; there is no
    // separate sentence for TLS failures.
    EXPECT_EQ(list(input("svc", "https://models.test/openai/v1", "sk-tls")), std::unexpected(unreachable));
}

TEST_F(ModelList, EachStatusHasItsSentenceAndARedirectIsNotFollowed) {
    struct Case {
        json response;
        std::expected<std::vector<std::string>, std::string> result;
    };
    const std::string redirect = "服务返回了重定向，请填写实际的服务地址。";
    const std::string denied = "服务拒绝访问模型列表，请确认 API Key 有效。";
    const auto location = [](int status) {
        return json{{"status", status}, {"headers", {{"Location", local("/v1/models/")}}}};
    };
    // The 401 and 500 entries that carry a good list show that the status is judged before the
    // body. Among the 2xx answers, the body must be an object whose "data" is an array: an empty
    // array is a valid empty list, while an object under "data" or a top-level "models" is not
    // usable.
    const Case cases[] = {
        {{{"status", 200}, {"models", {"a"}}}, std::vector<std::string>{"a"}},
        {{{"status", 203}, {"models", {"a"}}}, std::vector<std::string>{"a"}},
        {{{"status", 401}, {"models", {"a"}}}, std::unexpected(denied)},
        {{{"status", 403}}, std::unexpected(denied)},
        {location(301), std::unexpected(redirect)},
        {location(302), std::unexpected(redirect)},
        {location(307), std::unexpected(redirect)},
        {location(308), std::unexpected(redirect)},
        {{{"status", 300}}, std::unexpected(redirect)},
        {{{"status", 304}}, std::unexpected(redirect)},
        {{{"status", 404}}, std::unexpected(std::string("服务未返回模型列表（HTTP 404）。你可以手动填写模型 ID。"))},
        {{{"status", 500}, {"models", {"a"}}},
         std::unexpected(std::string("服务未返回模型列表（HTTP 500）。你可以手动填写模型 ID。"))},
        {{{"status", 429}}, std::unexpected(std::string("服务未返回模型列表（HTTP 429）。你可以手动填写模型 ID。"))},
        // A refusal comes before the size of its body.
        {{{"status", 401}, {"fill", {{"byte", "x"}, {"count", 2'000'000}}}}, std::unexpected(denied)},
        {{{"status", 204}}, std::unexpected(unusable)},
        {{{"status", 200}, {"json", {1, 2}}}, std::unexpected(unusable)},
        {{{"status", 200}, {"body", "<html>models</html>"}}, std::unexpected(unusable)},
        {{{"status", 200}, {"json", {{"data", {{"id", "a"}}}}}}, std::unexpected(unusable)},
        {{{"status", 200}, {"json", {{"models", {"a"}}}}}, std::unexpected(unusable)},
        {{{"status", 200}, {"json", {{"data", json::array()}}}}, std::vector<std::string>{}},
        {{{"drop", true}}, std::unexpected(unreachable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response.dump());
        plain->clear_log();
        answer(c.response);
        EXPECT_EQ(list(input("svc", local(), "sk")), c.result);
        // One request in each case, the dropped connection included, means that neither a redirect
        // nor a failure leads to a second attempt.
        EXPECT_EQ(plain->requests().size(), 1u);
    }
}

TEST_F(ModelList, TheBodyIsCappedAtOneMebibyte) {
    // A real list padded to exactly the cap is read whole.
    std::string body = R"({"data":[{"id":"m"}],"pad":")";
    // The 2 leaves room for the closing quote and brace. The opening part is 28 bytes, so the
    // padding is 1048576 - 28 - 2 = 1048546 bytes and the total is exactly the cap.
    body += std::string(1048576 - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), 1048576u);
    answer({{"body", body}});
    EXPECT_EQ(list(input("svc", local(), "sk")), std::vector<std::string>{"m"});

    struct Case {
        const char* name;
        json response;
    };
    // One byte more than the body accepted above, so the two together pin the limit from both
    // sides.
    const json over = {{"byte", "x"}, {"count", 1048577}};
    // The cap has to hold however the length is made known. The second case sends two bytes and
    // closes, so its refusal can come only from the announced length; the last two announce none,
    // so the bytes must be counted as they arrive.
    const Case cases[] = {
        {"announced one byte over", {{"fill", over}}},
        {"announced one byte over, sending little", {{"body", "{}"}, {"content_length", 1048577}, {"close_after_bytes", 2}}},
        {"no length, one byte over", {{"fill", over}, {"content_length", nullptr}}},
        {"chunked, one byte over", {{"fill", over}, {"chunked", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.response);
        EXPECT_EQ(list(input("svc", local(), "sk")), std::unexpected(too_large));
    }
}

TEST_F(ModelList, ASlowOrSilentServiceIsCutAtTheLimit) {
    // Both limits lie well below the 1500 ms delays scripted here, so a request that waited for
    // the service could not pass as cut off.
    const ModelListLimits short_limits{200ms, 400ms};
    struct Case {
        const char* name;
        json response;
    };
    // The trickle sends 4000 bytes in pieces of 100 with 50 ms between them, about two seconds in
    // all. It is never silent for long, so it is stopped only by a limit on the whole request, not
    // by one on the gap between bytes.
    const Case cases[] = {
        {"answers late", {{"delay_ms", 1500}, {"models", {"a"}}}},
        {"stalls inside the body", {{"models", {"a", "b"}}, {"stall_after_bytes", 10}, {"stall_ms", 1500}}},
        {"trickles", {{"fill", {{"byte", " "}, {"count", 4000}}}, {"piece_bytes", 100}, {"piece_delay_ms", 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.response);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(list(input("svc", local(), "sk"), {}, short_limits), std::unexpected(timed_out));
        // The bound leaves a second above the longer limit for a busy machine, yet stays below
        // 1500 ms, when the late answer would arrive.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
    }
    // The TLS handshake counts towards the connect limit.
    tls->script({{"default", {{"models", {"a"}}}}, {"handshake_delay_ms", 1500}});
    EXPECT_EQ(list(input("svc", "https://models.test/v1", "sk"), {}, short_limits), std::unexpected(timed_out));
    tls->script({{"default", {{"models", {"a"}}}}});

    // Nothing listening is no time-out.
    EXPECT_EQ(list(input("svc", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1", "sk")),
              std::unexpected(unreachable));
}

TEST(ReadModelList, TakesTrimmedUniqueUsableIdsInOrder) {
    struct Case {
        const char* name;
        std::string body;
        std::expected<std::vector<std::string>, std::string> models;
    };
    const Case cases[] = {
        {"the usual form", R"({"object":"list","data":[{"id":"a","object":"model"},{"id":"b"}]})",
         std::vector<std::string>{"a", "b"}},
        {"spaces, a repeat, no id and a number",
         R"({"data":[{"id":"  gpt 4  "},{"id":"gpt 4"},{"name":"x"},7]})", std::vector<std::string>{"gpt 4"}},
        {"ids that are not usable",
         R"({"data":[{"id":""},{"id":"   "},{"id":5},{"id":null},{"id":["a"]},{"id":"a\u0001b"},{"id":"a\u007fb"},)"
         R"({"id":"a\u0085b"},{"id":"a\u009fb"},{"id":"ok"}]})",
         std::vector<std::string>{"ok"}},
        {"Unicode white space trimmed", R"({"data":[{"id":"\u3000qwen\u00a0"}]})", std::vector<std::string>{"qwen"}},
        {"the later data wins", R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})", std::vector<std::string>{"b"}},
        {"an empty list", R"({"data":[]})", std::vector<std::string>{}},
        {"a bare array", R"([{"id":"a"}])", std::unexpected(unusable)},
        {"data not an array", R"({"data":{"id":"a"}})", std::unexpected(unusable)},
        {"data null", R"({"data":null})", std::unexpected(unusable)},
        {"not JSON", "data: a", std::unexpected(unusable)},
        {"JSON and more", R"({"data":[]} x)", std::unexpected(unusable)},
        {"empty", "", std::unexpected(unusable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_model_list(c.body), c.models);
    }

    // Builds a list of count ids, each filled up with zeros to width. Filling can make ids equal,
    // as m1 and m10 both become m1000 at width 5, and repeats are dropped, so a width is used here
    // only with a single id.
    const auto many = [](std::size_t count, std::size_t width) {
        std::string body = R"({"data":[)";
        for (std::size_t i = 0; i < count; ++i) {
            std::string id = "m" + std::to_string(i);
            // Taking the larger size means resize only lengthens: a width of 0 leaves m0, m1 and
            // so on as they are.
            id.resize(std::max(id.size(), width), '0');
            body += (i ? "," : "") + std::string(R"({"id":")") + id + "\"}";
        }
        return body + "]}";
    };
    auto first_500 = read_model_list(many(600, 0));
    ASSERT_TRUE(first_500.has_value());
    ASSERT_EQ(first_500->size(), 500u);
    // Of m0 to m599 the first 500 are kept, so the last is m499. A longer list is cut and not
    // refused.
    EXPECT_EQ(first_500->back(), "m499");
    // An id may have 256 characters. One of 257 is left out like other unusable ids, so the result
    // is an empty list and not an error.
    EXPECT_EQ(read_model_list(many(1, 256))->size(), 1u);
    EXPECT_EQ(read_model_list(many(1, 257))->size(), 0u);
}

TEST(ValidateListInput, InputRulesInOrderAndTheModelsAddress) {
    const std::string invalid = "模型配置或 API Key 无效。";
    const std::string bad_url = "请填写有效的 HTTP 或 HTTPS 模型服务地址。";
    struct Case {
        records::Input in;
        // Holds the address that will be asked, or the text of the first rule the input breaks.
        std::expected<std::string, std::string> url;  // the models address
    };
    // Inputs that break two rules fix the order: "a.b" or an overlong key with the base "nonsense"
    // gives the text for an invalid id or key, and a query with an empty key gives the address
    // text, not the request for a key. A line break at the end of a key is refused, not trimmed.
    const Case cases[] = {
        {input("svc", "https://api.example.test/v1", "sk"), "https://api.example.test/v1/models"},
        {input("svc", " https://api.example.test/v1/ ", "sk"), "https://api.example.test/v1/models"},
        {input("svc", "https://api.example.test/v1//", "sk"), "https://api.example.test/v1/models"},
        {input("svc", "https://api.example.test", "sk"), "https://api.example.test/models"},
        {input("svc", "http://localhost:11434/v1", ""), "http://localhost:11434/v1/models"},
        {input("a.b", "nonsense", "sk"), std::unexpected(invalid)},
        {input("", "https://api.example.test/v1", "sk"), std::unexpected(invalid)},
        {input(std::string(65, 'i'), "https://api.example.test/v1", "sk"), std::unexpected(invalid)},
        {input("svc", "nonsense", std::string(16385, 'k')), std::unexpected(invalid)},
        {input("svc", "https://api.example.test/v1", "sk\n"), std::unexpected(invalid)},
        {input("svc", "https://me@api.example.test/v1", "sk"), std::unexpected(bad_url)},
        {input("svc", "https://api.example.test/v1?x=1", ""), std::unexpected(bad_url)},
        {input("svc", "https://api.example.test/v1#x", "sk"), std::unexpected(bad_url)},
        {input("svc", "https://a.test/" + std::string(2034, 'v'), "sk"), std::unexpected(bad_url)},
        {input("svc", "https://api.example.test/v1", ""), std::unexpected(key_required)},
        {input("svc", "http://127.0.0.2:11434/v1", ""), std::unexpected(key_required)},
    };
    for (const auto& c : cases) {
        // Shortened because some ids and addresses are built far longer than a readable trace.
        SCOPED_TRACE(c.in.id.substr(0, 8) + " " + c.in.base_url.substr(0, 40));
        auto request = validate_model_service_input(c.in, {});
        if (!c.url) {
            // An accepted request yields an empty string here, which equals none of the expected
            // texts, so wrongly accepted input fails without reading an error that is not there.
            EXPECT_EQ(request ? std::string() : request.error(), c.url.error());
            continue;
        }
        ASSERT_TRUE(request.has_value()) << request.error();
        EXPECT_EQ(request->models_url.href(), *c.url);
    }
    EXPECT_TRUE(validate_model_service_input(input("svc", "https://a.test/" + std::string(2033, 'v'), std::string(16384, 'k')), {}));
}

}  // namespace
}  // namespace qm::model_settings
