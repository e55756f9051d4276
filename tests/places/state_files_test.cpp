// The state files on disk: where they are, their exact layouts, defaults, and
// saves that never leave a half-written file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/headless/driver.h"
#include "places/local_server_text.h"
#include "places/state_files.h"
#include "places/temp_dir.h"

namespace qm::places {
namespace {

using qm::testing::read_file;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using qm::testing::write_file;

TEST(AppDirs, ConfigurationAndDataFoldersComeFromTheirOwnBaseFolders) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string()), data("XDG_DATA_HOME", (dir / "data").string());
    framework::AppConfig app_config;
    app_config.product_name = "Quillmar";
    app_config.version = "0.3.20";
    app_config.identifier = "com.pelda.quillmar.dev";
    app_config.app_folder = "com.pelda.quillmar/desktop-home";
    framework::headless::Driver driver;
    auto app = framework::Builder().build(app_config, driver.engine());
    ASSERT_TRUE(app.has_value()) << app.error();

    auto dirs = app_dirs(app->path());
    ASSERT_TRUE(dirs.has_value()) << dirs.error();
    EXPECT_EQ(dirs->state, dir / "config" / "com.pelda.quillmar" / "desktop-home");
    EXPECT_EQ(dirs->data, dir / "data" / "com.pelda.quillmar" / "desktop-home");
}

// A resolver that cannot answer a folder: its first error is the answer.
struct Resolver {
    std::expected<std::filesystem::path, std::string> config, data;
    std::expected<std::filesystem::path, std::string> app_config_dir() const { return config; }
    std::expected<std::filesystem::path, std::string> app_data_dir() const { return data; }
};

TEST(AppDirs, AFolderThatCannotBeResolvedGivesItsError) {
    const std::unexpected<std::string> no_config("no configuration folder"), no_data("no data folder");
    struct Case {
        Resolver resolver;
        std::string error;
    };
    const Case cases[] = {
        {{no_config, "/d"}, "no configuration folder"},
        {{"/c", no_data}, "no data folder"},
        {{no_config, no_data}, "no configuration folder"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_dirs(c.resolver), std::unexpected(c.error));
}

TEST(LocalState, MissingOrUnreadableFileGivesTheDefaultForTheHomeFolder) {
    for (const std::optional<std::string>& content : {std::optional<std::string>(), std::optional<std::string>("{nope"),
                                                     std::optional<std::string>("{\"installed\":\"\xff\"}")}) {
        for (bool has_home : {false, true}) {
            SCOPED_TRACE(content.value_or("no file") + (has_home ? ", home folder" : ", no home folder"));
            TempDir dir;
            if (content) write_file(dir / "state" / "local-server.json", *content);
            if (has_home) std::filesystem::create_directories(dir / "data" / "home");
            records::LocalState expected;
            expected.installed = has_home;
            expected.run = has_home;
            EXPECT_EQ(load_local_state(dir / "state", dir / "data"), expected);
        }
    }
}

TEST(LocalState, FileThatReadsIsTakenAsItIs) {
    TempDir dir;
    std::filesystem::create_directories(dir / "data" / "home");
    write_file(dir / "state" / "local-server.json", "{}");
    EXPECT_EQ(load_local_state(dir / "state", dir / "data"), records::LocalState{});  // not installed, nightly

    write_file(dir / "state" / "local-server.json", R"({"installed":true,"run":true,"held":true,"heldUntil":5,"x":1})");
    records::LocalState expected;
    expected.installed = expected.run = expected.held = true;
    expected.held_until = 5;
    EXPECT_EQ(load_local_state(dir / "state", dir / "data"), expected);
}

TEST(LocalState, SavedFileHasEveryKeyInThePrettyLayout) {
    TempDir dir;
    const auto state_dir = dir / "new" / "state";
    records::LocalState state;
    ASSERT_TRUE(save_local_state(state_dir, state).has_value());
    EXPECT_EQ(read_file(state_dir / "local-server.json"), qm::testing::LocalServerText{}.text());
    EXPECT_FALSE(std::filesystem::exists(state_dir / "local-server.tmp"));

    state = {true, true, true, 1700000000000, "http://127.0.0.1:8123", false, "/backups/\"q\"\\\n\x01",
             "/erased", "名字", "a@b.c", "https://home.tail.ts.net", 8443};
    ASSERT_TRUE(save_local_state(state_dir, state).has_value());
    EXPECT_EQ(read_file(state_dir / "local-server.json"),
              (qm::testing::LocalServerText{.installed = "true",
                                            .run = "true",
                                            .held = "true",
                                            .held_until = "1700000000000",
                                            .url = R"("http://127.0.0.1:8123")",
                                            .nightly = "false",
                                            .copy_to = R"("/backups/\"q\"\\\n\u0001")",
                                            .erased = R"("/erased")",
                                            .owner_name = R"("名字")",
                                            .owner_email = R"("a@b.c")",
                                            .public_url = R"("https://home.tail.ts.net")",
                                            .reach_port = "8443"}
                   .text()));
    EXPECT_EQ(load_local_state(state_dir, dir / "data"), state);
}

TEST(LocalState, FailedSaveLeavesTheOldFile) {
    TempDir dir;
    records::LocalState state;
    state.installed = true;
    ASSERT_TRUE(save_local_state(dir.path(), state).has_value());
    const std::string before = read_file(dir / "local-server.json");

    // The temporary sibling cannot be written.
    std::filesystem::create_directory(dir / "local-server.tmp");
    state.installed = false;
    auto failed = save_local_state(dir.path(), state);
    EXPECT_EQ(failed, std::unexpected("Is a directory (os error 21)"));
    EXPECT_EQ(read_file(dir / "local-server.json"), before);

    // The folder cannot be made.
    write_file(dir / "blocker", "");
    EXPECT_FALSE(save_local_state(dir / "blocker" / "state", state).has_value());
}

TEST(ServerList, SavedFileIsPrettyWithOneEntryALine) {
    TempDir dir;
    ASSERT_TRUE(store_server_list(dir.path(), {}).has_value());
    EXPECT_EQ(read_file(dir / "servers.json"), "{\n  \"current\": null,\n  \"servers\": []\n}");

    const records::ServerList list{"https://a.example", {"https://a.example", "http://127.0.0.1:8123"}};
    ASSERT_TRUE(store_server_list(dir.path(), list).has_value());
    EXPECT_EQ(read_file(dir / "servers.json"),
              "{\n"
              "  \"current\": \"https://a.example\",\n"
              "  \"servers\": [\n"
              "    \"https://a.example\",\n"
              "    \"http://127.0.0.1:8123\"\n"
              "  ]\n"
              "}");
    EXPECT_FALSE(std::filesystem::exists(dir / "servers.tmp"));
    EXPECT_EQ(load_server_list(dir.path()), list);
}

TEST(ServerList, LoadNormalisesDropsRepeatsAndUnknownCurrent) {
    struct Case {
        std::optional<std::string> file;
        records::ServerList expected;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"{\"current\":\"https://a.example\"}", {}},  // servers is required
        {"not json", {}},
        {R"({"current":" HTTPS://A.Example/ ","servers":["https://a.example/","ftp://x","HTTPS://A.EXAMPLE:443/p",
             "http://evil.example","http://LOCALHOST:80/","http://[::1]:8765/x"]})",
         {"https://a.example", {"https://a.example", "http://localhost", "http://[::1]:8765"}}},
        {R"({"current":"https://gone.example","servers":["https://a.example"]})", {std::nullopt, {"https://a.example"}}},
        {R"({"current":"nonsense","servers":[]})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("no file"));
        TempDir dir;
        if (c.file) write_file(dir / "servers.json", *c.file);
        EXPECT_EQ(load_server_list(dir.path()), c.expected);
    }
}

}  // namespace
}  // namespace qm::places
