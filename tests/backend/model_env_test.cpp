// Which file holds the model settings: the data folder's model.env once it
// exists, else the env_file a developer's backend.json names.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "backend/model_env.h"

namespace qm::backend {
namespace {

// Checks which settings file model_env_path picks, given a config folder and a data folder. The
// fixture builds both under a fresh temporary root for each test and deletes that root afterwards,
// so tests share no files. Each test lays out files, then compares the returned optional path.
class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qm-model-env-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a
        // writable string.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        config = root / "config";
        data = root / "data";
        fs::create_directories(config);
        fs::create_directories(data);
    }
    void TearDown() override { fs::remove_all(root); }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    void backend_json_naming(const std::string& env_file) {
        write(config / "backend.json", R"({"python": "/usr/bin/python3", "source": "/src", "env_file": ")" + env_file + "\"}");
    }
    fs::path root, config, data;
};

TEST_F(Folders, TheSavedFileComesFirst) {
    write(root / "dev.env", "");
    backend_json_naming((root / "dev.env").string());
    EXPECT_EQ(model_env_path(config, data), root / "dev.env");
    // Both candidates exist from here on, and the answer moves to the data folder with
    // backend.json unchanged.
    write(data / "model.env", "");
    EXPECT_EQ(model_env_path(config, data), data / "model.env");
}

TEST_F(Folders, AnEnvFileCountsOnlyWhenItIsAnAbsoluteRegularFile) {
    fs::create_directories(root / "a-folder");
    write(root / "dev.env", "");
    struct Case {
        const char* name;
        std::string backend_json;  // "" : none
        bool found;
    };
    const Case cases[] = {
        {"no backend.json", "", false},
        {"no env_file", R"({"python": "/usr/bin/python3", "source": "/src"})", false},
        {"relative", R"({"env_file": "dev.env"})", false},
        {"missing file", R"({"env_file": ")" + (root / "none.env").string() + "\"}", false},
        {"a folder", R"({"env_file": ")" + (root / "a-folder").string() + "\"}", false},
        {"not a string", R"({"env_file": 3})", false},
        {"a regular file", R"({"env_file": ")" + (root / "dev.env").string() + "\"}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, so the case with an empty text runs with none; removing
        // a missing file is no error, which the first case relies on.
        fs::remove(config / "backend.json");
        if (!c.backend_json.empty()) write(config / "backend.json", c.backend_json);
        const auto found = model_env_path(config, data);
        EXPECT_EQ(found.has_value(), c.found);
        if (found) {
            EXPECT_EQ(*found, root / "dev.env");
        }
    }
}

TEST_F(Folders, AModelEnvFolderIsNotTheFile) {
    // A folder of that name is skipped, and with no backend.json to fall back on the result is
    // empty.
    fs::create_directories(data / "model.env");
    EXPECT_EQ(model_env_path(config, data), std::nullopt);
}

}  // namespace
}  // namespace qm::backend
