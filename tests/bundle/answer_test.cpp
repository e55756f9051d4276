// How the app origin answers: which entry a URL lands on, the fallbacks, the
// "asset not found" answer, headers and their order.

#include <gtest/gtest.h>

#include "bundle/app_origin.h"
#include "helpers.h"

namespace qm::bundle_test {
namespace {

using bundle::answer_app_request;

struct ResolveCase {
    std::string url;
    int status;
    std::string served;  // fixture file whose bytes are the body (200), or the exact body (500)
    std::string type;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.url; }

class Resolution : public testing::TestWithParam<ResolveCase> {};

TEST_P(Resolution, ServesTheExpectedEntry) {
    const ResolveCase& c = GetParam();
    const framework::AppResponse r = answer_app_request(fixture_bundle(), configured_policy(), c.url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "app://localhost");
    if (c.status == 500) {
        EXPECT_EQ(r.body, c.served);
        EXPECT_EQ(header_names(r), (std::vector<std::string>{"Content-Type", "Access-Control-Allow-Origin"}));
        return;
    }
    EXPECT_EQ(r.body, read_file(fixture_path("root/" + c.served)));
    if (c.served.ends_with(".html")) {
        EXPECT_EQ(header_names(r), (std::vector<std::string>{"Content-Security-Policy", "Content-Type",
                                                             "Access-Control-Allow-Origin"}));
    } else {
        EXPECT_EQ(header_names(r), (std::vector<std::string>{"Content-Type", "Access-Control-Allow-Origin"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    AppOrigin, Resolution,
    testing::Values(
        // no root document: the root, its name and the development pages are not found
        ResolveCase{"app://localhost/", 500, "asset not found: index.html", "text/plain"},
        ResolveCase{"app://localhost", 500, "asset not found: index.html", "text/plain"},
        ResolveCase{"app://localhost/index.html", 500, "asset not found: index.html", "text/plain"},
        ResolveCase{"app://localhost/index.html?lang=zh-Hans", 500, "asset not found: index.html", "text/plain"},
        ResolveCase{"app://localhost/character-lab.html", 500, "asset not found: character-lab.html",
                    "text/plain"},
        ResolveCase{"app://localhost/windows/index.html?window=prefs&scenario=selfhost&lang=zh-Hans&bare=1", 500,
                    "asset not found: windows/index.html", "text/plain"},
        // fallbacks: name + ".html", name + "/index.html"
        ResolveCase{"app://localhost/shell/", 200, "shell/index.html", "text/html"},
        ResolveCase{"app://localhost/shell", 200, "shell/index.html", "text/html"},
        ResolveCase{"app://localhost/versions", 200, "versions.html", "text/html"},
        ResolveCase{"app://localhost/versions/", 200, "versions.html", "text/html"},
        // query and fragment play no part, whichever comes first
        ResolveCase{"app://localhost/computers.js?x=1#frag", 200, "computers.js", "text/javascript"},
        ResolveCase{"app://localhost/computers.js#frag?x=1", 200, "computers.js", "text/javascript"},
        // decoded separators, backslashes and empty components
        ResolveCase{"app://localhost/shell%2Findex.html", 200, "shell/index.html", "text/html"},
        ResolveCase{"app://localhost/shell%5Cindex.html", 200, "shell/index.html", "text/html"},
        ResolveCase{"app://localhost//shell///index.html", 200, "shell/index.html", "text/html"},
        ResolveCase{"app://localhost/%76ersions.html", 200, "versions.html", "text/html"},
        // types of the plain files
        ResolveCase{"app://localhost/NOTICE", 200, "NOTICE", "text/html"},
        ResolveCase{"app://localhost/data.json", 200, "data.json", "application/json"},
        ResolveCase{"app://localhost/shell/favicon.svg", 200, "shell/favicon.svg", "image/svg+xml"},
        // the plain-http form of the app origin
        ResolveCase{"http://app.localhost/versions.html", 200, "versions.html", "text/html"},
        // anything not on the app origin has no path
        ResolveCase{"https://example.com/versions.html", 500, "asset not found: index.html", "text/plain"},
        ResolveCase{"app://localhost.example/versions.html", 500, "asset not found: index.html", "text/plain"},
        // keys are case-sensitive; the candidate is reported decoded, bad UTF-8 replaced
        ResolveCase{"app://localhost/Versions.html", 500, "asset not found: Versions.html", "text/plain"},
        ResolveCase{"app://localhost/%E4%B8%AD%FF", 500, "asset not found: \xe4\xb8\xad\xef\xbf\xbd", "text/plain"},
        ResolveCase{"app://localhost/a%zz", 500, "asset not found: a%zz", "text/plain"}));

TEST(AppOriginAnswer, TemplatesAreServedFilled) {
    const auto r = answer_app_request(fixture_bundle(), configured_policy(), "app://localhost/greeting.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello, world @ twice\n");
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
}

TEST(AppOriginAnswer, HtmlIsServedAsValidUtf8) {
    const auto r = answer_app_request(fixture_bundle(), configured_policy(), "app://localhost/broken.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<p>bad \xef\xbf\xbd\xef\xbf\xbd bytes and \xef\xbf\xbd cut</p>"), std::string::npos)
        << r.body;
}

TEST(AppOriginAnswer, AllowOriginNamesOnlyTheAppOrigin) {
    struct Case {
        std::string requester, expected;
    };
    const Case cases[] = {
        {"app://localhost", "app://localhost"},
        {"http://app.localhost", "http://app.localhost"},
        // a page of another origin never gets leave to read the bundle
        {"http://127.0.0.1:8080", "app://localhost"},
        {"https://example.com", "app://localhost"},
        {"app://localhost.example", "app://localhost"},
        {"null", "app://localhost"},
        {"", "app://localhost"},
    };
    for (const Case& c : cases) {
        for (const char* url : {"app://localhost/versions.html", "app://localhost/data.json", "app://localhost/none"}) {
            const auto r = answer_app_request(fixture_bundle(), configured_policy(), url, c.requester);
            EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), c.expected) << c.requester << " " << url;
        }
    }
}

}  // namespace
}  // namespace qm::bundle_test
