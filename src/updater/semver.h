#pragma once
// Semantic Versioning 2.0.0 versions: parsing and precedence.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after '-'
    std::vector<std::string> build;        // dot-separated identifiers after '+'

    // Parses the full text strictly ("1.2.3", "1.2.3-rc.1+build.5"): no leading
    // "v", no blanks, no leading zeros in numbers, no empty identifiers.
    static std::expected<Version, std::string> parse(std::string_view text);

    std::string to_string() const;

    // Equal in every part, build metadata included.
    friend bool operator==(const Version&, const Version&) = default;
    // The order updates are judged by: precedence first, and only between
    // versions of equal precedence the build metadata (none before some, then
    // identifier by identifier as pre-release identifiers compare).
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Precedence as Semantic Versioning defines it: major, minor and patch as
// numbers; a version with a pre-release ranks below the same version without;
// pre-release identifiers compare one by one (numbers numerically and below
// alphanumeric ones, those in ASCII order; a longer list of equal prefix
// ranks higher). Build metadata plays no part.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace qm::updater
