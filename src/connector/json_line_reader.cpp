/*
 * Cuts a descriptor's byte stream into lines and parses each into a value. next() searches
 * pending_ for a line feed and calls fill() for another block when there is none; any failure sets
 * ended_, which nothing resets.
 */
#include "connector/json_line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "records/json_reader.h"

namespace qm::connector {

ChildItem parse_child_line(std::string_view line) {
    auto value = records::read_generic(line);
    if (!value) return std::nullopt;
    return std::move(*value);
}

bool JsonLineReader::fill() {
    std::array<char, read_block> buffer{};
    for (;;) {
        if (wake_fd_ >= 0) {
            pollfd entries[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                                 {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
            const int ready = ::poll(entries, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // Tested before the read, so a wake-up wins even when fd_ has data as well.
            if (entries[1].revents != 0) return false;
        }
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pending_.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
    }
}

ChildItem JsonLineReader::next() {
    while (!ended_) {
        const auto newline = pending_.find('\n', scanned_);
        if (newline != std::string::npos) {
            // With a cap of 10, nine bytes and their line feed pass; ten bytes before it end the
            // reading.
            if (newline + 1 > cap_) break;
            ChildItem item = parse_child_line(std::string_view(pending_).substr(0, newline));
            pending_.erase(0, newline + 1);
            scanned_ = 0;
            if (!item) break;
            return item;
        }
        // The next search starts at the new bytes, so a long line is not rescanned with each
        // block.
        scanned_ = pending_.size();
        // Even the line feed that has not come yet would not fit.
        if (pending_.size() + 1 > cap_) break;
        if (!fill()) break;
    }
    ended_ = true;
    pending_.clear();
    return std::nullopt;
}

}  // namespace qm::connector
