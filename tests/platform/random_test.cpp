/*
 * Checks hex encoding against fixed values, and random hex text by its length, its alphabet and
 * two results differing.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(Hex, EncodesEachByteAsTwoLowerCaseDigits) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* hex;
    };
    // Leading zeros stay, so 0 gives "00"; 171 is 10 * 16 + 11, hence "ab".
    const std::vector<Case> cases{
        {{}, ""}, {{0}, "00"}, {{171}, "ab"}, {{0x01, 0xfe, 0x10, 0xff}, "01fe10ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex);

    std::string text = "tkt_";
    append_hex(std::vector<std::uint8_t>{0x0a, 0xb0}, text);
    EXPECT_EQ(text, "tkt_0ab0");
}

TEST(Random, GivesFreshBytesOfTheAskedLength) {
    auto first = random_hex(32);
    auto second = random_hex(32);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Two digits for each of the 32 bytes.
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace qm::platform
