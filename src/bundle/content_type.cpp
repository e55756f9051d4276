/*
 * Chooses a media type for a file: first by comparing its leading bytes with a table of
 * signatures, then by looking for an HTML or XML opener, and last by the name's extension. The
 * byte checks may find nothing, but the extension lookup answers for every name, so the combined
 * choice always yields a type. The results view string literals and need no owner.
 */
#include "bundle/content_type.h"

#include <array>
#include <cstddef>

#include "platform/text.h"

namespace qm::bundle {

namespace {

// A signature: bytes at an offset, where '?' in `mask` stands for any byte.
struct Signature {
    std::size_t offset;
    std::string_view bytes;
    // When given, it must be as long as the bytes, since one index reads both.
    std::string_view mask;  // empty: every byte must match
    std::string_view type;
};

using namespace std::string_view_literals;

// The first match wins, so the longer "ftyp" brands stand before plain "ftyp", which would
// otherwise claim AVIF, HEIF and M4A files as video/mp4. The sv suffix keeps zero bytes that would
// end a plain C string. Some literals are split because a hex escape takes in every hex digit
// after it: in "\x00asm" it would swallow the "a".
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, {}, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, {}, "image/jpeg"},
    Signature{0, "GIF87a"sv, {}, "image/gif"},
    Signature{0, "GIF89a"sv, {}, "image/gif"},
    Signature{0, "RIFF????WEBP"sv, "xxxx????xxxx"sv, "image/webp"},
    Signature{0, "BM"sv, {}, "image/bmp"},
    Signature{0, "\x00\x00\x01\x00"sv, {}, "image/vnd.microsoft.icon"},
    Signature{0, "II*\x00"sv, {}, "image/tiff"},
    Signature{0, "MM\x00*"sv, {}, "image/tiff"},
    Signature{4, "ftypavif"sv, {}, "image/avif"},
    Signature{4, "ftypheic"sv, {}, "image/heif"},
    Signature{0, "wOFF"sv, {}, "application/font-woff"},
    Signature{0, "wOF2"sv, {}, "application/font-woff"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, {}, "application/font-sfnt"},
    Signature{0, "OTTO"sv, {}, "application/font-sfnt"},
    Signature{0, "%PDF-"sv, {}, "application/pdf"},
    Signature{0, "PK\x03\x04"sv, {}, "application/zip"},
    Signature{0, "\x1f\x8b"sv, {}, "application/gzip"},
    Signature{0, "BZh"sv, {}, "application/x-bzip2"},
    Signature{0, "\xfd" "7zXZ\x00"sv, {}, "application/x-xz"},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, {}, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1a\x07"sv, {}, "application/vnd.rar"},
    Signature{0, "\x00" "asm"sv, {}, "application/wasm"},
    Signature{0, "ID3"sv, {}, "audio/mpeg"},
    Signature{0, "OggS"sv, {}, "audio/ogg"},
    Signature{0, "fLaC"sv, {}, "audio/x-flac"},
    Signature{0, "RIFF????WAVE"sv, "xxxx????xxxx"sv, "audio/x-wav"},
    Signature{4, "ftypM4A"sv, {}, "audio/mp4"},
    Signature{4, "ftyp"sv, {}, "video/mp4"},
    Signature{0, "\x1a\x45\xdf\xa3"sv, {}, "video/webm"},
    Signature{0, "RIFF????AVI "sv, "xxxx????xxxx"sv, "video/x-msvideo"},
};

bool matches(std::string_view content, const Signature& s) {
    if (content.size() < s.offset + s.bytes.size()) return false;
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
        // In a RIFF file bytes 4 to 7 vary and are skipped; bytes 8 to 11 then decide between
        // WEBP, WAVE and AVI.
        if (!s.mask.empty() && s.mask[i] == '?') continue;
        if (content[s.offset + i] != s.bytes[i]) return false;
    }
    return true;
}

// Changes ASCII letters only, whatever the locale, so the openers compared with it must be written
// in capitals.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Markup openers that mark a document as HTML when they start it (after
// white space), compared without case and followed by a space or ">".
constexpr std::array kHtmlOpeners{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
    "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv,
};

bool starts_html(std::string_view text) {
    for (std::string_view opener : kHtmlOpeners) {
        // One byte beyond the opener is read below, so a text that ends with it, such as "<html"
        // alone, does not count.
        if (text.size() <= opener.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < opener.size() && same; ++i) same = upper(text[i]) == opener[i];
        const char next = text[opener.size()];
        // The next byte separates openers that share a start: "<br>" agrees with "<B" but goes on
        // with "r", and matches at "<BR" instead.
        if (same && (next == ' ' || next == '>')) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string_view> sniff_content_type(std::string_view content) {
    for (const Signature& s : kSignatures) {
        if (matches(content, s)) return s.type;
    }
    std::size_t start = 0;
    // A UTF-8 byte order mark takes three bytes and may stand before the markup; the signatures
    // above were tried at the true start.
    if (content.starts_with("\xef\xbb\xbf")) start = 3;
    while (start < content.size() && platform::is_ascii_white_space(content[start])) ++start;
    const std::string_view text = content.substr(start);
    if (starts_html(text)) return "text/html";
    if (text.starts_with("<?xml")) return "text/xml";
    return std::nullopt;
}

std::string_view content_type_by_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // "app.min.js" is looked up as "js"; the comparison below is exact, so "JS" would find no row.
    const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    struct Row {
        std::string_view ext, type;
    };
    static constexpr std::array kTypes{
        Row{"css", "text/css"},
        Row{"less", "text/css"},
        Row{"sass", "text/css"},
        Row{"styl", "text/css"},
        Row{"csv", "text/csv"},
        Row{"html", "text/html"},
        Row{"ico", "image/vnd.microsoft.icon"},
        Row{"js", "text/javascript"},
        Row{"mjs", "text/javascript"},
        Row{"json", "application/json"},
        Row{"jsonld", "application/ld+json"},
        Row{"mp4", "video/mp4"},
        Row{"bin", "application/octet-stream"},
        Row{"rtf", "application/rtf"},
        Row{"svg", "image/svg+xml"},
        Row{"txt", "text/plain"},
    };
    for (const Row& row : kTypes) {
        if (row.ext == ext) return row.type;
    }
    // Pages asked for without an extension end here: "settings" has no dot, matches no row as a
    // whole and counts as HTML.
    return "text/html";
}

std::string_view content_type_for(std::string_view content, std::string_view candidate) {
    // An SVG that opens with "<?xml" would be recognised as text/xml, so its name alone decides.
    if (!candidate.ends_with(".svg")) {
        // The static type table outlives every answer, so the view stays valid.
        if (auto sniffed = sniff_content_type(content); sniffed && *sniffed != "text/plain")
            return *sniffed;
    }
    return content_type_by_extension(candidate);
}

}  // namespace qm::bundle
