#pragma once
// The connector's identifiers: installation, connector, home, principal,
// epochs, share generations, previews and folders are all 32 lower-case
// hexadecimal digits.

#include <string>
#include <string_view>

namespace qm::connector {

// Exactly 32 characters of 0-9 and a-f; upper-case digits are refused.
bool is_hex32(std::string_view text);

// 16 random bytes with the version-4 UUID bits (byte 6: 0100xxxx, byte 8:
// 10xxxxxx), as 32 lower-case hex digits without hyphens. A random source
// that fails is fatal: nothing of the connector can go on without one.
std::string new_random_id();

}  // namespace qm::connector
