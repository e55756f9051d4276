/*
 * Checks, repairs, decodes, trims and splits text byte by byte. The validity check and the repair
 * both step through their input by the length next_utf8_sequence reports; the first stops at an
 * ill-formed sequence, the second replaces it and goes on. The white-space functions decode
 * nothing and compare bytes with one table of encoded characters instead. Functions that return
 * string_view, alone or in a vector, give slices of the caller's buffer, which must outlive them.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdint>

namespace qm::platform {

Utf8Sequence next_utf8_sequence(std::string_view bytes) {
    // The loops below call this only while i < bytes.size(), which keeps this read in bounds.
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    if (lead < 0x80) return {1, true, lead};
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only encode values below U+0080, which fit in one
    // byte. They end in the last branch with stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return {1, false};
    }
    // The shift leaves just the lead's payload bits: mask 1F, 0F or 07 for length 2, 3 or 4. For
    // E2 82 AC this gives 2, then 0x82, then 0x20AC.
    char32_t character = lead & (0x7F >> length);
    std::size_t taken = 1;
    while (taken < length && taken < bytes.size()) {
        const auto next = static_cast<std::uint8_t>(bytes[taken]);
        const bool in_range = taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        // The byte that does not fit is not counted, so the next call sees it as a lead. E2 82 41
        // yields an ill-formed length of 2, and the 'A' survives a repair.
        if (!in_range) break;
        character = character << 6 | (next & 0x3F);
        ++taken;
    }
    // Reached with too few bytes both after a bad byte and when the input ends inside a character.
    if (taken != length) return {taken, false};
    return {taken, true, character};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = next_utf8_sequence(bytes.substr(i));
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = next_utf8_sequence(bytes.substr(i));
        if (sequence.valid)
            out.append(bytes.substr(i, sequence.length));
        else
            out += "\xEF\xBF\xBD";
        i += sequence.length;
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bounds test comes first so that both digits exist before they are read; "%4" at the
        // end is copied unchanged. Decoded bytes are not scanned again, so "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

// Each starts with a byte that cannot continue another sequence, so a match at
// either end of UTF-8 text is always a whole character.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

}  // namespace

std::size_t count_characters(std::string_view text) {
    // Every character has exactly one byte that does not continue another.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }));
}

// Relies on valid UTF-8: the byte after C2 is then at least 80, so testing its upper bound is
// enough. C2 85 counts as a control, C2 A0 does not.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_ascii_control(text[i])) return true;
        // The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (static_cast<std::uint8_t>(text[i]) == 0xC2 && i + 1 < text.size() &&
            static_cast<std::uint8_t>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

std::string_view trim_ascii_white_space(std::string_view text) {
    while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    // Removing one character can expose another that stands earlier in the table. For " \tx" the
    // first pass removes the space and the second the tab; a pass that removes nothing ends the
    // loop.
    for (bool again = true; again;) {
        again = false;
        for (auto space : kWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                again = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                again = true;
            }
        }
    }
    return text;
}

bool has_white_space(std::string_view text) {
    for (auto space : kWhiteSpace)
        if (text.find(space) != std::string_view::npos) return true;
    return false;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    // Bytes of multi-byte characters are 0x80 or above, so they never fall in A to Z and UTF-8
    // stays intact.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t space_length = 0;
        for (auto space : kWhiteSpace) {
            if (text.substr(i).starts_with(space)) {
                space_length = space.size();
                break;
            }
        }
        if (space_length == 0) {
            // Stepping by one byte may land inside a character, but no table entry begins with a
            // continuation byte, so nothing matches there.
            ++i;
            continue;
        }
        // Leading or repeated white space leaves i equal to word_start, so no empty word is
        // stored: " a  b" gives "a" and "b".
        if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
        i += space_length;
        word_start = i;
    }
    // The last word has no white space after it to trigger the push in the loop.
    if (text.size() > word_start) words.push_back(text.substr(word_start));
    return words;
}

}  // namespace qm::platform
