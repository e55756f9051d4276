#pragma once
// Reads line-feed-terminated lines from a descriptor it owns (a child's output).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace qm::platform {

class LineReader {
public:
    // max_line_bytes counts the whole line including its line feed.
    LineReader(UniqueFd fd, std::size_t max_line_bytes);

    // The next line without its line feed, or nothing at end of input. A last line
    // without a line feed is still returned. A line over the cap, or a read error,
    // is an error, and every later call gives the same error.
    std::expected<std::optional<std::string>, std::string> next();

    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::size_t max_line_bytes_;
    std::string buffer_;
    std::size_t head_ = 0;     // start of the first line not yet handed out
    std::size_t scanned_ = 0;  // bytes from head_ on already known to hold no line feed
    bool at_end_ = false;
    std::optional<std::string> error_;
};

}  // namespace qm::platform
