// The setup marker of a new home: what is written, and how it is read back.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "places/setup_marker.h"
#include "places/temp_dir.h"

namespace qm::places {
namespace {

using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

// Runs the marker writer in throwaway folders and compares its output byte for byte, then plants
// marker texts by hand and checks the yes or no answer the reader gives. The writer takes the data
// folder and works on `home` inside it, while the reader takes the home folder itself; both sides
// find the file through setup_marker_path, which expects the home folder.
TEST(WriteSetupMarker, NewHomeGetsTheCompactMarker) {
    struct Case {
        std::optional<std::string> name;
        std::string expected;
    };
    // Quotes in the name are escaped, other scripts are written as they are, and a missing name
    // drops the key instead of writing null.
    const Case cases[] = {
        {"Ada \"the\" Owner", R"({"ownerDisplayName":"Ada \"the\" Owner","step":"purpose"})"},
        {"名字", R"({"ownerDisplayName":"名字","step":"purpose"})"},
        {std::nullopt, R"({"step":"purpose"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        TempDir dir;
        // Neither `a` nor `data` exists yet, so success also means the missing parents were made.
        const auto data = dir / "a" / "data";
        ASSERT_TRUE(write_setup_marker(data, true, c.name).has_value());
        EXPECT_EQ(read_file(setup_marker_path(data / "home")), c.expected);
    }
}

TEST(WriteSetupMarker, ExistingHomeOrNoMarkerAskedWritesNone) {
    TempDir dir;
    std::filesystem::create_directories(dir / "home");
    ASSERT_TRUE(write_setup_marker(dir.path(), true, "name").has_value());
    // Looks for the whole `.quillmar` entry, so even an empty folder left there would fail.
    EXPECT_FALSE(std::filesystem::exists(dir / "home" / ".quillmar"));

    TempDir fresh;
    ASSERT_TRUE(write_setup_marker(fresh.path(), false, "name").has_value());
    EXPECT_TRUE(std::filesystem::is_directory(fresh / "home"));
    EXPECT_FALSE(std::filesystem::exists(fresh / "home" / ".quillmar"));
}

TEST(WriteSetupMarker, FailuresAreTheSystemsText) {
    TempDir dir;
    // A regular file at `home` does not count as an existing home: the call fails instead of
    // skipping the marker.
    write_file(dir / "home", "a file where the home belongs");
    EXPECT_EQ(write_setup_marker(dir.path(), true, std::nullopt), std::unexpected("File exists (os error 17)"));

    TempDir blocked;
    write_file(blocked / "data", "");
    EXPECT_EQ(write_setup_marker(blocked / "data" / "inner", true, std::nullopt),
              std::unexpected("Not a directory (os error 20)"));
}


class ReadSetupMarker : public ::testing::Test {
protected:
    TempDir home;
    // The loop below relies on each call replacing the previous text completely.
    void marker(const std::string& text) { write_file(setup_marker_path(home.path()), text); }
};

TEST_F(ReadSetupMarker, TellsWhetherTheOnboardingReachedTheModelStep) {
    struct Case {
        std::string text;
        bool expected;
    };
    // The same step can count differently by mode: `invite` is false for personal but true for
    // team with the name "Crew". Team also needs a name that is a string and not blank, where
    // U+3000 counts as blank. Letter case matters, a leading byte order mark or trailing text
    // spoils the file, and trailing white space does not.
    const Case cases[] = {
        {R"({"mode":"personal","step":"team"})", true},
        {R"({"mode":"personal","step":"presets"})", true},
        {R"({"mode":"personal","step":"model"})", true},
        {R"({"mode":"personal","step":"about"})", true},
        {R"({"mode":"personal","step":"invite"})", false},
        {R"({"mode":"personal","step":"purpose","ownerDisplayName":"x"})", false},
        {R"({"mode":"personal","step":"Model"})", false},
        {R"({"mode":"personal"})", false},
        {R"({"mode":"team","step":"invite","name":"Crew"})", true},
        {R"({"mode":"team","step":"presets","name":" x "})", true},
        {R"({"mode":"team","step":"model"})", false},
        {R"({"mode":"team","step":"model","name":" \t "})", false},
        {"{\"mode\":\"team\",\"step\":\"model\",\"name\":\"\u3000\"}", false},
        {R"({"mode":"team","step":"model","name":5})", false},
        {R"({"mode":"Team","step":"model","name":"Crew"})", false},
        {R"({"step":"model"})", false},
        {R"({"mode":1,"step":"model"})", false},
        {R"({"mode":"personal","step":3})", false},
        {"\xef\xbb\xbf{\"mode\":\"personal\",\"step\":\"model\"}", false},
        {R"({"mode":"personal","step":"model"} x)", false},
        {R"({"mode":"personal","step":"model"}  )" "\n", true},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        marker(c.text);
        EXPECT_EQ(read_setup_marker(home.path()), c.expected);
    }
}

TEST_F(ReadSetupMarker, SizeLimitIs8192Bytes) {
    const std::string head = R"({"mode":"personal","step":"model"})";
    // The head is 34 bytes, so 8158 spaces fill the file to exactly 8192. Trailing spaces are
    // accepted, which leaves the size as the only difference from the failing text below.
    marker(head + std::string(8192 - head.size(), ' '));
    EXPECT_TRUE(read_setup_marker(home.path()));
    marker(head + std::string(8193 - head.size(), ' '));
    EXPECT_FALSE(read_setup_marker(home.path()));
}

TEST_F(ReadSetupMarker, LegacyNameIsReadOnlyWhenTheCurrentOneIsMissing) {
    const std::string passing = R"({"mode":"personal","step":"model"})";
    EXPECT_FALSE(read_setup_marker(home.path()));
    write_file(legacy_setup_marker_path(home.path()), passing);
    EXPECT_TRUE(read_setup_marker(home.path()));

    // A folder in the current marker's place is not "missing".
    std::filesystem::create_directories(setup_marker_path(home.path()));
    // The legacy file still holds the passing text, so a fallback to it would answer true here.
    EXPECT_FALSE(read_setup_marker(home.path()));
}

TEST_F(ReadSetupMarker, LinkIsNotFollowed) {
    // The target would pass if read, so the false below can only come from the link.
    write_file(home / "elsewhere.json", R"({"mode":"personal","step":"model"})");
    std::filesystem::create_directories(home / ".quillmar");
    std::filesystem::create_symlink(home / "elsewhere.json", setup_marker_path(home.path()));
    EXPECT_FALSE(read_setup_marker(home.path()));
}

}  // namespace
}  // namespace qm::places
