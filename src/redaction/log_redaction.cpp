#include "redaction/log_redaction.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"
#include "redaction/known_values_private.h"
#include "redaction/pem_blocks_private.h"
#include "redaction/scan_private.h"
#include "redaction/secret_forms_private.h"
#include "redaction/secret_values_private.h"

namespace qm::redaction {

namespace detail {
namespace {

// Characters of a token, a key or an encoded value: a cut never splits a run of them.
bool is_token_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '+' || c == '/' || c == '%'; }
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a line longer than the limit is cut: before a character and before
// the word the limit falls in, and before any hidden part the limit falls in.
std::size_t cut_point(std::string_view line, const std::vector<Span>& hidden) {
    if (line.size() <= longest_shown_line) return line.size();
    std::size_t cut = longest_shown_line;
    while (cut > 0 && is_continuation_byte(line[cut])) --cut;
    if (is_token_char(line[cut]))
        while (cut > 0 && is_token_char(line[cut - 1])) --cut;
    for (const Span& s : hidden)
        if (s.begin < cut && cut < s.end) cut = s.begin;
    return cut;
}

std::string redact_line(std::string_view line, std::vector<Span> hidden, const KnownValues& known,
                        std::vector<std::size_t>& scratch, Carry& carry) {
    // Only what can still be shown is searched: a value must start before the limit.
    known.find_in(line, longest_shown_line, scratch, hidden);
    hidden = joined(std::move(hidden));

    const std::size_t cut = cut_point(line, hidden);
    std::erase_if(hidden, [&](const Span& s) { return s.begin >= cut; });
    for (Span& s : hidden) s.end = std::min(s.end, cut);
    std::string out = hide_by_form(with_spans_hidden(line.substr(0, cut), hidden), cut < line.size(), carry);
    if (cut < line.size()) out += cut_note(line.size() - cut);
    return out;
}

}  // namespace
}  // namespace detail

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const detail::KnownValues known(secrets, longest_shown_line);
    std::vector<std::size_t> scratch;
    detail::Carry carry;
    auto pem = detail::pem_spans(lines);
    std::string out;
    out.reserve(text.size());
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (l > 0) out += '\n';
        out += detail::redact_line(lines[l], std::move(pem[l]), known, scratch, carry);
    }
    return out;
}

std::vector<std::string> custom_header_secrets(std::string_view headers) {
    std::vector<std::string> found;
    const std::string_view whole = platform::trim_white_space(headers);
    if (!whole.empty()) found.emplace_back(whole);
    for (std::size_t at = 0; at < headers.size();) {
        const std::size_t end = std::min(headers.find('\n', at), headers.size());
        const std::string_view line = headers.substr(at, end - at);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view value = platform::trim_white_space(line.substr(colon + 1));
            if (!value.empty()) found.emplace_back(value);
        }
        at = end + 1;
    }
    return found;
}

}  // namespace qm::redaction
