/*
 * Parses, writes and orders semantic versions. Parsing peels the text from the right, build
 * metadata first, then the pre-release, and leaves three numbers; comparing goes the other way,
 * from the numbers to the identifiers. Two orders are offered: precedence, which ignores build
 * metadata, and a full order that uses it to break ties.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>

namespace qm::updater {

namespace {

bool is_digits(std::string_view text) {
    // The empty check matters because all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// A text with n dots gives n + 1 parts, empty ones included: "1..2" gives "1", "" and "2", and an
// empty text gives one empty part. The callers rely on this to refuse stray dots.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text, const char* what) {
    if (!is_digits(text)) return std::unexpected(std::string(what) + " version is not a number");
    if (text.size() > 1 && text[0] == '0') return std::unexpected(std::string(what) + " version has a leading zero");
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With only digits left, the failure that remains is overflow: 18446744073709551615 still
    // fits, one more does not.
    if (error != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string(what) + " version is too large");
    return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool pre_release) {
    const char* what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> identifiers;
    for (const auto part : split_dots(text)) {
        if (part.empty()) return std::unexpected(std::string("empty identifier in ") + what);
        if (!std::all_of(part.begin(), part.end(), is_identifier_char))
            return std::unexpected(std::string("invalid character in ") + what);
        // Applies to the pre-release only: "rc.01" is refused there but allowed as build metadata.
        // "0" alone and "0a" pass in both.
        if (pre_release && is_digits(part) && part.size() > 1 && part[0] == '0')
            return std::unexpected(std::string("numeric pre-release identifier has a leading zero"));
        identifiers.emplace_back(part);
    }
    return identifiers;
}

// Numbers compare by value (written without leading zeros: by length, then by
// digits); numeric identifiers rank below alphanumeric ones; the rest in
// ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = is_digits(a), b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Identifiers are kept as text and may have more digits than 64 bits can hold, so they are
        // never converted. "9" against "10" is decided by 1 digit against 2; "007" and "7" both
        // trim to "7" and fall through to the text comparison.
        const auto trim = [](std::string_view s) {
            const auto first = s.find_first_not_of('0');
            return first == std::string_view::npos ? std::string_view("0") : s.substr(first);
        };
        const auto ta = trim(a), tb = trim(b);
        if (ta.size() != tb.size()) return ta.size() <=> tb.size();
        if (const auto by_value = ta.compare(tb) <=> 0; by_value != 0) return by_value;
        return a.compare(b) <=> 0;  // "01" and "1" (build metadata only): still a fixed order
    }
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const auto shared = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
    }
    // With all shared identifiers equal, the longer list ranks higher: "rc" comes before "rc.1".
    return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
    const auto fail = [&](const std::string& why) {
        return std::unexpected("invalid version \"" + std::string(text) + "\": " + why);
    };
    std::string_view rest = text;
    Version version;
    // The '+' must be looked for before the '-', because build metadata may contain dashes: in
    // "1.0.0+a-b" there is no pre-release. A second '+' lands among the identifiers and is refused
    // as an invalid character.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(rest.substr(plus + 1), false);
        if (!build) return fail(build.error());
        version.build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1". A dash with
    // nothing behind it fails as an empty identifier.
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre = parse_identifiers(rest.substr(dash + 1), true);
        if (!pre) return fail(pre.error());
        version.pre_release = std::move(*pre);
        rest = rest.substr(0, dash);
    }
    const auto core = split_dots(rest);
    if (core.size() != 3) return fail("expected major.minor.patch");
    static constexpr const char* names[] = {"major", "minor", "patch"};
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = parse_number(core[i], names[i]);
        if (!number) return fail(number.error());
        *fields[i] = *number;
    }
    return version;
}

// Gives back exactly the text that parse accepted, since leading zeros in the numbers are refused
// and identifiers are kept as written.
std::string Version::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    const auto append = [&text](char lead, const std::vector<std::string>& identifiers) {
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            text += i == 0 ? lead : '.';
            text += identifiers[i];
        }
    };
    append('-', pre_release);
    append('+', build);
    return text;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (const auto order = a.major <=> b.major; order != 0) return order;
    if (const auto order = a.minor <=> b.minor; order != 0) return order;
    if (const auto order = a.patch <=> b.patch; order != 0) return order;
    // A release ranks above its own pre-releases: 0.3.21-rc.1 comes before 0.3.21. This needs its
    // own case, as the list comparison below would put the empty list first.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return compare_identifiers(a.pre_release, b.pre_release);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    // Versions of equal precedence can still differ here: 1.0.0+a sorts before 1.0.0+b. Use
    // compare_precedence where build metadata must not count.
    if (const auto order = compare_precedence(a, b); order != 0) return order;
    return compare_identifiers(a.build, b.build);  // no build metadata sorts first
}

}  // namespace qm::updater
