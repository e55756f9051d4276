// Content-Type: the content's signature first (except for SVG), then the
// requested name's extension.

#include <gtest/gtest.h>

#include <string>

#include "bundle/content_type.h"

namespace qm::bundle_test {
namespace {

using namespace std::string_literals;

struct TypeCase {
    std::string content;
    std::string candidate;
    std::string type;
};

TEST(ContentType, SignatureThenExtension) {
    const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
    const TypeCase cases[] = {
        // recognised by signature, whatever the name says
        {png, "shell/quillmar/character-family.png", "image/png"},
        {png, "picture.txt", "image/png"},
        {"wOF2\0\1\0\0"s, "shell/assets/onest-latin-wght-normal-Dun_Rd-l.woff2", "application/font-woff"},
        {"wOFF\0\1\0\0"s, "font.woff", "application/font-woff"},
        {"\xff\xd8\xff\xe0"s, "photo", "image/jpeg"},
        {"GIF89a..."s, "a.gif", "image/gif"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "a.webp", "image/webp"},
        {"\x1f\x8b\x08\0"s, "archive.tar.gz", "application/gzip"},
        {"PK\x03\x04"s, "a.zip", "application/zip"},
        {"%PDF-1.7"s, "a.pdf", "application/pdf"},
        {"\0\0\0\x18" "ftypmp42"s, "clip.mp4", "video/mp4"},
        // HTML by its opening markup, after white space, in any case
        {"<!doctype html>\n<html>", "versions", "text/html"},
        {"\n  <HTML lang=en>", "page.js", "text/html"},
        {"<p>text</p>", "a.json", "text/html"},
        {"<!-- note -->", "a.css", "text/html"},
        {"<pre>x</pre>", "a.css", "text/css"},  // "<p" must end the tag name
        {"<?xml version=\"1.0\"?><root/>", "a.json", "text/xml"},
        // SVG is never sniffed, so an XML prologue does not make it text/xml
        {"<?xml version=\"1.0\"?><svg/>", "shell/favicon.svg", "image/svg+xml"},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "favicon.svg", "image/svg+xml"},
        // by extension
        {"body{}", "a.css", "text/css"},
        {"x", "a.less", "text/css"},
        {"x", "a.sass", "text/css"},
        {"x", "a.styl", "text/css"},
        {"a,b", "a.csv", "text/csv"},
        {"x", "a.html", "text/html"},
        {"x", "favicon.ico", "image/vnd.microsoft.icon"},
        {"export {}", "shell/assets/main-BDbamasI.js", "text/javascript"},
        {"export {}", "a.mjs", "text/javascript"},
        {"{\"a\":1}", "desktop-channel.json", "application/json"},
        {"{}", "a.jsonld", "application/ld+json"},
        {"x", "a.bin", "application/octet-stream"},
        {"{\\rtf1", "a.rtf", "application/rtf"},
        {"hello", "a.txt", "text/plain"},
        // unknown or missing extensions count as HTML
        {"Legal notice in English.", "NOTICE", "text/html"},
        {"x", "a.unknown", "text/html"},
        {"x", "shell", "text/html"},
        {"", "", "text/html"},
        {"x", "A.CSS", "text/html"},  // extensions are compared exactly
    };
    for (const TypeCase& c : cases) {
        EXPECT_EQ(bundle::content_type_for(c.content, c.candidate), c.type) << c.candidate;
    }
}

}  // namespace
}  // namespace qm::bundle_test
