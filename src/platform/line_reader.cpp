/*
 * Cuts a descriptor's byte stream into lines, answering from the buffer while it holds a complete
 * line and reading another chunk only when it does not.
 */
#include "platform/line_reader.h"

#include <utility>

namespace qm::platform {

LineReader::LineReader(UniqueFd fd, std::size_t max_line_bytes)
    : fd_(std::move(fd)), max_line_bytes_(max_line_bytes) {}

std::expected<std::optional<std::string>, std::string> LineReader::next() {
    if (error_) return std::unexpected(*error_);
    for (;;) {
        // Resumes after the bytes already searched, so a long line arriving in many chunks is not
        // rescanned from its start.
        const auto newline = buffer_.find('\n', head_ + scanned_);
        if (newline != std::string::npos) {
            // With a cap of 4, "abc" and its line feed pass, while "abcd" passes only unterminated
            // at the end of input.
            if (newline + 1 - head_ > max_line_bytes_) break;
            std::string line = buffer_.substr(head_, newline - head_);
            head_ = newline + 1;
            scanned_ = 0;
            return line;
        }
        const std::size_t pending = buffer_.size() - head_;
        scanned_ = pending;
        if (at_end_) {
            if (pending == 0) return std::nullopt;
            if (pending > max_line_bytes_) break;
            std::string line = buffer_.substr(head_);
            head_ = buffer_.size();
            scanned_ = 0;
            return line;
        }
        // At exactly the cap only the end of input may follow; read on to see.
        if (pending > max_line_bytes_) break;
        // scanned_ counts from head_, so it stays right when both shift.
        buffer_.erase(0, head_);  // lines already handed out
        head_ = 0;
        char chunk[8192];
        auto got = read_some(fd_.get(), chunk);
        if (!got) {
            error_ = got.error();
            return std::unexpected(*error_);
        }
        // The next round hands out what is left, or nothing.
        if (*got == 0) at_end_ = true;
        buffer_.append(chunk, *got);
    }
    error_ = "line longer than " + std::to_string(max_line_bytes_) + " bytes";
    return std::unexpected(*error_);
}

}  // namespace qm::platform
