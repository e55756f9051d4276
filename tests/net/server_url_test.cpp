// Which server addresses are accepted and how they are written, and the
// loopback tests built on them.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/server_url.h"

namespace {

using qm::net::has_loopback_http_prefix;
using qm::net::is_local_backend_url;
using qm::net::local_origin;
using qm::net::normalize_server_url;
using qm::net::Url;
using std::nullopt;

TEST(NormalizeServerUrl, Table) {
    struct Case {
        const char* text;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        // https with any host: lower case, default port, path, query and
        // fragment dropped, never a trailing slash
        {"  HTTPS://Example.COM:443/Some/Path?q=1#top  ", "https://example.com"},
        {"https://example.com:8443", "https://example.com:8443"},
        {"https://example.com:0443/", "https://example.com"},
        {"https://Bücher.de/", "https://xn--bcher-kva.de"},
        {"https://[2001:DB8::1]:8443/x", "https://[2001:db8::1]:8443"},
        {"https://example.com./", "https://example.com."},
        {"https://@example.com/", "https://example.com"},  // an empty user name is no user name
        {"https://203.0.113.9", "https://203.0.113.9"},
        // http only on the three loopback hosts, in whatever spelling parses to them
        {"http://LOCALHOST:80/", "http://localhost"},
        {"http://[::1]:8765/a/b?c", "http://[::1]:8765"},
        {"HTTP://[0:0::1]", "http://[::1]"},
        {"http://127.0.0.1:4100/org/a/home?x=1#y", "http://127.0.0.1:4100"},
        {"http://127.1:4100", "http://127.0.0.1:4100"},
        {"http://0x7f000001:3000/", "http://127.0.0.1:3000"},
        {"http://localhost:0", "http://localhost:0"},
        // every Unicode white space around the address is ignored
        {"\t\n https://example.com \r\v\f", "https://example.com"},
        {"\u3000\u00a0https://example.com\u2029\u0085", "https://example.com"},
        {"\u2003http://localhost:3000\u202f\u205f\u1680", "http://localhost:3000"},
        // refused
        {"http://example.com", nullopt},
        {"http://192.168.1.2:3000", nullopt},
        {"http://127.0.0.2:4100", nullopt},
        {"http://localhost.:4100", nullopt},
        {"http://[::2]:4100", nullopt},
        {"ftp://example.com", nullopt},
        {"ws://localhost:3000", nullopt},
        {"file:///C:/home", nullopt},
        {"quillmar://pair?server=https://example.com", nullopt},
        {"https://user@example.com", nullopt},
        {"https://:secret@example.com", nullopt},
        {"http://user:pw@localhost:3000", nullopt},
        {"example.com", nullopt},
        {"localhost:3000", nullopt},
        {"//example.com", nullopt},
        {"https://exa mple.com", nullopt},
        {"https://example.com:65536", nullopt},
        {"https\u3000://example.com", nullopt},  // white space inside is not trimmed
        {"", nullopt},
        {" \u3000 ", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_server_url(c.text), c.origin) << c.text;
}

// The local origin is written so that pages of the local home normalise to
// it byte for byte, for any port but 80, whose origin drops the port.
TEST(NormalizeServerUrl, LocalOriginIsItsOwnNormalForm) {
    for (std::uint16_t port : {1, 1023, 4100, 49152, 65535}) {
        const std::string origin = local_origin(port);
        EXPECT_EQ(origin, "http://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(normalize_server_url(origin), origin);
        EXPECT_EQ(normalize_server_url(origin + "/org/a/home?x=1#y"), origin);
        EXPECT_TRUE(has_loopback_http_prefix(origin));
    }
    EXPECT_EQ(normalize_server_url(local_origin(80)), "http://127.0.0.1");
}

TEST(HasLoopbackHttpPrefix, ExactBytes) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4100", true},
        {"http://localhost:3000/x", true},
        {"http://[::1]:1", true},
        {"http://127.0.0.1:", true},
        {"http://127.0.0.1", false},
        {"http://localhost", false},
        {"http://[::1]", false},
        {"HTTP://127.0.0.1:4100", false},
        {"http://LOCALHOST:3000", false},
        {"https://127.0.0.1:4100", false},
        {" http://127.0.0.1:4100", false},
        {"http://127.0.0.10:4100", false},
        {"http://[0:0::1]:4100", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_loopback_http_prefix(c.text), c.expected) << c.text;
}

TEST(IsLocalBackendUrl, Table) {
    struct Case {
        const char* url;
        std::uint16_t port;
        bool expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4100/autorizar?req=abc", 4100, true},
        {"http://127.0.0.1:4100", 4100, true},
        {"http://127.0.0.1:4100/any/path#x", 4100, true},
        {"http://0x7f.0.0.1:4100/", 4100, true},  // the parsed host is what counts
        {"http://localhost:4100/", 4100, false},
        {"http://[::1]:4100/", 4100, false},
        {"https://127.0.0.1:4100/", 4100, false},
        {"http://user@127.0.0.1:4100/", 4100, false},
        {"http://:pw@127.0.0.1:4100/", 4100, false},
        {"http://127.0.0.1:4101/", 4100, false},
        {"http://127.0.0.1/", 4100, false},
        // a default port left out of the address does not count
        {"http://127.0.0.1:80/", 80, false},
        {"http://127.0.0.1/", 80, false},
        {"ws://127.0.0.1:4100/", 4100, false},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(is_local_backend_url(*url, c.port), c.expected) << c.url << " port " << c.port;
    }
}

}  // namespace
