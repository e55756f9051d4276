#pragma once
// Reader of environment files: one KEY=value entry a line.
//
// Accepted forms:
//   - blank lines, and comment lines whose first non-blank character is '#';
//   - an optional "export " before the key; blanks around '=';
//   - keys of letters, digits, '_' and '.', not starting with a digit;
//   - KEY="value": a backslash makes the next \ " $ or ` literal, and a
//     backslash before a line end joins the lines; any other backslash is kept
//     as it stands. The value may span lines;
//   - KEY='value': taken literally, may span lines;
//   - KEY=value: the rest of the line, without trailing blanks, up to a '#' that
//     follows a blank (the start of a comment).
// After a closing quote only blanks and a comment may follow. A '$' is never
// expanded. Line ends may be "\n", "\r\n" or a lone "\r"; a leading UTF-8 byte
// order mark is skipped.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

struct EnvEntry {
    std::string key;
    std::string value;
    std::size_t line;  // 1-based line of the key

    friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

struct EnvFileError {
    std::size_t line;  // 1-based line of the malformed entry
    std::string message;

    friend bool operator==(const EnvFileError&, const EnvFileError&) = default;
};

using EnvFileItem = std::expected<EnvEntry, EnvFileError>;

// Every entry in file order, each well-formed or an error. A malformed entry
// spoils only itself: reading goes on at the next line (an unterminated quote
// is an error at its key's line, and the lines after it are read as entries).
std::vector<EnvFileItem> parse_env_file(std::string_view text);

// Only the well-formed entries, in file order; duplicates all kept.
std::vector<EnvEntry> env_file_entries(std::string_view text);

}  // namespace qm::platform
