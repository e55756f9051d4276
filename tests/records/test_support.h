#pragma once
// Small helpers shared by the record tests.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "records/call_args.h"

namespace qm::records::testing {

// A file under tests/records/data, byte for byte.
inline std::string data_file(const std::string& name) {
    const std::string path = std::string(QM_SOURCE_DIR) + "/tests/records/data/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data " + path);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// The arguments of a call as the page sent them: JSON text, or the marker
// "<bytes>" for a raw byte payload.
inline CallArgs payload(const std::string& text) {
    if (text == "<bytes>") return CallArgs::bytes();
    return CallArgs::from_text(text);
}

// Cases of file or body text: {text, expected} where an empty expected means
// the whole text is refused.
template <class Parse, class Cases>
void expect_text_cases(Parse parse, const Cases& cases) {
    for (const auto& c : cases) {
        auto got = parse(c.text);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << "read: " << c.text;
        }
    }
}

// Cases of a command argument: {payload, expected, refusal} where an empty
// expected means the call is refused with prefix + refusal.
template <class Read, class Cases>
void expect_arg_cases(Read read, const std::string& prefix, const Cases& cases) {
    for (const auto& c : cases) {
        auto got = read(payload(c.payload));
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.payload << ": " << got.error();
            EXPECT_EQ(*got, *c.expected) << c.payload;
        } else {
            ASSERT_FALSE(got.has_value()) << c.payload;
            EXPECT_EQ(got.error(), prefix + c.refusal);
        }
    }
}

}  // namespace qm::records::testing
