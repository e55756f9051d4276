/*
 * Draws all random values through fill_random(), which random_bytes() and random_u64() call
 * directly and random_hex() reaches through random_bytes(). When the system call fails, its error
 * text is passed up in place of the value. Hex text is built in append_hex(), which to_hex() runs
 * on a new string.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace qm::platform {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    // getrandom may give fewer bytes than asked for, so each pass goes on after those already
    // filled; an empty buffer succeeds without a call.
    while (filled < buffer.size()) {
        const ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error_text());
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (auto filled = fill_random(bytes); !filled) return std::unexpected(filled.error());
    return bytes;
}

std::expected<std::string, std::string> random_hex(std::size_t count) {
    auto bytes = random_bytes(count);
    if (!bytes) return std::unexpected(bytes.error());
    return to_hex(*bytes);
}

std::expected<std::uint64_t, std::string> random_u64() {
    std::uint8_t bytes[8];
    if (auto filled = fill_random(bytes); !filled) return std::unexpected(filled.error());
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + 2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        // 60 is 0x3c: the high half, 3, gives '3' and the low half, 12, gives 'c'.
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_hex(bytes, out);
    return out;
}

}  // namespace qm::platform
