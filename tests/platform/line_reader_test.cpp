/*
 * Feeds whole inputs through a file to the line reader and compares the lines and the error that
 * come out. Each case sets its own cap on the length of a line, and lines read before an error
 * still count.
 */
#include "platform/line_reader.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/scratch_dir.h"

namespace qm::platform {
namespace {

using Lines = std::vector<std::string>;

// Every line until the end, or the lines before an error and the error.
std::pair<Lines, std::optional<std::string>> read_all(const std::string& input, std::size_t cap) {
    // Declared before the reader, so the folder outlives the open descriptor.
    testing::ScratchDir dir;
    std::ofstream(dir / "input", std::ios::binary) << input;
    LineReader reader(UniqueFd(::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC)), cap);
    Lines lines;
    for (;;) {
        // Three outcomes: an error, an empty optional at the end of the input, or a line, which
        // may itself be empty.
        auto line = reader.next();
        if (!line) {
            // An error stays.
            EXPECT_EQ(reader.next().error(), line.error());
            return {lines, line.error()};
        }
        if (!*line) return {lines, std::nullopt};
        lines.push_back(**line);
    }
}

TEST(LineReaderTest, SplitsAtLineFeedsWithinTheCap) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t cap;
        Lines lines;
        std::optional<std::string> error;
    };
    const std::string long_line(20000, 'x');  // spans several reads
    // The line feed counts towards the cap though it is not returned: with a cap of 4, "abc" and
    // its line feed fit, while "abcd" fits only as an unterminated last line. Likewise 20000
    // characters and a line feed need a cap of 20001.
    const std::vector<Case> cases{
        {"empty input", "", 16, {}, std::nullopt},
        {"terminated lines", "a\nbc\n", 16, {"a", "bc"}, std::nullopt},
        {"last line without line feed", "a\nbc", 16, {"a", "bc"}, std::nullopt},
        {"empty lines", "\n\n", 16, {"", ""}, std::nullopt},
        {"carriage return stays", "a\r\n", 16, {"a\r"}, std::nullopt},
        {"line of exactly the cap with its line feed", "abc\n", 4, {"abc"}, std::nullopt},
        {"unterminated last line of the cap", "abc\nabcd", 4, {"abc", "abcd"}, std::nullopt},
        {"line one over the cap", "ok\nabcd\nnext\n", 4, {"ok"}, "line longer than 4 bytes"},
        {"long line within a large cap", long_line + "\nend\n", 20001, {long_line, "end"}, std::nullopt},
        {"long line over the cap", long_line + "\n", 20000, {}, "line longer than 20000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [lines, error] = read_all(c.input, c.cap);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace qm::platform
