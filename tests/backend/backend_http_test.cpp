// The two hand-written HTTP clients against a scripted peer on loopback:
// the exact request bytes, reply splitting, caps, time-outs and every text.

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend_http.h"
#include "backend/loopback_socket.h"
#include "backend/test_support.h"
#include "platform/os_error.h"
#include "records/json_writer.h"

namespace qm::backend {
namespace {

using namespace std::chrono_literals;
using qm::testing::PeerServer;

// A well-formed ticket is the prefix plus 64 lowercase hex digits; this one uses the lowest and
// the highest digit, 32 times each.
const std::string kTicket = "qlt_" + std::string(32, '0') + std::string(32, 'f');

// A port nobody listens on.
std::uint16_t closed_port() {
    // Binding to port 0 lets the system pick a free port, so no fixed number can collide with a
    // service on the test machine.
    auto port = try_bind_loopback(0);
    EXPECT_TRUE(port.has_value());
    return *port;
}

// A reply of exactly `total` bytes with a JSON string body.
std::string reply_of_size(std::size_t total) {
    // The head, including the opening quote, is 20 bytes, and the closing quote makes 21 bytes of
    // framing. A total of 1000 therefore carries 979 x's. The total must be at least 21, or the
    // unsigned subtraction wraps.
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n\"";
    return head + std::string(total - head.size() - 1, 'x') + "\"";
}

// Sends `bytes` one byte every 20 ms until the client goes away.
void trickle(int fd, const std::string&) {
    // The loop is bounded at 500 bytes, about 10 seconds, so the peer finishes even if a client
    // never hangs up.
    for (int i = 0; i < 500; ++i) {
        // With MSG_NOSIGNAL, writing to a closed connection returns an error instead of raising
        // SIGPIPE, which would by default kill the whole test process. That error is how the peer
        // learns that the client has gone.
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(20ms);
    }
}

// The connection stays open and silent, so the client meets a wait rather than an end of stream,
// which would count as an empty reply.
void never_answer(int fd, const std::string&) { qm::testing::hold_until_client_closes(fd); }

TEST(SplitHttpResponse, StatusIsTheSecondWordAndBodyFollowsTheFirstBlankLine) {
    struct Case {
        std::string reply;
        // No value means that no usable status was found, so the body is not reported either.
        std::optional<std::pair<std::uint16_t, std::string>> expected;
    };
    // Parsing is lenient about layout: leading blanks, runs of spaces or tabs and a plus sign
    // before the digits all pass, and a missing blank line just gives an empty body. It is strict
    // about the number: 65535 is the largest that fits 16 bits, 65536 is refused rather than
    // wrapped to 0, and "2OO" with letters O is not read as 2.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore", std::pair<std::uint16_t, std::string>{200, "body\r\n\r\nmore"}},
        {"  HTTP/1.1 \t +404  Not Found\r\n\r\n", std::pair<std::uint16_t, std::string>{404, ""}},
        {"HTTP/1.1 503 Busy\r\nNo-Blank-Line: yes", std::pair<std::uint16_t, std::string>{503, ""}},
        {"HTTP/1.1 65535 X\r\n\r\n", std::pair<std::uint16_t, std::string>{65535, ""}},
        {"HTTP/1.1 65536 X\r\n\r\n", std::nullopt},
        {"HTTP/1.1 -1 X\r\n\r\n", std::nullopt},
        {"HTTP/1.1 + X\r\n\r\n", std::nullopt},
        {"HTTP/1.1 2OO OK\r\n\r\n", std::nullopt},
        {"HTTP/1.1\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(split_http_response(c.reply), c.expected);
    }
}

TEST(SimpleRequest, SendsTheExactRequestBytes) {
    PeerServer peer(PeerServer::replying("HTTP/1.1 200 OK\r\n\r\n{}"));
    // The peer's port is known only at run time, so the expected Host line is built from it.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";

    ASSERT_TRUE(backend_simple_request(peer.port(), "POST", "/api/auth/handover", "0123abcd").has_value());
    ASSERT_TRUE(backend_simple_request(peer.port(), "GET", "/api/health/quick", std::nullopt).has_value());
    const auto requests = peer.requests();
    // This must stop the test on a mismatch, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    // A given key becomes a Bearer line between Host and Content-Length. The POST has no body but
    // still states a length of 0.
    EXPECT_EQ(requests[0], "POST /api/auth/handover HTTP/1.1\r\n" + host +
                               "Authorization: Bearer 0123abcd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Without a key the Authorization line is left out altogether, not sent empty.
    EXPECT_EQ(requests[1], "GET /api/health/quick HTTP/1.1\r\n" + host +
                               "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(SimpleRequest, AnswersWhateverStatusTheReplyHas) {
    struct Case {
        std::string reply;
        std::expected<BackendReply, std::string> expected;
    };
    // Any parsable status is a success here, 503 included, and judging it is left to the caller.
    // The body is passed on as raw bytes, so \xff\xfe survives although it is not UTF-8. Only a
    // reply without a status, such as an empty one, is an error.
    const Case cases[] = {
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", BackendReply{503, "busy"}},
        {"HTTP/1.1 200 OK\r\nX-No-Blank: 1", BackendReply{200, ""}},
        {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", BackendReply{200, "\xff\xfe"}},
        {"nonsense", std::unexpected("后端应答无法解析")},
        {"", std::unexpected("后端应答无法解析")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        PeerServer peer(PeerServer::replying(c.reply));
        EXPECT_EQ(backend_simple_request(peer.port(), "GET", "/", std::nullopt), c.expected);
    }
}

TEST(SimpleRequest, StalledTricklingOrFloodingPeersEndWithThePlatformText) {
    const std::string timed_out = platform::os_error_text(ETIMEDOUT);
    // The read time-out is shorter than the deadline, so a silent peer trips it first, at 200 ms.
    // A trickling peer sends every 20 ms, well inside it, and runs on to the 400 ms deadline.
    SimpleRequestLimits short_limits{.connect_timeout = 1000ms, .io_timeout = 200ms, .deadline = 400ms,
                                     .max_reply_bytes = 1000};
    {
        PeerServer peer(never_answer);
        EXPECT_EQ(backend_simple_request(peer.port(), "GET", "/", std::nullopt, short_limits),
                  std::unexpected(timed_out));
    }
    {
        // A byte every 20 ms never lets a read time out: only the deadline
        // ends the exchange, and it is the caller's, far below the default.
        PeerServer peer(trickle);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(backend_simple_request(peer.port(), "GET", "/", std::nullopt, short_limits),
                  std::unexpected(timed_out));
        EXPECT_LT(std::chrono::steady_clock::now() - started, SimpleRequestLimits{}.deadline / 2);
    }
    {
        // The cap counts the whole reply, head included: 1001 bytes is one too many, while exactly
        // 1000 in the next block still passes.
        PeerServer peer(PeerServer::replying(reply_of_size(1001)));
        EXPECT_EQ(backend_simple_request(peer.port(), "GET", "/", std::nullopt, short_limits),
                  std::unexpected(platform::os_error_text(EMSGSIZE)));
    }
    {
        PeerServer peer(PeerServer::replying(reply_of_size(1000)));
        EXPECT_TRUE(backend_simple_request(peer.port(), "GET", "/", std::nullopt, short_limits).has_value());
    }
    EXPECT_EQ(backend_simple_request(closed_port(), "GET", "/", std::nullopt),
              std::unexpected(platform::os_error_text(ECONNREFUSED)));
}

// A caller that may be told to stop is let go while the peer still holds its
// answer back, long before the read's own time-out; asked, a peer that
// answers is waited for as before.
TEST(SimpleRequest, ACancelEndsTheWaitForAPeerThatNeverAnswers) {
    // Both the read time-out and the deadline are a minute, so a prompt return can only come from
    // the cancel callback.
    SimpleRequestLimits limits{.connect_timeout = 1000ms, .io_timeout = 60'000ms, .deadline = 60'000ms};
    int asked = 0;
    // Answers false for calls one to three and true on the fourth.
    limits.cancelled = [&] { return ++asked > 3; };  // counted, not timed
    {
        PeerServer peer(never_answer);
        EXPECT_EQ(backend_simple_request(peer.port(), "GET", "/", std::nullopt, limits),
                  std::unexpected(platform::os_error_text(ECANCELED)));
        // Exactly 4 also shows that the client stops asking once it has been told to cancel.
        EXPECT_EQ(asked, 4) << "the cancel was not asked between the short waits";
    }
    {
        // The lambda holds the counter by reference, so it has to be reset before the second
        // exchange. A threshold of 1000 keeps the answer at false while the peer replies.
        asked = 0;
        limits.cancelled = [&] { return ++asked > 1000; };
        PeerServer peer(PeerServer::replying("HTTP/1.1 200 OK\r\n\r\n{}"));
        const auto reply = backend_simple_request(peer.port(), "GET", "/", std::nullopt, limits);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->status, 200);
    }
    // The port is closed, so a connection attempt would end in ECONNREFUSED. Getting ECANCELED
    // instead shows that the callback is asked before connecting.
    limits.cancelled = [] { return true; };
    EXPECT_EQ(backend_simple_request(closed_port(), "GET", "/", std::nullopt, limits),
              std::unexpected(platform::os_error_text(ECANCELED)))
        << "a caller told to stop first connects nowhere";
}

TEST(JsonRequest, SendsTheExactRequestBytes) {
    PeerServer peer(PeerServer::replying("HTTP/1.1 200 OK\r\n\r\n{}"));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";

    // An empty name is still sent as an empty string; the key is not dropped from the body.
    ASSERT_TRUE(request_native_pair(peer.port(), kTicket, "c1", "").has_value());
    ASSERT_TRUE(backend_http_request(peer.port(), "GET", "/api/computers/identity", std::nullopt, std::nullopt));
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The body is compact JSON with the keys in this order, 31 bytes long, and Content-Length has
    // to match that size.
    const std::string body = R"({"connector_id":"c1","name":""})";
    EXPECT_EQ(requests[0], "POST /api/computers/native-pair HTTP/1.1\r\n" + host + "Authorization: Native " +
                               kTicket + "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Unlike the simple client, this one sends Content-Type even when there is no body.
    EXPECT_EQ(requests[1], "GET /api/computers/identity HTTP/1.1\r\n" + host +
                               "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(JsonRequest, JudgesTheReply) {
    struct Case {
        std::string name;
        std::string reply;
        // Either the status with the parsed JSON, or the fixed error text.
        std::expected<std::pair<std::uint16_t, records::Value>, std::string> expected;
    };
    // The cap of 16384 covers the whole reply, so the longest accepted string is 16384 - 21 =
    // 16363 characters. Redirects are refused even with a valid JSON body, while 404 and 409 are
    // handed to the caller as answers. A missing blank line leaves an empty body, which is not
    // JSON and so fails here, though the simple client accepts it. In the UTF-8 row, \xc3 opens a
    // two-byte sequence that \x28 cannot continue.
    const Case cases[] = {
        {"exactly the cap", reply_of_size(16384), std::pair{std::uint16_t{200}, records::Value(std::string(16384 - 21, 'x'))}},
        {"one byte over the cap", reply_of_size(16385), std::unexpected("本机服务应答过长")},
        {"far over the cap", reply_of_size(100000), std::unexpected("本机服务应答过长")},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n{}", std::unexpected("本机配对拒绝重定向")},
        {"300 is a redirect", "HTTP/1.1 300 X\r\n\r\n{}", std::unexpected("本机配对拒绝重定向")},
        {"404 is an answer", "HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"x\"}",
         std::pair{std::uint16_t{404}, records::Value(records::Object{{"error", "x"}})}},
        {"409 is an answer", "HTTP/1.1 409 Conflict\r\n\r\n[1]", std::pair{std::uint16_t{409}, records::Value(records::Array{records::Value::unsigned_integer(1)})}},
        {"no blank line", "HTTP/1.1 200 OK\r\nA: b", std::unexpected("本机服务应答无效")},
        {"empty body", "HTTP/1.1 200 OK\r\n\r\n", std::unexpected("本机服务应答无效")},
        {"body not JSON", "HTTP/1.1 200 OK\r\n\r\n{nope", std::unexpected("本机服务应答无效")},
        {"not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\"\xc3\x28\"", std::unexpected("本机服务应答无效")},
        {"no status", "garbage\r\n\r\n{}", std::unexpected("本机服务应答无效")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerServer peer(PeerServer::replying(c.reply));
        auto got = backend_http_request(peer.port(), "GET", "/api/computers/identity", std::nullopt, std::nullopt);
        // Both sides must agree on success or failure before either is unwrapped below; the
        // message shows what actually came back.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? records::to_json_text(got->json) : got.error());
        if (got) {
            EXPECT_EQ(got->status, c.expected->first);
            EXPECT_EQ(got->json, c.expected->second);
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
}

TEST(JsonRequest, TimeOutsAndTransportFailuresHaveFixedTexts) {
    // The same timing as for the simple client, but here the two kinds of time-out have different
    // texts: silence for 200 ms gives the first, reaching the 400 ms deadline gives the second.
    const JsonRequestLimits short_limits{.connect_timeout = 1000ms, .io_timeout = 200ms, .deadline = 400ms};
    {
        PeerServer peer(never_answer);
        EXPECT_EQ(backend_http_request(peer.port(), "GET", "/", std::nullopt, std::nullopt, short_limits).error(),
                  "本机服务应答不可用");
    }
    {
        PeerServer peer(trickle);
        EXPECT_EQ(backend_http_request(peer.port(), "GET", "/", std::nullopt, std::nullopt, short_limits).error(),
                  "本机服务没有及时应答");
    }
    EXPECT_EQ(backend_http_request(closed_port(), "GET", "/", std::nullopt, std::nullopt).error(), "本机服务没有应答");
    {
        PeerServer peer(PeerServer::replying("HTTP/1.1 200 OK\r\n\r\n{}"));
        // The byte \xff never occurs in valid UTF-8, so this name cannot go into a JSON body. The
        // peer would have answered 200, so the error comes from the request itself.
        EXPECT_EQ(request_native_pair(peer.port(), kTicket, "c1", "bad \xff name").error(), "本机配对请求无效");
    }
}

TEST(NativePair, MalformedTicketIsRefusedBeforeAnyConnection) {
    PeerServer peer(PeerServer::replying("HTTP/1.1 200 OK\r\n\r\n{}"));
    const std::string hex = std::string(64, 'a');
    // Each ticket breaks the format in one way: uppercase digits, wrong prefix, 63 digits, 65
    // digits, a letter beyond f, and nothing at all.
    for (const std::string& ticket : {"qlt_" + std::string(64, 'A'), "abc_" + hex, "qlt_" + hex.substr(1),
                                     "qlt_" + hex + "0", "qlt_" + std::string(63, 'a') + "g", std::string()}) {
        SCOPED_TRACE(ticket);
        EXPECT_EQ(request_native_pair(peer.port(), ticket, "c1", "n").error(), "本机启动票据无效");
    }
    // Checked once after the loop, so it covers all the tickets: none of them reached the peer.
    EXPECT_EQ(peer.connections(), 0u);
}

TEST(AuthHandover, AcceptsOnlyAPlainCodeWithStatus200) {
    const std::string code20(20, 'a');
    struct Case {
        std::string reply;
        std::optional<std::string> code;  // none: refused
    };
    // The accepted length runs from 20 to 200 characters: 6 + 194 = 200 passes, 19 and 201 do not.
    // Letters, digits, hyphen and underscore are allowed, a dot is not. A good code is still
    // refused under status 201 or under another key.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n{\"code\":\"" + code20 + "\"}", code20},
        {"HTTP/1.1 200 OK\r\n\r\n{\"code\": \"Az09-_" + std::string(194, 'b') + "\"}", "Az09-_" + std::string(194, 'b')},
        {"HTTP/1.1 200 OK\r\n\r\n{\"code\":\"" + std::string(19, 'a') + "\"}", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n{\"code\":\"" + std::string(201, 'a') + "\"}", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n{\"code\":\"" + code20 + ".x\"}", std::nullopt},
        {"HTTP/1.1 201 Created\r\n\r\n{\"code\":\"" + code20 + "\"}", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n{\"token\":\"" + code20 + "\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        PeerServer peer(PeerServer::replying(c.reply));
        auto got = request_auth_handover(peer.port(), "key");
        if (c.code) {
            // The handover carries the port that was asked, which the address below is built from.
            ASSERT_EQ(got, (AuthHandover{peer.port(), *c.code}));
            EXPECT_EQ(got->address(),
                      "http://127.0.0.1:" + std::to_string(peer.port()) + "/api/auth/handover/" + *c.code);
        } else {
            EXPECT_EQ(got, std::unexpected("后端没有给出交接码"));
        }
    }
    // A transport failure keeps the platform's own text, so it can be told apart from a backend
    // that answered without a usable code.
    EXPECT_EQ(request_auth_handover(closed_port(), "key"), std::unexpected(platform::os_error_text(ECONNREFUSED)));
}

// The live window is sent to the handover's URL without parsing its address:
// the URL built from the parts must be what the parser makes of the address.
TEST(AuthHandover, ItsUrlIsTheParsedAddress) {
    const std::string longest = "Az09-_" + std::string(194, 'b');
    // Ports 1 and 65535 are the ends of the range. Port 80 is the http default, which URL parsers
    // commonly leave out of the text, and the built URL must treat it the same way; 443 is the
    // default for https only.
    for (const AuthHandover& handover : {AuthHandover{4100, std::string(20, 'a')}, AuthHandover{1, longest},
                                        AuthHandover{65535, "a-b_c-d_e-f_g-h_i-j_"}, AuthHandover{80, longest},
                                        AuthHandover{443, std::string(20, '0')}}) {
        SCOPED_TRACE(handover.address());
        const auto parsed = net::Url::parse(handover.address());
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        const net::Url built = handover.url();
        EXPECT_EQ(built.href(), parsed->href());
        EXPECT_EQ(built.origin(), parsed->origin());
        // The parts are compared as well, since equal text alone would not show that port, path
        // and query were split alike.
        EXPECT_EQ(built.port, parsed->port);
        EXPECT_EQ(built.path, parsed->path);
        EXPECT_EQ(built.query, parsed->query);
        EXPECT_EQ(built.fragment, parsed->fragment);
        EXPECT_EQ(built.host, parsed->host);
    }
}

TEST(AuthorizeRequests, KeepsOnlyPlainStringIds) {
    const std::string good1(20, 'a'), good2 = "Req_-" + std::string(30, '9');
    struct Case {
        std::string name;
        std::string reply;
        std::vector<std::string> expected;
    };
    // In the mixed row a bad entry is skipped without losing its neighbours, and order is kept.
    // Dropped are a 19-character id, a number, an object without an id, a bare string that would
    // itself be a valid id, and a 22-character id that fails only for its dots. The other rows
    // yield an empty list.
    const Case cases[] = {
        {"mixed", "HTTP/1.1 200 OK\r\n\r\n{\"requests\":[{\"id\":\"" + good1 + "\"},{\"id\":\"" + std::string(19, 'a') +
                      "\"},{\"id\":7},{\"name\":\"x\"},\"" + good1 + "\",{\"id\":\"bad.id.bad.id.bad.id.x\"},{\"id\":\"" +
                      good2 + "\"}]}",
         {good1, good2}},
        {"status not 200", "HTTP/1.1 401 X\r\n\r\n{\"requests\":[{\"id\":\"" + good1 + "\"}]}", {}},
        {"not JSON", "HTTP/1.1 200 OK\r\n\r\n{\"requests\":[", {}},
        {"requests not an array", "HTTP/1.1 200 OK\r\n\r\n{\"requests\":{\"id\":\"" + good1 + "\"}}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerServer peer(PeerServer::replying(c.reply));
        EXPECT_EQ(fetch_authorize_requests(peer.port(), "key"), c.expected);
    }
    // A refused connection also gives an empty list, so a caller cannot tell a failure from having
    // no requests.
    EXPECT_TRUE(fetch_authorize_requests(closed_port(), "key").empty());
}

TEST(ConsentPage, IdIsInsertedUnchanged) {
    // Hyphen and underscore need no percent-encoding in a query, so an id made of the accepted
    // characters can be inserted as it stands.
    EXPECT_EQ(consent_page_url(8123, "abc-DEF_123"), "http://127.0.0.1:8123/autorizar?req=abc-DEF_123");
}

}  // namespace
}  // namespace qm::backend
