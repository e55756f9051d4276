// The URL record as the address tests and navigation guards read it: which
// parts are absent and which are empty, the default port, the host forms.
// Expected values were checked against node's URL.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/url.h"

namespace {

using qm::net::Url;
using std::nullopt;

struct PartsCase {
    const char* input;
    const char* href;
    const char* scheme;
    const char* username;
    const char* password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const char* path;
    bool opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    const char* origin;
    std::uint16_t port_or_default;
};

const PartsCase kParts[] = {
    {"http://127.0.0.1:4100/org/a/home?x=1#y", "http://127.0.0.1:4100/org/a/home?x=1#y", "http", "", "", "127.0.0.1",
     4100, "/org/a/home", false, "x=1", "y", "http://127.0.0.1:4100", 4100},
    // A port equal to the scheme's default is dropped, absent, not zero.
    {"http://127.0.0.1:80/", "http://127.0.0.1/", "http", "", "", "127.0.0.1", nullopt, "/", false, nullopt, nullopt,
     "http://127.0.0.1", 80},
    {"HTTPS://Example.COM:443/a/./b/../c", "https://example.com/a/c", "https", "", "", "example.com", nullopt, "/a/c",
     false, nullopt, nullopt, "https://example.com", 443},
    // An explicit port 0 is a port.
    {"http://localhost:0", "http://localhost:0/", "http", "", "", "localhost", 0, "/", false, nullopt, nullopt,
     "http://localhost:0", 0},
    // A bare '?' or '#' gives an empty query or fragment, not an absent one.
    {"http://h/p?#", "http://h/p?#", "http", "", "", "h", nullopt, "/p", false, "", "", "http://h", 80},
    {"http://user@h/", "http://user@h/", "http", "user", "", "h", nullopt, "/", false, nullopt, nullopt, "http://h", 80},
    {"http://:secret@h/", "http://:secret@h/", "http", "", "secret", "h", nullopt, "/", false, nullopt, nullopt,
     "http://h", 80},
    {"http://a%20b:c d@h/", "http://a%20b:c%20d@h/", "http", "a%20b", "c%20d", "h", nullopt, "/", false, nullopt,
     nullopt, "http://h", 80},
    // Loopback spellings all land on one host text.
    {"http://[0:0:0:0:0:0:0:1]:8765/x", "http://[::1]:8765/x", "http", "", "", "[::1]", 8765, "/x", false, nullopt,
     nullopt, "http://[::1]:8765", 8765},
    {"http://0x7f.1:3000/", "http://127.0.0.1:3000/", "http", "", "", "127.0.0.1", 3000, "/", false, nullopt, nullopt,
     "http://127.0.0.1:3000", 3000},
    {"http://2130706433/", "http://127.0.0.1/", "http", "", "", "127.0.0.1", nullopt, "/", false, nullopt, nullopt,
     "http://127.0.0.1", 80},
    {"http://LOCALHOST./", "http://localhost./", "http", "", "", "localhost.", nullopt, "/", false, nullopt, nullopt,
     "http://localhost.", 80},
    {"https://Bücher.de/straße?ä#ö", "https://xn--bcher-kva.de/stra%C3%9Fe?%C3%A4#%C3%B6", "https", "", "",
     "xn--bcher-kva.de", nullopt, "/stra%C3%9Fe", false, "%C3%A4", "%C3%B6", "https://xn--bcher-kva.de", 443},
    // Escapes in the path stay as written.
    {"http://h/api/computers/downloads/a%2Fb", "http://h/api/computers/downloads/a%2Fb", "http", "", "", "h", nullopt,
     "/api/computers/downloads/a%2Fb", false, nullopt, nullopt, "http://h", 80},
    {"about:blank", "about:blank", "about", "", "", nullopt, nullopt, "blank", true, nullopt, nullopt, "null", 0},
    {"mailto:someone@example.com", "mailto:someone@example.com", "mailto", "", "", nullopt, nullopt,
     "someone@example.com", true, nullopt, nullopt, "null", 0},
    {"quillmar://pair/?server=https%3A%2F%2Fh&code=ABCD", "quillmar://pair/?server=https%3A%2F%2Fh&code=ABCD",
     "quillmar", "", "", "pair", nullopt, "/", false, "server=https%3A%2F%2Fh&code=ABCD", nullopt, "null", 0},
    {"app://localhost/shell/index.html", "app://localhost/shell/index.html", "app", "", "", "localhost", nullopt,
     "/shell/index.html", false, nullopt, nullopt, "null", 0},
    {"cursor://file/C:/x", "cursor://file/C:/x", "cursor", "", "", "file", nullopt, "/C:/x", false, nullopt, nullopt,
     "null", 0},
    {"file:///C:/Users/a/../../../b", "file:///C:/b", "file", "", "", "", nullopt, "/C:/b", false, nullopt, nullopt,
     "null", 0},
    {"  http://h/a\tb\nc  ", "http://h/abc", "http", "", "", "h", nullopt, "/abc", false, nullopt, nullopt, "http://h",
     80},
    {"blob:https://h:8443/uuid", "blob:https://h:8443/uuid", "blob", "", "", nullopt, nullopt, "https://h:8443/uuid",
     true, nullopt, nullopt, "https://h:8443", 0},
};

TEST(Url, PartsOfAbsoluteUrls) {
    for (const auto& c : kParts) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->username, c.username);
        EXPECT_EQ(url->password, c.password);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->opaque_path, c.opaque_path);
        EXPECT_EQ(url->query, c.query);
        EXPECT_EQ(url->fragment, c.fragment);
        EXPECT_EQ(url->origin(), c.origin);
        EXPECT_EQ(url->port_or_default(), c.port_or_default);
    }
}

TEST(Url, RefusesMalformedAbsoluteUrls) {
    const char* const inputs[] = {
        "",
        "   ",
        "127.0.0.1:4100",  // "127.0.0.1" is no scheme
        "//example.com/",  // relative, no base
        "/settings",
        "http://",
        "https:///",
        "http://exa mple.com/",
        "http://ex%41mple%00.com/",
        "http://[::1/",
        "http://[::1::2]/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://h:65536/",
        "http://h:8o/",
        "http://1.2.3.256/",
        "http://0x100000000/",
        "http://1.2.3.4.5/",
        "http://user@/",
        "https://%e2%80%ae.example/",  // a bidi control, refused by IDNA
        "https://xn--a.\u00e9/",       // broken punycode beside a Unicode label
        "sc://a b/",
    };
    for (const char* input : inputs) {
        auto url = Url::parse(input);
        EXPECT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    }
}

TEST(Url, ResolvesAgainstABase) {
    struct Case {
        const char* base;
        const char* input;
        std::optional<std::string> href;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4100/org/a/home?x=1#y", "../b?z", "http://127.0.0.1:4100/org/b?z"},
        {"http://127.0.0.1:4100/org/a/home?x=1#y", "?q", "http://127.0.0.1:4100/org/a/home?q"},
        {"http://127.0.0.1:4100/org/a/home?x=1#y", "#frag", "http://127.0.0.1:4100/org/a/home?x=1#frag"},
        {"http://127.0.0.1:4100/org/a/home?x=1#y", "", "http://127.0.0.1:4100/org/a/home?x=1"},
        {"http://127.0.0.1:4100/org/a/home", "/api/health/quick", "http://127.0.0.1:4100/api/health/quick"},
        {"http://127.0.0.1:4100/org/a/home", "//localhost:9/x", "http://localhost:9/x"},
        {"http://127.0.0.1:4100/org/a/home", "\\\\evil.example\\x", "http://evil.example/x"},
        {"http://127.0.0.1:4100/a/b", "../../../../c", "http://127.0.0.1:4100/c"},
        {"https://h/a/b", "http:c", "http://c/"},  // another special scheme starts over
        {"http://h/a/b", "http:c", "http://h/a/c"},  // the same scheme is relative
        {"about:blank", "#x", "about:blank#x"},
        {"about:blank", "x", nullopt},
        {"file:///C:/a/b", "/d", "file:///C:/d"},
        {"file:///C:/a/b", "D|/e", "file:///D:/e"},  // a drive letter replaces the path
        {"file:///C:/", "..", "file:///C:/"},        // and is never popped
        {"file:///C:/a/b", "D:/e", "d:/e"},          // "D:" is a scheme here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.input);
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base.has_value());
        auto url = Url::parse(c.input, *base);
        if (!c.href) {
            EXPECT_FALSE(url.has_value());
        } else {
            ASSERT_TRUE(url.has_value()) << url.error();
            EXPECT_EQ(url->href(), *c.href);
        }
    }
}

// Hosts whose labels mix hyphens, symbols and non-ASCII text. libidn2 refuses
// some of these on IDNA2008 grounds; the parser must still give the web's
// answer, hyphens in their place.
TEST(Url, UnicodeHostsWithHyphensAndSymbols) {
    struct Case {
        const char* host;
        std::optional<std::string> ascii;
    };
    const Case cases[] = {
        {"\u00e9\uff0d", "xn----9fa"},           // a fullwidth hyphen that maps to '-'
        {"\u00e9-\u24ea", "xn---0-9ia"},         // the circled zero maps to the digit stand-in
        {"\u00e9-\u2460", "xn---1-9ia"},
        {"-\u00e9-", "xn-----bja"},
        {"ab--\u00e9", "xn--ab---epa"},
        {"x-\u2603-", "xn--x---tm5a"},
        {"\uff21-\u00e9", "xn--a--cja"},
        {"\ufb00-\u00e9", "xn--ff--dma"},
        {"\u2665.net", "xn--g6h.net"},
        {"\u00e9'", "xn--'-9fa"},                // ASCII punctuation the web keeps
        {"a\u3002b\uff0e\u00e9", "a.b.xn--9ca"}, // other full stops split labels
        {"\u00e9xn--", "xn--xn---9oa"},           // "xn--" inside a label is no prefix
        {"xn--\u00e9", nullopt},                 // non-ASCII behind the punycode prefix
        {"\uff58n--\u00e9", nullopt},            // the same once the mapping is done
        {"\u00e9\u200d", nullopt},               // a joiner out of context
        {"\u0627b", nullopt},                    // mixed directions
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto url = Url::parse(std::string("http://") + c.host + "/");
        if (!c.ascii) {
            EXPECT_FALSE(url.has_value()) << url->href();
        } else {
            ASSERT_TRUE(url.has_value()) << url.error();
            EXPECT_EQ(url->host, *c.ascii);
        }
    }
}

}  // namespace
