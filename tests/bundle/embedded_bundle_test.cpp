// The application's own bundle, as packed from pages/: what every page and file
// of it must satisfy when served.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "bundle-pack/pack.h"
#include "bundle/embedded_bundle.h"
#include "bundle/security_policy.h"
#include "helpers.h"

namespace qm::bundle_test {
namespace {

using bundle::answer_app_request;
using bundle::embedded_bundle;

std::vector<std::string> manifest_keys() {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/pages/bundle-manifest.txt");
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() == '/') keys.push_back(line);
    return keys;
}

std::string url_of(const std::string& key) { return "app://localhost" + key; }

TEST(EmbeddedBundle, HoldsExactlyTheManifestsFiles) {
    const auto keys = manifest_keys();
    ASSERT_FALSE(keys.empty());
    // Equal counts together with the lookups below make the two sets the same, as the packer
    // refuses a key that is listed twice.
    EXPECT_EQ(embedded_bundle().size(), keys.size());
    for (const std::string& key : keys) EXPECT_TRUE(embedded_bundle().get(key)) << key;
}

TEST(EmbeddedBundle, HashesEveryScriptInByteOrder) {
    std::vector<std::string> expected;
    for (const auto& [key, content] : embedded_bundle().entries())
        if (key.ends_with(".js")) expected.push_back(bundle_pack::script_hash(content));
    // std::string compares its characters as unsigned bytes, which is the byte order the bundle
    // has to use as well.
    std::sort(expected.begin(), expected.end());
    // The starting page has no script of its own and still gets every hash: the list covers the
    // whole bundle, not just the page asked for.
    const auto got = embedded_bundle().script_hashes("/starting.html");
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected);
    // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one "=".
    for (std::string_view h : got) EXPECT_TRUE(std::regex_match(std::string(h), std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
}

TEST(EmbeddedBundle, EveryFileIsServedWithItsType) {
    // Parsed once, as the baseline for every HTML answer below.
    const Policy configured = parse_policy(configured_policy());
    for (const auto& [key, content] : embedded_bundle().entries()) {
        const auto r = answer_app_request(embedded_bundle(), configured_policy(), url_of(std::string(key)));
        ASSERT_EQ(r.status, 200) << key;
        std::string type = "text/html";  // HTML, and NOTICE, which has no extension
        if (key.ends_with(".css")) type = "text/css";
        if (key.ends_with(".js")) type = "text/javascript";
        if (key.ends_with(".json")) type = "application/json";
        if (key.ends_with(".woff2")) type = "application/font-woff";  // recognised by its signature
        if (key.ends_with(".svg")) type = "image/svg+xml";
        if (key.ends_with(".png")) type = "image/png";
        EXPECT_EQ(header(r, "Content-Type"), type) << key;
        // The policy goes by the key, not by the type: NOTICE is answered as text/html too, but
        // carries no policy.
        EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), key.ends_with(".html")) << key;
        if (!key.ends_with(".html")) continue;
        // every HTML answer allows all scripts of the bundle and nothing else new
        const Policy served = parse_policy(*header(r, "Content-Security-Policy"));
        const auto hashes = embedded_bundle().script_hashes(key);
        std::vector<std::string> script{"'self'"};
        // The lists are compared as vectors, so order counts: 'self' comes first, then the hashes
        // in the order script_hashes gives them.
        script.insert(script.end(), hashes.begin(), hashes.end());
        EXPECT_EQ(served.at("script-src"), script) << key;
        for (const auto& [name, sources] : configured) {
            // These two directives are changed for an answer: script-src gains the hashes, and
            // style-src may gain a nonce, as the cover page's does. The others must come through
            // source for source.
            if (name == "script-src" || name == "style-src") continue;
            // at() throws when a configured directive is missing from the answer, which fails the
            // test as well.
            EXPECT_EQ(served.at(name), sources) << key << " " << name;
        }
    }
}

TEST(EmbeddedBundle, DocumentsLoadScriptsOnlyFromFiles) {
    // An inline script would be refused by the policy; catch it here instead.
    const std::regex script_tag("<script\\b[^>]*>", std::regex::icase);
    for (const auto& [key, content] : embedded_bundle().entries()) {
        if (!key.ends_with(".html")) continue;
        for (std::sregex_iterator it(content.begin(), content.end(), script_tag), end; it != end; ++it) {
            const std::string tag = it->str();
            // The space before src keeps an attribute such as data-src from passing for it.
            EXPECT_NE(tag.find(" src=\""), std::string::npos) << key << ": " << tag;
            EXPECT_NE(tag.find("type=\"module\""), std::string::npos) << key << ": " << tag;
        }
        // Scripts are allowed by 'self' and by hash, so no document has a place for a script
        // nonce.
        EXPECT_EQ(content.find(bundle::kScriptNoncePlaceholder), std::string::npos) << key;
        // The shell app's document names a language only until its script
        // sets the user's own.
        const char* lang = key == "/shell/index.html" ? "<html lang=\"pt-BR\">" : "<html lang=\"zh-Hans\">";
        EXPECT_NE(content.find(lang), std::string::npos) << key;
        EXPECT_NE(content.find("<meta charset=\"utf-8\">"), std::string::npos) << key;
    }
}

// A plain page has one script of its own: whatever it imports relatively is
// a file of the bundle, so no page asks for a module that is not served.
TEST(EmbeddedBundle, PlainPageScriptsImportOnlyFilesOfTheBundle) {
    // Matches import or export up to "from" and captures the specifier. The middle part cannot
    // cross a semicolon or a quote, so a match does not run on into a later statement. For export
    // { a } from "./b.js" group 1 is ./b.js.
    const std::regex import_from(R"((?:^|[\s;])(?:import|export)\b[^;"']*?\bfrom\s*["']([^"']+)["'])");
    // The call form, import("./b.js"), when its argument begins with a string literal.
    const std::regex import_call(R"(\bimport\s*\(\s*["']([^"']+)["'])");
    for (const auto& [key, content] : embedded_bundle().entries()) {
        if (!key.ends_with(".js") || key.starts_with("/shell/")) continue;
        const std::string text(content);
        for (const std::regex* form : {&import_from, &import_call}) {
            for (std::sregex_iterator it(text.begin(), text.end(), *form), end; it != end; ++it) {
                const std::string specifier = (*it)[1];
                // Resolves the specifier as a browser would resolve it against the script's URL:
                // in /sub/b.js, "../m.js" becomes /sub/../m.js and then /m.js. A specifier that
                // starts with "/" replaces the directory. A bare name such as "m" becomes /m in a
                // top-level script, so it fails unless the bundle has that key.
                const std::string target =
                    (std::filesystem::path(std::string(key)).parent_path() / specifier).lexically_normal().generic_string();
                EXPECT_TRUE(embedded_bundle().get(target)) << key << " imports " << specifier;
            }
        }
    }
}

TEST(EmbeddedBundle, StartingPage) {
    const auto r = answer_app_request(embedded_bundle(), configured_policy(), "app://localhost/starting.html");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>Quillmar</title>"), std::string::npos);
    EXPECT_NE(r.body.find("<main role=\"status\">"), std::string::npos);
    EXPECT_NE(r.body.find("<h1>Quillmar</h1>"), std::string::npos);
    EXPECT_NE(r.body.find("<p>正在打开你的工作区…</p>"), std::string::npos);
    // The page has to show its message by markup and stylesheet alone.
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
}

TEST(EmbeddedBundle, CoverPageStyleGetsAFreshNonce) {
    const std::string stored = embedded_bundle().get("/shell/cover.html").value();
    std::size_t count = 0;
    // Each search starts one byte after the last hit, and the loop ends when find gives npos.
    for (std::size_t at = 0; (at = stored.find(bundle::kStyleNoncePlaceholder, at)) != std::string::npos; ++at) ++count;
    // The single placeholder belongs to the page's one style element that needs a nonce.
    EXPECT_EQ(count, 1u);

    // The same page is asked for twice, so that the nonces of two answers can be compared.
    const auto a = answer_app_request(embedded_bundle(), configured_policy(), "app://localhost/shell/cover.html");
    const auto b = answer_app_request(embedded_bundle(), configured_policy(), "app://localhost/shell/cover.html");
    const auto style_a = parse_policy(*header(a, "Content-Security-Policy")).at("style-src");
    const auto style_b = parse_policy(*header(b, "Content-Security-Policy")).at("style-src");
    // An assertion rather than an expectation, because the third source is read by its index
    // below.
    ASSERT_EQ(style_a.size(), 3u);
    EXPECT_TRUE(style_a[2].starts_with("'nonce-"));
    // A nonce that came back in a later answer would let markup copied from an earlier one pass
    // the policy.
    EXPECT_NE(style_a, style_b);
    // Strips the seven characters 'nonce- from the front and the closing quote from the end. For
    // 'nonce-abc', 11 characters long, this is substr(7, 3), which gives abc.
    const std::string nonce = style_a[2].substr(7, style_a[2].size() - 8);
    // Header and body must carry the same nonce, or the browser refuses the page's own style.
    EXPECT_NE(a.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
}

TEST(EmbeddedBundle, DesktopChannelDescribesTheBuild) {
    const auto r = answer_app_request(embedded_bundle(), configured_policy(), "app://localhost/desktop-channel.json");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("}\n"));
    EXPECT_NE(r.body.find("\n  \"channel\": \"stable\",\n"), std::string::npos) << "two-space indentation";
    // ordered_json keeps the members in file order, where nlohmann::json would sort them by name.
    // The comparison of keys below relies on that.
    const auto doc = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"channel", "version", "productName", "identifier", "commit", "data",
                                              "updates", "stable"}));
    EXPECT_EQ(doc["channel"], "stable");
    // Both version fields are compared with the project's version macro, so raising the version
    // needs no edit here.
    EXPECT_EQ(doc["version"], QM_PROJECT_VERSION);
    EXPECT_EQ(doc["productName"], "Quillmar");
    EXPECT_EQ(doc["identifier"], "com.pelda.quillmar");
    // The full commit id in lower case; a shortened one does not match.
    EXPECT_TRUE(std::regex_match(doc["commit"].get<std::string>(), std::regex("[0-9a-f]{40}")));
    EXPECT_EQ(doc["data"], "bundled Python backend with local persistent data");
    EXPECT_EQ(doc["updates"], "signed-native");
    EXPECT_EQ(doc["stable"]["version"], QM_PROJECT_VERSION);
    const std::string url = doc["stable"]["url"];
    // Only the scheme and the path's end are fixed here; the host and what follows it may change
    // without breaking the test.
    EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/releases/latest")) << url;
}

TEST(EmbeddedBundle, NoticeIsPlainText) {
    // Served as text/html without a policy, so it must not carry markup.
    const std::string notice = embedded_bundle().get("/NOTICE").value();
    // "<" could open a tag and "&" a character reference. Without either, an HTML parser takes the
    // whole notice as text.
    EXPECT_EQ(notice.find_first_of("<&"), std::string::npos);
    EXPECT_FALSE(notice.empty());
}


// The release's bundle, file for file: a file added to or dropped from the
// pages, or a shell build that renames its assets, shows up here first.
TEST(EmbeddedBundle, HoldsTheReleasesFilesAndOneHashPerScript) {
    std::vector<std::string> keys{
        "/starting.html", "/starting.css", "/computers.html", "/computers.js", "/computers.css",
        "/model-settings.html", "/model-settings.js", "/model-settings.css", "/versions.html", "/versions.js",
        "/gray-enrollment.html", "/gray-enrollment.js", "/version-manager.css", "/update-progress.html",
        "/update-progress.js", "/update-progress.css",
        "/desktop-channel.json", "/NOTICE",
        "/shell/index.html", "/shell/favicon.svg", "/shell/assets/main-BDbamasI.js", "/shell/assets/main-dDBzDQ9I.css",
        "/shell/assets/platform-CDxqS91-.js", "/shell/cover.html", "/shell/assets/cover-DE1yGEwe.js",
        "/shell/assets/cover-BTK7_dbM.css",
        "/shell/assets/de-9YOyGU25.js", "/shell/assets/en-CIwgd9Z1.js", "/shell/assets/es-un9gW5Sd.js",
        "/shell/assets/fr-CGfqj0F4.js", "/shell/assets/id-Dx2y0AOg.js", "/shell/assets/it-DEv9o_2T.js",
        "/shell/assets/ja-jERHiTGb.js", "/shell/assets/ko-CfYal5jI.js", "/shell/assets/nl-DXBnJttQ.js",
        "/shell/assets/pl-Dxzxr1YL.js", "/shell/assets/pt-BR-B0JFq1ib.js", "/shell/assets/ru-CNK-6Vmm.js",
        "/shell/assets/tr-hu0Ecw05.js", "/shell/assets/zh-Hans-Dh9AnHLX.js",
        "/shell/assets/doto-latin-5gcRxriU.woff2", "/shell/assets/doto-latin-ext-CQGP8SV9.woff2",
        "/shell/assets/funnel-display-latin-DH2DxX6V.woff2", "/shell/assets/funnel-display-latin-ext-DG6OVLyQ.woff2",
        "/shell/assets/martian-mono-cyrillic-wght-normal-B84CD5C_.woff2",
        "/shell/assets/martian-mono-latin-ext-wght-normal-DlL6xMw5.woff2",
        "/shell/assets/martian-mono-latin-wght-normal-5W32yIyr.woff2",
        "/shell/assets/onest-cyrillic-ext-wght-normal-DOFToQv1.woff2",
        "/shell/assets/onest-cyrillic-wght-normal-DayYxulF.woff2",
        "/shell/assets/onest-latin-ext-wght-normal-QAhDxQuo.woff2", "/shell/assets/onest-latin-wght-normal-Dun_Rd-l.woff2",
        "/shell/assets/onest-math-wght-normal-Bl4ZGkZl.woff2", "/shell/assets/onest-symbols-wght-normal-DxQzqQfC.woff2",
        "/shell/assets/onest-vietnamese-wght-normal-BBxOatbv.woff2",
        "/shell/quillmar/character-family.png", "/shell/quillmar/source-baseline.json",
    };
    // Guards the list itself: an entry lost or added while editing it is noticed before the
    // comparison.
    ASSERT_EQ(keys.size(), 56u);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> stored;
    for (const auto& [key, content] : embedded_bundle().entries()) stored.emplace_back(key);
    // Both sides are sorted, so the order in which entries() walks the bundle does not matter.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, keys);

    // Each hash is recomputed here from the stored script, over its text with
    // the line endings made "\n", as a browser hashes what it is served.
    std::vector<std::string> recomputed;
    std::vector<std::string> crlf_scripts;
    for (const auto& [key, content] : embedded_bundle().entries()) {
        if (!key.ends_with(".js")) continue;
        std::string text(content);
        // A script outside /shell/ counts as CRLF when it has at least one CRLF and no "\n" that
        // follows another character than "\r". "a\r\nb\n" is mixed and does not count. This has to
        // look at the text before the next step rewrites its line ends.
        if (!key.starts_with("/shell/") && std::regex_search(text, std::regex("\r\n")) &&
            !std::regex_search(text, std::regex("[^\r]\n")))
            crlf_scripts.emplace_back(key);
        // The optional "\n" is taken when it is there, so a CRLF becomes one line end and not two:
        // "a\r\nb\rc" turns into "a\nb\nc".
        text = std::regex_replace(text, std::regex("\r\n?"), "\n");
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        // The length macro counts the terminating NUL, which makes 45 for a 32-byte digest, and
        // sodium_bin2base64 writes that NUL, so the buffer can be read as a C string. The original
        // variant uses "+", "/" and "=" padding, the form seen in the policy's hash sources.
        char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        recomputed.push_back("'sha256-" + std::string(b64) + "'");
    }
    std::sort(recomputed.begin(), recomputed.end());
    // Five scripts lie outside /shell/ and seventeen under it. A script added to or dropped from
    // the list above changes this number too.
    EXPECT_EQ(recomputed.size(), 22u);
    // The plain pages' scripts are stored with CRLF line ends, so their hashes
    // differ from those of the stored bytes.
    std::sort(crlf_scripts.begin(), crlf_scripts.end());
    // Sources for these pages must keep their CRLF line ends. An editor or checkout that converts
    // them to LF fails here, although the hashes would stay the same.
    EXPECT_EQ(crlf_scripts, (std::vector<std::string>{"/computers.js", "/gray-enrollment.js", "/model-settings.js",
                                                       "/update-progress.js", "/versions.js"}));
    // One page without scripts and the shell's own document: both must be given the same full
    // list.
    for (const std::string& key : {std::string("/starting.html"), std::string("/shell/index.html")}) {
        const auto served = embedded_bundle().script_hashes(key);
        EXPECT_EQ(std::vector<std::string>(served.begin(), served.end()), recomputed) << key;
    }
    // Eight characters for 'sha256- with its opening quote, 44 of base64 and the closing quote
    // make 53.
    for (const std::string& h : recomputed) EXPECT_EQ(h.size(), 53u) << h;
}

}  // namespace
}  // namespace qm::bundle_test
