#pragma once
// An owned file descriptor and the plain reads and writes done on one.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace qm::platform {

// Owns one descriptor and closes it when destroyed; move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the held descriptor (if any) and takes fd instead.
    void reset(int fd = -1);
    // Closes now and reports a failure of close itself (a late write error).
    std::expected<void, std::string> close();

private:
    int fd_ = -1;
};

// Writes every byte, retrying after interruptions and short writes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);
// The same, with the errno of the write the system refused, for callers
// that tell the failures apart.
std::expected<void, OsError> write_all_or_error(int fd, std::string_view bytes);

// One read of at most buffer.size() bytes; 0 means end of input.
std::expected<std::size_t, std::string> read_some(int fd, std::span<char> buffer);

// Reads until end of input. More than max_bytes is an error.
std::expected<std::string, std::string> read_to_end(int fd, std::size_t max_bytes);

}  // namespace qm::platform
