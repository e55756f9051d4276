/*
 * Marks what lies inside private-key blocks in a text already split into lines. One pass collects
 * the BEGIN and END markers and notes which kind comes first; a second walks them in order,
 * carrying one inside flag across lines, and turns it into spans. The markers themselves stay out
 * of the spans and remain readable.
 */
#include "redaction/pem_blocks_private.h"

#include <optional>

namespace qm::redaction::detail {

namespace {

struct PemMarker {
    bool begin = false;
    std::size_t at = 0;   // first byte of "-----BEGIN"/"-----END"
    std::size_t end = 0;  // after the closing "-----"
};

// The BEGIN and END markers of private keys in one line, in order.
std::vector<PemMarker> pem_markers(std::string_view line) {
    constexpr std::string_view dashes = "-----";
    std::vector<PemMarker> found;
    std::size_t at = line.find(dashes);
    while (at != std::string_view::npos) {
        const std::string_view rest = line.substr(at + dashes.size());
        const bool begin = rest.starts_with("BEGIN ");
        if (!begin && !rest.starts_with("END ")) {
            // Moves on by one dash, not five, since a longer run may hold the marker further in:
            // in "------BEGIN " the match at 0 fails and the one at 1 succeeds.
            at = line.find(dashes, at + 1);
            continue;
        }
        const std::size_t label = at + dashes.size() + (begin ? 6 : 4);
        const std::size_t close = line.find(dashes, label);
        if (close == std::string_view::npos) break;
        // PEM's "… PRIVATE KEY" and OpenPGP's "PGP PRIVATE KEY BLOCK".
        const std::string_view name = line.substr(label, close - label);
        if (name.ends_with("PRIVATE KEY") || name.ends_with("PRIVATE KEY BLOCK"))
            found.push_back({begin, at, close + dashes.size()});
        at = line.find(dashes, close + dashes.size());
    }
    return found;
}

}  // namespace

std::vector<std::vector<Span>> pem_spans(const std::vector<std::string_view>& lines) {
    std::vector<std::vector<PemMarker>> markers;
    markers.reserve(lines.size());
    std::optional<bool> first_is_begin;
    for (std::string_view line : lines) {
        markers.push_back(pem_markers(line));
        if (!first_is_begin && !markers.back().empty()) first_is_begin = markers.back().front().begin;
    }
    // With no marker anywhere, nothing counts as inside.
    bool inside = first_is_begin.has_value() && !*first_is_begin;
    std::vector<std::vector<Span>> spans(lines.size());
    for (std::size_t l = 0; l < lines.size(); ++l) {
        // A block opened on an earlier line covers this one from its first byte.
        std::size_t start = 0;
        for (const PemMarker& m : markers[l]) {
            if (inside && !m.begin) {
                spans[l].push_back({start, m.at});
                inside = false;
            } else if (!inside && m.begin) {
                inside = true;
                start = m.end;
            }
        }
        // Without an END the block runs on to the last line.
        if (inside) spans[l].push_back({start, lines[l].size()});
    }
    return spans;
}

}  // namespace qm::redaction::detail
