/*
 * Turns address text, absolute or relative to a base, into a Url by the web's URL rules, and
 * writes a Url back as text. The input is decoded to code points, cleaned of stray blanks and run
 * through a state machine that percent-encodes while it copies. Host text goes to a separate group
 * of functions that yields a bracketed IPv6 address, a dotted IPv4 address, an ASCII domain or an
 * opaque host. Path segments are kept as a list, so that ".." can remove one, and are joined at
 * the end. Since the stored fields are already encoded, writing them out needs no further
 * escaping.
 */
#include "net/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text.h"

namespace qm::net {
namespace {

// Lies above the last Unicode code point, 0x10FFFF, so it cannot be mistaken for a decoded
// character. The ASCII class tests below return false for it, which lets a state fall through to
// its end-of-input branch.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Code points

// Decodes UTF-8; every ill-formed sequence becomes one U+FFFD, as a browser's
// decoder would do it, so stray bytes end up percent-encoded rather than lost.
std::u32string decode_utf8(std::string_view in, bool* valid = nullptr) {
    std::u32string out;
    out.reserve(in.size());
    if (valid) *valid = true;
    for (std::size_t i = 0; i < in.size();) {
        const platform::Utf8Sequence sequence = platform::next_utf8_sequence(in.substr(i));
        out.push_back(sequence.character);  // U+FFFD for an ill-formed one
        // Once cleared, the flag stays cleared, while decoding goes on to the end. The host parser
        // uses it to refuse the input; other callers pass no flag and keep the replacement
        // characters.
        if (!sequence.valid && valid) *valid = false;
        i += sequence.length;
    }
    return out;
}

// Writes one to four bytes by the size of c and checks no range, so c must be a real code point
// and not kEof. U+00E9 takes the second branch: 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char32_t c : in) append_utf8(out, c);
    return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// The caller must have checked is_ascii_hex first, since other characters give meaningless
// numbers. 'F' is lowered to 'f', and 'f' - 'a' + 10 is 15.
int hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// ---------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Whether c has to be escaped in the given part of an address. The sets build on one another:
// query is contained in path, and path in userinfo. None of them holds '%', so escapes already in
// the input are copied as they are and not encoded twice.
bool in_encode_set(char32_t c, EncodeSet set) {
    // Controls, DEL and non-ASCII code points are escaped in every set, so the cases below deal
    // with printable ASCII alone.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return in_encode_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' ||
                   c == '{' || c == '}';
        case EncodeSet::userinfo:
            // The range from '[' to ']' also takes in the backslash, which lies between them.
            return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' ||
                   c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
    }
    return true;
}

// Appends c to out, either as it is or as the escaped bytes of its UTF-8 form: U+00E9 becomes
// "%C3%A9". The plain branch can narrow to char without loss because whatever is outside the sets
// lies between 0x20 and 0x7E.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
}

// ---------------------------------------------------------------------------
// Schemes

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    // The port parser drops a port equal to this one, so both spellings of an address give the
    // same Url. "file" is special but has no default port.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// ---------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(char32_t c) {
    // '%' is not in this list because an opaque host may keep its escapes. The domain test below
    // adds it, since a domain has been percent-decoded by then.
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The parts are views into s, so the text behind s must outlive them. There is one part more than
// there are separators, and an empty s gives one empty part, so callers may use back() on the
// result. "1.2." gives "1", "2" and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find(sep, start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values
// are capped well above 2^32 so that huge inputs fail the range checks
// instead of wrapping around.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        // A single "0" is too short for this branch and stays decimal, while "010" loses its first
        // zero and is read as octal 8.
        in.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" has no digits left at this point, so the loop does not run and the value is 0.
    std::uint64_t value = 0;
    for (char ch : in) {
        const auto c = static_cast<char32_t>(static_cast<unsigned char>(ch));
        unsigned digit;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (radix != 16 && c >= '0' && c < '0' + radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // The cap of 2^40 is above the largest limit used later, 2^32, and 2^40 * 16 + 15 still
        // fits in 64 bits. Further digits therefore cannot bring a huge number back into range.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Decides whether a host has to be read as an IPv4 address, by its last part and ignoring one
// trailing dot.
bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, each in decimal, octal or hexadecimal, with one trailing dot ignored.
// Every part but the last is one byte, and the last fills all the bytes that remain.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The number of parts is one to four here, so the shift runs from 32 down to 8. For "127.1"
    // there are two numbers and the limit is 2^24; the address is 1 plus 127 shifted by 24, which
    // is 127.0.0.1.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out.push_back('.');
    }
    return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets into eight pieces. piece is the next slot to fill, and
// compress is the slot right after the "::", or -1 while none has been seen. Pieces are first
// stored as if "::" stood for a single zero, and moved to their final place after the loop.
std::optional<Ipv6> parse_ipv6(std::u32string_view in) {
    Ipv6 address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Reading past the end gives kEof, so the lookahead needs no bounds checks of its own.
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // A leading "::" takes up slot 0 as a zero, so both piece and compress become 1.
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        // The colon that ends a piece is consumed further down, so a colon at this point is the
        // second one of a "::". A second "::" would leave the number of zeros undecided and is
        // refused.
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Stops after four digits. A fifth is neither ':' nor the end of the input, so the check
        // below refuses it.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address written in the last two pieces.
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal are really the first decimal number of the IPv4
            // part, so the pointer steps back to read them again.
            p -= static_cast<std::size_t>(length);
            // The IPv4 part needs two free pieces, so it may start at slot 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const int number = static_cast<int>(at(p) - '0');
                    // -1 means that no digit has been read for this number yet. A value of 0
                    // followed by another digit is a leading zero, as in "01", and is refused.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one piece: 127 and then 0 give 127 * 0x100 + 0, or
                // 0x7F00. The slot starts as zero, so the first number needs no special case.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // Refuses an address that ends in a single colon, such as "1:". In "1::" another colon
            // follows, so the loop goes on and handles it as the compression.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces written after "::" to the end of the address, last one first, and the
        // zeros trade places with them. For "::1" the 1 sits in slot 1 with compress 1 and piece
        // 2, so there is one swap, between slots 7 and 1.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Writes lower-case hexadecimal without leading zeros, in brackets. Together with parse_ipv6 this
// gives equal addresses one spelling.
std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces becomes "::".
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // Starting best at 1 keeps a lone zero piece from being compressed, and the strict
        // comparison keeps the first of two runs of equal length.
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // The piece before the run has already written its colon, so one more completes the
            // "::". At the very start nothing has been written, so both are needed.
            // 2001:db8:0:0:0:0:0:1 is written as "2001:", "db8:", ":" and "1".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        unsigned v = address[i];
        // The body runs before the test, so that a zero piece outside the compressed run still
        // writes "0".
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// The mapping turns the three non-ASCII characters here into '.', so the domain has to be split at
// them before its labels are converted one by one.
bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// A generous superset of the right-to-left scripts. Labels with such code
// points get libidn2's own answer, bidi rule included, and none of the
// relaxations below, which would skip that rule.
bool may_be_right_to_left(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Code points that transitional processing would change.
bool is_deviation(char32_t c) { return c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D; }

// Labels with non-ASCII code points skip libidn2's round trip check of the
// converted label: it refuses ASCII punctuation such as "'" that the web
// keeps in a host. Punycode labels keep the check, so malformed ones fail.
constexpr int kUnicodeLabel = IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP;
constexpr int kPunycodeLabel = IDN2_NFC_INPUT;

// Converts a single label, and gives none when libidn2 refuses it. The library allocates the
// output, so it is copied into a string and then released with idn2_free.
std::optional<std::string> idn2_label(const std::string& utf8, int flags) {
    uint8_t* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(utf8.c_str()), &out, flags);
    if (rc != IDN2_OK) return std::nullopt;
    std::string result(reinterpret_cast<const char*>(out));
    idn2_free(out);
    return result;
}

bool starts_with_punycode_prefix(std::u32string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// Whether the Unicode text of a punycode label ("xn--" and its encoding)
// starts with prefix, a run of ASCII code points. Decodes by RFC 3492 only
// as far as needed to place each inserted code point.
bool starts_with_ascii_prefix(std::string_view label, std::string_view prefix) {
    // The parameters of the bootstring algorithm as punycode sets them; changing one would make
    // the positions come out wrong.
    constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    std::string_view in = label.substr(4);
    const auto dash = in.rfind('-');
    const std::size_t basic = dash == std::string_view::npos ? 0 : dash;
    // true for an inserted code point, false for a copied ASCII one
    std::vector<bool> inserted(basic, false);
    std::uint64_t i = 0, bias = 72;
    for (std::size_t pos = basic ? basic + 1 : 0; pos < in.size();) {
        const std::uint64_t old_i = i;
        std::uint64_t w = 1;
        for (std::uint64_t k = base;; k += base) {
            if (pos >= in.size()) return false;
            const char c = in[pos++];
            // Letters stand for 0 to 25 and digits for 26 to 35. Upper-case letters and other
            // characters give base, which the next line refuses, so the label must be in lower
            // case.
            const std::uint64_t digit = c >= '0' && c <= '9' ? c - '0' + 26 : c >= 'a' && c <= 'z' ? c - 'a' : base;
            if (digit >= base) return false;
            i += digit * w;
            // Also keeps the arithmetic from overflowing. The loop continues only when digit is at
            // least t, and so at least 1, which means i has grown by at least w. A w that passes
            // this check is therefore at most 2^40 before it is multiplied by at most 35.
            if (i > (std::uint64_t{1} << 40)) return false;
            const std::uint64_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
            if (digit < t) break;
            w *= base - t;
        }
        const std::uint64_t length = inserted.size() + 1;
        // Adapts the bias for the next number; an old position of 0 selects the stronger damping
        // that the first one needs.
        std::uint64_t delta = old_i == 0 ? (i - old_i) / damp : (i - old_i) / 2;
        delta += delta / length;
        std::uint64_t k = 0;
        for (; delta > ((base - tmin) * tmax) / 2; k += base) delta /= base - tmin;
        bias = k + (base - tmin + 1) * delta / (delta + skew);
        // A full decoder would add i / length to the current code point. Only the position matters
        // here, so the quotient is dropped and the remainder says where the new entry goes.
        i %= length;
        inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(i), true);
        ++i;
    }
    if (inserted.size() < prefix.size()) return false;
    // When all entries up to j are copied ones, the text's character j is also the j-th character
    // of the encoding, so it can be compared directly. An inserted code point within the prefix is
    // non-ASCII and so cannot match.
    for (std::size_t j = 0; j < prefix.size(); ++j)
        if (inserted[j] || in[j] != prefix[j]) return false;  // copied code points come first in the encoding
    return true;
}

// '-' and the two forms that the mapping turns into it.
bool is_hyphen(char32_t c) { return c == '-' || c == 0xFE63 || c == 0xFF0D; }

// One label with non-ASCII code points. libidn2 applies IDNA2008 rules on
// top of the UTS #46 mapping; the web does not, so two of its refusals are
// undone for labels without right-to-left code points:
// - symbols that IDNA2008 disallows but UTS #46 keeps valid (U+2603, U+2665):
//   transitional processing checks the UTS #46 table alone, and without
//   deviation code points it maps exactly as non-transitional processing.
// - hyphens at the ends or in the third and fourth place: each hyphen is
//   given to libidn2 as a digit that the label lacks. Punycode copies the
//   ASCII code points in front and encodes the rest by position only, so
//   putting the hyphens back into that copied part gives the label's form.
std::optional<std::string> label_to_ascii(std::u32string_view label) {
    // Punycode is decoded and checked; no relaxation applies to it.
    if (starts_with_punycode_prefix(label)) return idn2_label(encode_utf8(label), kPunycodeLabel | IDN2_NONTRANSITIONAL);
    // One such code point anywhere sends the whole label this way, so neither the transitional
    // retry nor the hyphen replacement is applied to it.
    if (std::any_of(label.begin(), label.end(), may_be_right_to_left))
        return idn2_label(encode_utf8(label), kUnicodeLabel | IDN2_NONTRANSITIONAL);
    const bool deviation = std::any_of(label.begin(), label.end(), is_deviation);
    auto lookup = [deviation](std::u32string_view text) {
        const std::string utf8 = encode_utf8(text);
        auto out = idn2_label(utf8, kUnicodeLabel | IDN2_NONTRANSITIONAL);
        // Transitional processing would rewrite a deviation character, turning U+00DF into "ss"
        // and so naming another host. The second attempt is therefore made only for labels without
        // one.
        if (!out && !deviation) out = idn2_label(utf8, kUnicodeLabel | IDN2_TRANSITIONAL);
        return out;
    };
    const auto hyphens = std::count_if(label.begin(), label.end(), is_hyphen);
    if (hyphens == 0) return lookup(label);
    for (char32_t digit = '0'; digit <= '9'; ++digit) {
        if (std::find(label.begin(), label.end(), digit) != label.end()) continue;
        std::u32string stand_in(label);
        std::replace_if(stand_in.begin(), stand_in.end(), is_hyphen, digit);
        auto out = lookup(stand_in);
        // A refusal is final: it comes from something other than the hyphens, and other digits are
        // not tried.
        if (!out) return std::nullopt;
        // The copied ASCII part: all of it without the prefix, else up to the
        // last '-' after "xn--" (nothing when there is no '-').
        std::size_t begin = 0, end = out->size();
        if (out->starts_with("xn--")) {
            begin = 4;
            const auto dash = out->rfind('-');
            end = dash >= begin ? dash : begin;
        }
        const auto d = static_cast<char>(digit);
        if (std::count(out->begin() + begin, out->begin() + end, d) != hyphens) continue;  // the mapping made digits
        std::replace(out->begin() + begin, out->begin() + end, d, '-');
        // A label that maps to one starting with "xn--" is refused, as
        // punycode cannot hold non-ASCII text.
        if (begin == 0 ? out->starts_with("xn--") : starts_with_ascii_prefix(*out, "xn--")) return std::nullopt;
        return out;
    }
    // Reached when no digit can serve, because the label holds it already or the mapping made more
    // of it. The host is then refused.
    return std::nullopt;
}

// Domain to ASCII with the web's settings: UTS #46 non-transitional
// processing with hyphen and DNS length checks off, joiner and bidi checks
// on, no STD3 rules. An all-ASCII domain is only lower-cased, labels that
// look like punycode included.
std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
    std::string result;
    // NUL passes the mapping untouched and would be refused at the end; it
    // has to be refused here since libidn2 reads NUL-terminated text.
    if (domain.find(U'\0') != std::u32string_view::npos) return std::nullopt;
    // libidn2 is not called on this path, so underscores, long labels and labels that look like
    // punycode go through with no IDNA check.
    if (std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; })) {
        for (char32_t c : domain) result.push_back(static_cast<char>(ascii_lower(c)));
    } else {
        // Label by label, so that only labels with non-ASCII code points meet
        // libidn2 and no DNS length limit applies to the whole name.
        std::size_t start = 0;
        for (;;) {
            std::size_t end = start;
            while (end < domain.size() && !is_label_separator(domain[end])) ++end;
            const auto label = domain.substr(start, end - start);
            if (starts_with_punycode_prefix(label) ||
                std::any_of(label.begin(), label.end(), [](char32_t c) { return c >= 0x80; })) {
                auto ascii = label_to_ascii(label);
                // A label may not turn into several.
                if (!ascii || ascii->find('.') != std::string::npos) return std::nullopt;
                result += *ascii;
            } else {
                for (char32_t c : label) result.push_back(static_cast<char>(ascii_lower(c)));
            }
            // Leaving only after the last label has been added keeps a trailing dot: the text
            // after it is an empty label, which adds nothing.
            if (end == domain.size()) break;
            result.push_back('.');
            start = end + 1;
        }
    }
    if (result.empty()) return std::nullopt;
    for (unsigned char c : result)
        if (is_forbidden_domain_code_point(c)) return std::nullopt;
    return result;
}

// The host of a scheme that is not special. It is neither percent-decoded nor lower-cased, and
// empty input gives an empty host, not none.
std::optional<std::string> parse_opaque_host(std::u32string_view in) {
    std::string out;
    for (char32_t c : in) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
        percent_encode(out, c, EncodeSet::c0_control);
    }
    return out;
}

// Chooses the kind of host in a fixed order: brackets first, then the opaque form for schemes that
// are not special, then a domain, which may turn out to be an IPv4 address.
std::optional<std::string> parse_host(std::u32string_view in, bool not_special) {
    if (!in.empty() && in.front() == '[') {
        // A lone "[" is refused here as well, being its own last character, so the text has at
        // least two code points when the brackets are cut off.
        if (in.back() != ']') return std::nullopt;
        auto address = parse_ipv6(in.substr(1, in.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (not_special) return parse_opaque_host(in);
    bool valid_utf8 = true;
    // Escapes are undone before the domain rules apply, so "ex%61mple.com" and "example.com" give
    // the same host.
    const auto domain = decode_utf8(platform::percent_decode(encode_utf8(in)), &valid_utf8);
    if (!valid_utf8) return std::nullopt;  // U+FFFD would be refused by IDNA anyway
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::nullopt;
        return serialize_ipv4(*address);
    }
    return ascii;
}

// ---------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
    // Accepts the old form with '|' as well as ':'. The path state rewrites the first to the
    // second, and the normalized test below accepts ':' alone.
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
    if (s.size() < 2 || !is_ascii_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
    // Whatever follows the two characters must end the segment: "C:/x" starts with a drive letter,
    // while "C:x" does not.
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(static_cast<unsigned char>(x)) == ascii_lower(static_cast<unsigned char>(y));
           });
}

// The escaped spellings count as dots too. They arrive here unchanged because the path encoder
// leaves '%' alone.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Undoes the joining at the end of Parser::run. "/a/b" gives "a" and "b", "/a/" gives "a" and an
// empty segment, and "/" gives one empty segment. An opaque path has no segments.
std::vector<std::string> split_path(const Url& url) {
    std::vector<std::string> segments;
    if (url.opaque_path || url.path.empty()) return segments;
    std::string_view rest(url.path);
    if (rest.starts_with('/')) rest.remove_prefix(1);  // a list path serialises with a leading '/'
    for (auto part : split(rest, '/')) segments.emplace_back(part);
    return segments;
}

// ---------------------------------------------------------------------------
// The parser

enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// Holds the working state for one input. run() moves the result out, so an object serves for one
// call. The base is kept as a pointer, may be null, and must stay alive until run() returns.
class Parser {
public:
    Parser(std::u32string input, const Url* base) : in_(std::move(input)), base_(base) {
        if (base_) base_path_ = split_path(*base_);
    }

    std::expected<Url, std::string> run();

private:
    // The index is signed because the pointer can stand at -1 for a moment, when a state steps
    // back from the first character.
    char32_t at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? in_[static_cast<std::size_t>(i)] : kEof;
    }
    // At the end of the input this is an empty view. The pointer must not be negative or beyond
    // the end here, as substr would throw.
    std::u32string_view from_pointer() const { return std::u32string_view(in_).substr(static_cast<std::size_t>(p_)); }
    // The input after the current code point.
    std::u32string_view remaining() const {
        const auto next = static_cast<std::size_t>(p_ + 1);
        return next < in_.size() ? std::u32string_view(in_).substr(next) : std::u32string_view{};
    }
    bool special() const { return is_special_scheme(url_.scheme); }
    void shorten_path() {
        if (url_.scheme == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) return;
        if (!path_.empty()) path_.pop_back();
    }
    // '?' opens the query and '#' the fragment; true when c did either.
    bool open_query_or_fragment(char32_t c, State& state) {
        if (c == '?') {
            // Sets an empty text, not none, so that an address ending in a bare '?' keeps it when
            // written out.
            url_.query = "";
            state = State::query;
        } else if (c == '#') {
            url_.fragment = "";
            state = State::fragment;
        } else {
            return false;
        }
        return true;
    }
    // Call it only with a base present, as it reads base_ without a check.
    void copy_base_authority() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }

    std::u32string in_;
    const Url* base_;
    std::vector<std::string> base_path_;
    Url url_;
    // The segments already finished, in encoded form. They reach url_.path only at the end of
    // run(), whereas an opaque path is written there directly.
    std::vector<std::string> path_;
    std::ptrdiff_t p_ = 0;
    // Collects the raw code points of the scheme, credentials, host or port in turn. A state has
    // to empty it before handing over, or the next part would begin with leftovers.
    std::u32string buffer_;
    std::string path_buffer_;
    bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

// Handles one code point per step. The loop moves the pointer forward after every step, so a state
// that decrements p_ has the same character read again by the state it has just chosen. The end of
// the input is passed through the states as kEof, which lets them finish the part they are
// collecting.
std::expected<Url, std::string> Parser::run() {
    using std::unexpected;
    State state = State::scheme_start;
    for (p_ = 0;; ++p_) {
        const char32_t c = at(p_);
        switch (state) {
            case State::scheme_start:
                if (is_ascii_alpha(c)) {
                    buffer_.push_back(ascii_lower(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p_;
                }
                break;

            case State::scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer_.push_back(ascii_lower(c));
                } else if (c == ':') {
                    url_.scheme = encode_utf8(buffer_);
                    buffer_.clear();
                    if (url_.scheme == "file") {
                        state = State::file;
                    } else if (special() && base_ && base_->scheme == url_.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (special()) {
                        state = State::special_authority_slashes;
                    } else if (!remaining().empty() && remaining()[0] == '/') {
                        // One slash has been seen and is skipped here; the next character tells
                        // whether a host follows.
                        state = State::path_or_authority;
                        ++p_;
                    } else {
                        url_.opaque_path = true;
                        state = State::opaque_path;
                    }
                } else {
                    buffer_.clear();
                    state = State::no_scheme;
                    // The characters read so far turned out to be the start of a relative address
                    // such as "foo/bar". Setting -1 makes the loop's increment land on the first
                    // one again.
                    p_ = -1;  // start over: the input has no scheme
                }
                break;

            case State::no_scheme:
                // A base with an opaque path has no segments to resolve against, so only a
                // fragment can be added to it: "#y" works against "mailto:x", while "y" fails.
                if (!base_ || (base_->opaque_path && c != '#')) return unexpected("relative URL without a base");
                if (base_->opaque_path) {
                    url_.scheme = base_->scheme;
                    url_.opaque_path = true;
                    url_.path = base_->path;
                    url_.query = base_->query;
                    url_.fragment = "";
                    state = State::fragment;
                } else if (base_->scheme != "file") {
                    state = State::relative;
                    --p_;
                } else {
                    state = State::file;
                    --p_;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p_;
                } else {
                    state = State::relative;
                    --p_;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p_;
                }
                break;

            case State::relative:
                url_.scheme = base_->scheme;
                if (c == '/' || (special() && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    copy_base_authority();
                    path_ = base_path_;
                    url_.query = base_->query;
                    if (!open_query_or_fragment(c, state) && c != kEof) {
                        url_.query.reset();
                        shorten_path();
                        state = State::path;
                        --p_;
                    }
                }
                break;

            case State::relative_slash:
                if (special() && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    // A single slash keeps the base's host but none of its path, as path_ is still
                    // empty here.
                    copy_base_authority();
                    state = State::path;
                    --p_;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && !remaining().empty() && remaining()[0] == '/')
                    ++p_;
                else
                    --p_;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p_;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // An earlier '@' turned out to belong to the credentials, so it is put back in
                    // escaped form. In "a@b:c@h" the user name becomes "a%40b", the password "c"
                    // and the host "h". Only the first ':' separates the two, and later ones are
                    // escaped.
                    if (at_sign_seen_) buffer_.insert(0, U"%40");
                    at_sign_seen_ = true;
                    for (char32_t cp : buffer_) {
                        if (cp == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        percent_encode(password_token_seen_ ? url_.password : url_.username, cp, EncodeSet::userinfo);
                    }
                    buffer_.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen_ && buffer_.empty()) return unexpected("credentials without a host");
                    // The buffer holds what followed the last '@', or the whole authority if there
                    // was none, and this is really the host and port. Going back by its length
                    // plus one makes the loop's increment land on its first character, so the host
                    // state reads it again.
                    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state = State::host;
                } else {
                    buffer_.push_back(c);
                }
                break;

            case State::host:
                // Colons within brackets belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return unexpected("missing host");
                    auto host = parse_host(buffer_, !special());
                    if (!host) return unexpected("invalid host");
                    url_.host = std::move(*host);
                    buffer_.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    --p_;
                    if (special() && buffer_.empty()) return unexpected("missing host");
                    auto host = parse_host(buffer_, !special());
                    if (!host) return unexpected("invalid host");
                    url_.host = std::move(*host);
                    buffer_.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets_ = true;
                    if (c == ']') inside_brackets_ = false;
                    buffer_.push_back(c);
                }
                break;

            case State::port:
                if (is_ascii_digit(c)) {
                    buffer_.push_back(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (!buffer_.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer_) {
                            port = port * 10 + (d - '0');
                            // Checked after every digit, so port stays small enough not to
                            // overflow however many digits follow, and leading zeros do no harm.
                            if (port > 65535) return unexpected("invalid port");
                        }
                        const auto given = static_cast<std::uint16_t>(port);
                        if (default_port(url_.scheme) == given)
                            url_.port.reset();
                        else
                            url_.port = given;
                        buffer_.clear();
                    }
                    state = State::path_start;
                    --p_;
                } else {
                    return unexpected("invalid port");
                }
                break;

            case State::file:
                url_.scheme = "file";
                url_.host = "";
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base_ && base_->scheme == "file") {
                    url_.host = base_->host;
                    path_ = base_path_;
                    url_.query = base_->query;
                    if (!open_query_or_fragment(c, state) && c != kEof) {
                        url_.query.reset();
                        if (!starts_with_windows_drive_letter(from_pointer()))
                            shorten_path();
                        else
                            path_.clear();
                        state = State::path;
                        --p_;
                    }
                } else {
                    state = State::path;
                    --p_;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base_ && base_->scheme == "file") {
                        url_.host = base_->host;
                        if (!starts_with_windows_drive_letter(from_pointer()) &&
                            !base_path_.empty() && is_normalized_windows_drive_letter(base_path_[0]))
                            path_.push_back(base_path_[0]);
                    }
                    state = State::path;
                    --p_;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p_;
                    if (buffer_.size() == 2 && is_windows_drive_letter(encode_utf8(buffer_))) {
                        // "file://C:/" names a drive, not a host: the letter
                        // becomes the first path segment.
                        path_buffer_ = encode_utf8(buffer_);
                        buffer_.clear();
                        state = State::path;
                    } else if (buffer_.empty()) {
                        url_.host = "";
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer_, !special());
                        if (!host) return unexpected("invalid host");
                        // For files, "localhost" means the same as no host, so both spellings give
                        // an equal Url.
                        if (*host == "localhost") host->clear();
                        url_.host = std::move(*host);
                        buffer_.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer_.push_back(c);
                }
                break;

            case State::path_start:
                if (special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p_;
                } else if (!open_query_or_fragment(c, state) && c != kEof) {
                    state = State::path;
                    if (c != '/') --p_;
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    if (is_double_dot(path_buffer_)) {
                        shorten_path();
                        // A dot segment at the very end leaves an empty segment behind, which
                        // becomes the trailing slash: "/a/b/.." gives "/a/". When a slash follows,
                        // the next segment takes that place.
                        if (!slash) path_.emplace_back();
                    } else if (is_single_dot(path_buffer_)) {
                        if (!slash) path_.emplace_back();
                    } else {
                        if (url_.scheme == "file" && path_.empty() && is_windows_drive_letter(path_buffer_))
                            path_buffer_[1] = ':';
                        path_.push_back(path_buffer_);
                    }
                    path_buffer_.clear();
                    open_query_or_fragment(c, state);
                } else {
                    percent_encode(path_buffer_, c, EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (open_query_or_fragment(c, state)) {
                    // the path is done
                } else if (c == ' ') {
                    // A space right before the query or fragment would end the
                    // path once those go, and trailing spaces do not survive
                    // a read back; so that one is escaped.
                    const auto rest = remaining();
                    url_.path += (!rest.empty() && (rest[0] == '?' || rest[0] == '#')) ? "%20" : " ";
                } else if (c != kEof) {
                    percent_encode(url_.path, c, EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#') {
                    url_.fragment = "";
                    state = State::fragment;
                } else if (c != kEof) {
                    // Special schemes escape the single quote as well. A further '?' is ordinary
                    // text here and is kept.
                    percent_encode(*url_.query, c, special() ? EncodeSet::special_query : EncodeSet::query);
                }
                break;

            case State::fragment:
                if (c != kEof) percent_encode(*url_.fragment, c, EncodeSet::fragment);
                break;
        }
        // Done once a step leaves the pointer at the end of the input.
        if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    // Each segment gets a leading slash, so a list holding one empty segment gives "/" and an
    // empty list gives an empty path.
    if (!url_.opaque_path) {
        url_.path.clear();
        for (const auto& segment : path_) {
            url_.path.push_back('/');
            url_.path += segment;
        }
    }
    return std::move(url_);
}

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
    // Leading and trailing C0 controls and spaces are trimmed; tabs and
    // newlines anywhere are dropped.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::u32string cleaned;
    // Filtering before the parser runs means that no state has to expect line breaks, even within
    // a scheme or host. Ill-formed bytes are U+FFFD by now and end up in a path as "%EF%BF%BD".
    for (char32_t c : decode_utf8(input.substr(begin, end - begin)))
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    return Parser(std::move(cleaned), base).run();
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view input) { return parse_url(input, nullptr); }

std::expected<Url, std::string> Url::parse(std::string_view input, const Url& base) {
    return parse_url(input, &base);
}

// Joins the stored fields without encoding them again. A query or fragment that is present but
// empty still writes its '?' or '#', and a port appears only when it is stored, so a default one
// is absent after parsing.
std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.starts_with("//")) {
        out += "/.";  // keeps the first empty segment from reading back as a host
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (scheme == "blob") {
        auto inner = Url::parse(path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    // The text "null" is shared by unrelated addresses, so two equal results of this kind do not
    // show that the origins are the same.
    if (!is_special() || scheme == "file" || !host) return "null";
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::uint16_t Url::port_or_default() const {
    if (port) return *port;
    // Gives 0 for a scheme without a default port, "file" included, so callers have to treat 0 as
    // no port.
    return default_port(scheme).value_or(0);
}

}  // namespace qm::net
