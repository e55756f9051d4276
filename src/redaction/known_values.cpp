#include "redaction/known_values_private.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace qm::redaction::detail {

namespace {

// Known values and the log are compared with "%XX", "\/" and "\u00XX"
// decoded, "+" read as a space (as a form-encoded value means it) and ASCII
// letters in lower case: a value written percent-encoded, with escaped
// slashes or in another letter case then reads as the value itself.

char folded(unsigned char c) { return c == '+' ? ' ' : lower_ascii(static_cast<char>(c)); }

std::string canonical(std::string_view s) {
    std::string out;
    for (std::size_t i = 0, step = 1; i < s.size(); i += step) out.push_back(folded(decoded_byte(s, i, step)));
    return out;
}

std::string json_escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

KnownValues::KnownValues(const std::vector<std::string>& secrets, std::size_t reach) {
    std::vector<std::string> patterns;
    for (const std::string& secret : secrets) {
        // A log line never holds a line break, so such a value cannot match as a whole.
        if (secret.size() < shortest_known_secret || secret.find('\n') != std::string::npos) continue;
        // No more of a value than `reach` can be shown, so a longer one is
        // searched by its start: what the cut leaves of it is hidden all
        // the same, and the automaton stays small.
        for (const std::string& form : {secret, json_escaped(secret)}) {
            std::string value = canonical(form);
            value.resize(std::min(value.size(), reach));
            if (!value.empty()) patterns.push_back(std::move(value));
        }
    }
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    if (patterns.empty()) return;

    for (const std::string& p : patterns) {
        for (char c : p) {
            auto& k = class_of_[static_cast<unsigned char>(c)];
            if (k == 0) k = static_cast<std::uint16_t>(classes_++);
        }
        longest_value_ = std::max(longest_value_, p.size());
    }
    // The log's bytes are folded by their class: capitals and "+" read
    // as what the values hold instead.
    for (int c = 0; c < 256; ++c) class_of_[c] = class_of_[static_cast<unsigned char>(folded(static_cast<unsigned char>(c)))];
    constexpr std::uint32_t none = UINT32_MAX;
    next_.assign(classes_, none);
    longest_.assign(1, 0);
    for (const std::string& p : patterns) {
        std::uint32_t state = 0;
        for (char c : p) {
            std::uint32_t& to = next_[state * classes_ + class_of_[static_cast<unsigned char>(c)]];
            if (to == none) {
                to = static_cast<std::uint32_t>(longest_.size());
                longest_.push_back(0);
                next_.resize(next_.size() + classes_, none);
            }
            state = next_[state * classes_ + class_of_[static_cast<unsigned char>(c)]];
        }
        longest_[state] = std::max<std::uint32_t>(longest_[state], static_cast<std::uint32_t>(p.size()));
    }
    std::vector<std::uint32_t> fail(longest_.size(), 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t k = 0; k < classes_; ++k) {
        std::uint32_t& to = next_[k];
        if (to == none) {
            to = 0;
        } else {
            queue.push_back(to);
        }
    }
    while (!queue.empty()) {
        const std::uint32_t state = queue.front();
        queue.pop_front();
        // A shorter value ending where this state's text ends.
        longest_[state] = std::max(longest_[state], longest_[fail[state]]);
        for (std::size_t k = 0; k < classes_; ++k) {
            std::uint32_t& to = next_[state * classes_ + k];
            const std::uint32_t via_fail = next_[fail[state] * classes_ + k];
            if (to == none) {
                to = via_fail;
            } else {
                fail[to] = via_fail;
                queue.push_back(to);
            }
        }
    }
    // Each entry as the first entry of its state's row, marked where a
    // value ends there: the scan then takes one load a byte.
    for (std::uint32_t& to : next_) to = static_cast<std::uint32_t>(to * classes_) | (longest_[to] ? ends_value : 0);
}

void KnownValues::find_in(std::string_view text, std::size_t starts_before, std::vector<std::size_t>& from,
                              std::vector<Span>& out) const {
    if (next_.empty()) return;
    std::uint32_t row = 0;
    std::size_t count = 0;
    // How the bytes are written, and the escapes between them, set no
    // bound on how far such a value reaches, but a count of bytes read
    // does: it ends within its longest length past `starts_before`.
    std::size_t left_past = longest_value_;
    const std::size_t most_read = std::min(text.size(), starts_before + left_past);
    if (from.size() < most_read) from.resize(most_read);
    for (std::size_t i = 0, step = 1; i < text.size(); i += step) {
        const char c = text[i];
        const unsigned char byte =
            c == '%' || c == '\\' ? decoded_byte(text, i, step) : (step = 1, static_cast<unsigned char>(c));
        if (byte == 0x1B) {
            if (const std::size_t end = escape_end(text, i)) {
                step = end - i;
                continue;
            }
        }
        if (i >= starts_before && left_past-- == 0) return;
        from[count++] = i;
        const std::uint32_t to = next_[row + class_of_[byte]];
        row = to & ~ends_value;
        if (to & ends_value) out.push_back({from[count - longest_[row / classes_]], i + step});
    }
}

}  // namespace qm::redaction::detail
