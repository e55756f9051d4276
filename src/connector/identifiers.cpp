/*
 * Makes and recognises the connector's 32-digit identifiers.
 */
#include "connector/identifiers.h"

#include <array>
#include <cstdint>

#include "platform/random.h"
#include "work/fatal.h"

namespace qm::connector {

bool is_hex32(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string new_random_id() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = platform::fill_random(bytes); !filled) work::fatal("random source failed: " + filled.error());
    // The masks keep the low bits and force the high ones: 0xff becomes 0x4f in byte 6 and 0xbf in
    // byte 8, leaving 122 random bits.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return platform::to_hex(bytes);
}

}  // namespace qm::connector
