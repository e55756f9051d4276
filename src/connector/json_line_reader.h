#pragma once
// Reading a connector child's output as JSON lines: blocks of 8192 bytes, a
// cap on each line counted with its line feed, and the end mark for
// everything that is not a complete, parsable line. A last line without its
// line feed is dropped.

#include <cstddef>
#include <string>

#include "connector/output_channel.h"

namespace qm::connector {

inline constexpr std::size_t read_block = 8192;

class JsonLineReader {
public:
    // Reads fd (not owned). When wake_fd is given, readable data on it ends
    // the reading with the end mark, so a thread blocked here can be released.
    JsonLineReader(int fd, std::size_t line_cap, int wake_fd = -1) : fd_(fd), wake_fd_(wake_fd), cap_(line_cap) {}

    // The next line's value, or the end mark. Once the end mark was given,
    // every later call gives it again.
    ChildItem next();

private:
    // Appends one block; false at the end of input, on an error or on a wake-up.
    bool fill();

    int fd_;
    int wake_fd_;
    std::size_t cap_;
    std::string pending_;
    std::size_t scanned_ = 0;
    bool ended_ = false;
};

// One value from one line of text (white space around it allowed); the end
// mark when it is not one JSON value. Nesting is bounded by the JSON reader.
ChildItem parse_child_line(std::string_view line);

}  // namespace qm::connector
