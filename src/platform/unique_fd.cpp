/*
 * Passes a file descriptor from owner to owner, with -1 for none, and loops over the raw system
 * calls so that interruptions and short writes do not reach the caller. The free functions borrow
 * their descriptor and leave closing it to the owner.
 */
#include "platform/unique_fd.h"

#include <cerrno>
#include <unistd.h>

#include "platform/os_error.h"

namespace qm::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    // Without the second test, a reset to the descriptor already held would close it and keep its
    // dead number.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

std::expected<void, std::string> UniqueFd::close() {
    // Ownership ends before the close, so the destructor cannot close the same number again after
    // the system has reused it.
    const int fd = release();
    // Linux releases the descriptor even when close reports EINTR, so never retry.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error_text());
    return {};
}

std::expected<void, OsError> write_all_or_error(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::last());
        }
        // A short write leaves the rest for the next turn.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    if (auto written = write_all_or_error(fd, bytes); !written) return std::unexpected(written.error().text());
    return {};
}

std::expected<std::size_t, std::string> read_some(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(last_os_error_text());
    }
}

std::expected<std::string, std::string> read_to_end(int fd, std::size_t max_bytes) {
    std::string content;
    char buffer[16384];
    for (;;) {
        auto got = read_some(fd, buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return content;
        // Tested before appending, so content never exceeds the limit; exactly max_bytes is
        // accepted.
        if (content.size() + *got > max_bytes)
            return std::unexpected("input is larger than " + std::to_string(max_bytes) + " bytes");
        content.append(buffer, *got);
    }
}

}  // namespace qm::platform
