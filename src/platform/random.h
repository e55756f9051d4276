#pragma once
// Random bytes from the system's cryptographic source, and their hex form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qm::platform {

// Fills the buffer from the kernel's random source (getrandom), waiting for it
// to be seeded if it is not yet.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> buffer);

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count);

// count random bytes as 2 * count lower-case hex digits.
std::expected<std::string, std::string> random_hex(std::size_t count);

std::expected<std::uint64_t, std::string> random_u64();

// Appends each byte as two lower-case hex digits (0 -> "00", 171 -> "ab").
void append_hex(std::span<const std::uint8_t> bytes, std::string& out);

std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace qm::platform
