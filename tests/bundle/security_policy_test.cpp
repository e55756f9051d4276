// The policy header of HTML answers: the configured directives, the bundle's
// script hashes, and fresh nonces for the placeholders in a document.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "bundle/security_policy.h"
#include "helpers.h"

namespace qm::bundle_test {
namespace {

using bundle::answer_app_request;

std::vector<std::string> hashes_of(const bundle::AssetBundle& b, std::string_view key) {
    const auto span = b.script_hashes(key);
    return {span.begin(), span.end()};
}

TEST(PolicyHeader, HtmlAnswersAllowEveryScriptOfTheBundle) {
    const Policy configured = parse_policy(configured_policy());
    for (const char* url : {"app://localhost/versions.html", "app://localhost/shell/"}) {
        const auto r = answer_app_request(fixture_bundle(), configured_policy(), url);
        Policy expected = configured;
        for (const std::string& h : hashes_of(fixture_bundle(), "/versions.html"))
            expected["script-src"].push_back(h);
        EXPECT_EQ(parse_policy(header(r, "Content-Security-Policy").value()), expected) << url;
    }
    // the three scripts of the fixture, hashed over LF text, in byte order
    const std::vector<std::string> hashes = hashes_of(fixture_bundle(), "/versions.html");
    EXPECT_EQ(hashes.size(), 3u);
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), "'sha256-QXCPeganQpaSJ6SHqzxZtfg7XQbbV/X0m3ouJsjZIMQ='"),
              hashes.end());
}

TEST(PolicyHeader, SamePageGetsTheSameHeader) {
    const auto a = answer_app_request(fixture_bundle(), configured_policy(), "app://localhost/versions.html");
    const auto b = answer_app_request(fixture_bundle(), configured_policy(), "app://localhost/versions.html");
    EXPECT_EQ(header(a, "Content-Security-Policy"), header(b, "Content-Security-Policy"));
}

TEST(PolicyHeader, PlaceholdersBecomeFreshNoncesAllowedByThePolicy) {
    std::set<std::string> seen;
    for (int round = 0; round < 2; ++round) {
        const auto r = answer_app_request(fixture_bundle(), configured_policy(), "app://localhost/shell/cover.html");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body.find("_NONCE__"), std::string::npos) << r.body;

        // nonces in the document, in document order: two styles, then the script
        std::vector<std::string> in_document;
        const std::regex nonce_attr("nonce=\"([0-9]+)\"");
        for (std::sregex_iterator it(r.body.begin(), r.body.end(), nonce_attr), end; it != end; ++it)
            in_document.push_back((*it)[1]);
        ASSERT_EQ(in_document.size(), 3u);

        const Policy p = parse_policy(header(r, "Content-Security-Policy").value());
        EXPECT_EQ(p.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'",
                                                                "'nonce-" + in_document[0] + "'",
                                                                "'nonce-" + in_document[1] + "'"}));
        std::vector<std::string> script{"'self'", "'nonce-" + in_document[2] + "'"};
        for (const std::string& h : hashes_of(fixture_bundle(), "/shell/cover.html")) script.push_back(h);
        EXPECT_EQ(p.at("script-src"), script);
        for (const std::string& n : in_document) EXPECT_TRUE(seen.insert(n).second) << "nonce " << n << " reused";
    }
}

TEST(PolicyHeader, IsBuiltFromAnyPolicyText) {
    struct Case {
        std::string policy, document;
        std::vector<std::string_view> hashes;
        std::string header, filled;
    };
    const std::string_view h1 = "'sha256-one'", h2 = "'sha256-two'";
    const Case cases[] = {
        // script-src is created when missing, and gets 'self' when it lacks it
        {"default-src 'self'", "", {h1}, "default-src 'self'; script-src 'self' 'sha256-one'", ""},
        {"script-src https:", "", {h1, h2}, "script-src https: 'self' 'sha256-one' 'sha256-two'", ""},
        // nothing to add: the policy stays as it is
        {"default-src 'self'", "<p>", {}, "default-src 'self'", "<p>"},
        // stray white space and empty parts
        {"  default-src   'self' ;; script-src 'self' ; ", "", {h1}, "default-src 'self'; script-src 'self' 'sha256-one'",
         ""},
        // a directive without sources stays bare
        {"upgrade-insecure-requests; script-src 'self'", "", {h1},
         "upgrade-insecure-requests; script-src 'self' 'sha256-one'", ""},
        // the browser obeys the first of two same-named directives
        {"script-src 'self'; script-src 'none'", "", {h1}, "script-src 'self' 'sha256-one'", ""},
        // nonces, numbered in order; scripts before hashes, styles without hashes
        {"style-src 'unsafe-inline'", "<script nonce=\"__QUILLMAR_SCRIPT_NONCE__\"><style nonce=\"__QUILLMAR_STYLE_NONCE__\">", {h1},
         "style-src 'unsafe-inline' 'self' 'nonce-2'; script-src 'self' 'nonce-1' 'sha256-one'",
         "<script nonce=\"1\"><style nonce=\"2\">"},
        {"default-src 'none'", "__QUILLMAR_STYLE_NONCE__ __QUILLMAR_STYLE_NONCE__", {},
         "default-src 'none'; style-src 'self' 'nonce-1' 'nonce-2'", "1 2"},
    };
    for (const Case& c : cases) {
        std::uint64_t next = 0;
        std::string document = c.document;
        const std::string got = bundle::fill_security_policy(c.policy, document, c.hashes, [&] { return ++next; });
        EXPECT_EQ(got, c.header) << c.policy;
        EXPECT_EQ(document, c.filled) << c.policy;
    }
}

}  // namespace
}  // namespace qm::bundle_test
