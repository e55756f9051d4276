// The state files on disk: where they are, their exact layouts, defaults, and
// saves that never leave a half-written file.

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/headless/driver.h"
#include "places/local_server_text.h"
#include "places/places_texts.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "places/temp_dir.h"
#include "platform/clock.h"

namespace qm::places {
namespace {

using qm::testing::read_file;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using qm::testing::write_file;

// Drives the code that locates, loads, changes and saves `local-server.json` and `servers.json`,
// and compares the resulting files byte for byte. A load answers a record even when the file is
// missing or bad. An update loads the record, lets a callback edit it in place, and writes it back
// only if the callback returns Save::yes. Saves also leave `state.lock` in the folder, so the
// tests that list a folder's names expect it there.
TEST(AppDirs, ConfigurationAndDataFoldersComeFromTheirOwnBaseFolders) {
    TempDir dir;
    // The two base folders differ, so using one of them for both answers would show. Both
    // variables are set before the app is built and stay set until the test ends.
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string()), data("XDG_DATA_HOME", (dir / "data").string());
    framework::AppConfig app_config;
    app_config.product_name = "Quillmar";
    app_config.version = "0.3.20";
    app_config.identifier = "com.pelda.quillmar.dev";
    // The expected paths end in this value and not in the identifier, which differs by its `.dev`
    // ending. The slash makes it two folder levels.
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
    // Each holds either a path or an error text, so a case can fail one folder or both.
    std::expected<std::filesystem::path, std::string> config, data;
    // app_dirs is called with this struct as well as with the framework's own path object, so
    // these two methods must keep the names and results it uses.
    std::expected<std::filesystem::path, std::string> app_config_dir() const { return config; }
    std::expected<std::filesystem::path, std::string> app_data_dir() const { return data; }
};

TEST(AppDirs, AFolderThatCannotBeResolvedGivesItsError) {
    const std::unexpected<std::string> no_config("no configuration folder"), no_data("no data folder");
    struct Case {
        Resolver resolver;
        std::string error;
    };
    // The last case fails both folders and expects the configuration error, which fixes the order
    // in which the two are reported.
    const Case cases[] = {
        {{no_config, "/d"}, "no configuration folder"},
        {{"/c", no_data}, "no data folder"},
        {{no_config, no_data}, "no configuration folder"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_dirs(c.resolver), std::unexpected(c.error));
}

TEST(LocalState, MissingOrUnreadableFileGivesTheDefaultForTheHomeFolder) {
    // Three kinds of content: no file at all, broken JSON, and JSON whose string holds the byte
    // 0xff, which is not valid UTF-8.
    for (const std::optional<std::string>& content : {std::optional<std::string>(), std::optional<std::string>("{nope"),
                                                     std::optional<std::string>("{\"installed\":\"\xff\"}")}) {
        for (bool has_home : {false, true}) {
            SCOPED_TRACE(content.value_or("no file") + (has_home ? ", home folder" : ", no home folder"));
            TempDir dir;
            if (content) write_file(dir / "state" / "local-server.json", *content);
            if (has_home) std::filesystem::create_directories(dir / "data" / "home");
            records::LocalState expected;
            // With no usable file, an existing `home` in the data folder is taken as the sign of
            // an installed server. For "{nope" with a home folder, installed and run are both true
            // and the other fields keep their defaults.
            expected.installed = has_home;
            expected.run = has_home;
            EXPECT_EQ(load_local_state(dir / "state", dir / "data"), expected);
        }
    }
}

TEST(LocalState, FileThatReadsIsTakenAsItIs) {
    TempDir dir;
    // The home folder is there on purpose: if "{}" were treated like a missing file, installed and
    // run would come out true.
    std::filesystem::create_directories(dir / "data" / "home");
    write_file(dir / "state" / "local-server.json", "{}");
    EXPECT_EQ(load_local_state(dir / "state", dir / "data"), records::LocalState{});  // not installed, nightly

    // The unknown key `x` is ignored and does not make the file unreadable.
    write_file(dir / "state" / "local-server.json", R"({"installed":true,"run":true,"held":true,"heldUntil":5,"x":1})");
    records::LocalState expected;
    expected.installed = expected.run = expected.held = true;
    expected.held_until = 5;
    EXPECT_EQ(load_local_state(dir / "state", dir / "data"), expected);
}

TEST(LocalState, SavedFileHasEveryKeyInThePrettyLayout) {
    TempDir dir;
    // Neither level of this folder exists, so the save has to create both.
    const auto state_dir = dir / "new" / "state";
    records::LocalState state;
    ASSERT_TRUE(save_local_state(state_dir, state).has_value());
    // LocalServerText without arguments stands for the text of a default record, so this pins the
    // keys written for fields that hold no value too.
    EXPECT_EQ(read_file(state_dir / "local-server.json"), qm::testing::LocalServerText{}.text());
    EXPECT_FALSE(std::filesystem::exists(state_dir / "local-server.tmp"));

    // The values are given by position, so adding or reordering fields in LocalState changes what
    // this line means. The copy path mixes a quote, a backslash, a newline and the control byte
    // 0x01 to exercise the escaping.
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
    // Reading back gives an equal record, so the escaping loses nothing.
    EXPECT_EQ(load_local_state(state_dir, dir / "data"), state);
}

TEST(LocalState, FailedSaveLeavesTheOldFile) {
    TempDir dir;
    records::LocalState state;
    state.installed = true;
    ASSERT_TRUE(save_local_state(dir.path(), state).has_value());
    // Holds the text with installed set to true. The record is switched to false before the
    // failing saves, so a save that got through would change the file.
    const std::string before = read_file(dir / "local-server.json");

    // The lock beside it cannot be used: said naming the file, never as the
    // system's bare text.
    const std::pair<const char*, std::function<void()>> unusable_locks[] = {
        {"a folder", [&] { std::filesystem::create_directory(dir / "state.lock"); }},
        {"a link", [&] { std::filesystem::create_symlink(dir / "local-server.json", dir / "state.lock"); }},
    };
    state.installed = false;
    for (const auto& [what, make] : unusable_locks) {
        SCOPED_TRACE(what);
        // On the first pass this clears the lock file left by the successful save, and on the
        // second the folder made by the case before. Without it, making the next obstacle would
        // fail because the name is taken.
        std::filesystem::remove(dir / "state.lock");
        make();
        EXPECT_EQ(save_local_state(dir.path(), state),
                  std::unexpected(state_lock_unusable_text((dir / "state.lock").string())));
        EXPECT_EQ(read_file(dir / "local-server.json"), before);
    }
    std::filesystem::remove(dir / "state.lock");

    // The folder cannot be made.
    write_file(dir / "blocker", "");
    // `blocker` is a regular file, so no folder can be created below it. Only the failure is
    // checked here, not its text.
    EXPECT_FALSE(save_local_state(dir / "blocker" / "state", state).has_value());
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no fixed order, so the names are sorted to compare
    // equal to a sorted list.
    std::sort(names.begin(), names.end());
    return names;
}

// A state file that is there but does not read is the user's: a change keeps
// it aside under a name with the time, says where on the error line, and
// saves what the change made of the defaults. One kept earlier in the same
// second stays too. A change that saves nothing moves nothing.
TEST(StateFiles, AChangeKeepsAnUnreadableFileAsideInsteadOfWritingDefaultsOverIt) {
    struct File {
        const char* name;
        // The test passes in the Save answer, so the same edit can run once without saving and
        // once with it. Returning void in the expected type lets updates of two different record
        // types share this signature.
        std::function<std::expected<void, std::string>(const std::filesystem::path&, Save)> change;
        std::string changed;  // the file the change saves over the defaults
    };
    const File files[] = {
        {"local-server.json",
         [](const std::filesystem::path& dir, Save save) -> std::expected<void, std::string> {
             // No `data` folder is created in this test, so the defaults are those of a server
             // that is not installed. The expected text depends on that.
             auto updated = update_local_state(dir, dir / "data", [&](records::LocalState& state) {
                 state.nightly = false;
                 return save;
             });
             if (!updated) return std::unexpected(updated.error());
             return {};
         },
         qm::testing::LocalServerText{.nightly = "false"}.text()},
        {"servers.json",
         [](const std::filesystem::path& dir, Save save) -> std::expected<void, std::string> {
             auto updated = update_server_list(dir, [&](records::ServerList& list) {
                 list.servers.push_back("https://a.example");
                 return save;
             });
             if (!updated) return std::unexpected(updated.error());
             return {};
         },
         "{\n  \"current\": null,\n  \"servers\": [\n    \"https://a.example\"\n  ]\n}"},
    };
    // Every text must be unreadable as either file. A negative heldUntil spoils all of
    // `local-server.json`, not just that key, and the same text fails as `servers.json` because
    // the required `servers` key is absent. The empty text shows that a file with no bytes still
    // counts as present.
    const std::string contents[] = {"{nope", "{\"installed\":\"\xff\"}", "{\"heldUntil\":-1}", ""};
    for (const auto& file : files) {
        for (const auto& content : contents) {
            for (const bool kept_earlier : {false, true}) {
                SCOPED_TRACE(std::string(file.name) + ": " + content + (kept_earlier ? ", one kept earlier" : ""));
                TempDir dir;
                platform::FakeClock clock;
                // The seconds in the kept file's name come from this clock, so the override must
                // be in place before the first change and last through the second.
                const StateFilesClockOverride now(clock);
                const std::string kept = std::string(file.name) + ".unreadable-1700000000";
                write_file(dir / file.name, content);
                if (kept_earlier) write_file(dir / kept, "earlier");

                // The callback does edit the record here, but its answer is Save::no, so neither
                // the file nor the folder may show a trace of it.
                ASSERT_TRUE(file.change(dir.path(), Save::no));
                EXPECT_EQ(read_file(dir / file.name), content);
                // Checks the name the saving change below is going to use. For `servers.json` with
                // an earlier copy that is `servers.json.unreadable-1700000000-2`; without one the
                // `-2` is absent.
                EXPECT_FALSE(std::filesystem::exists(dir / (kept_earlier ? kept + "-2" : kept)));

                ::testing::internal::CaptureStderr();
                const auto changed = file.change(dir.path(), Save::yes);
                // Ends the capture before any check runs, so that a failure message is not
                // swallowed with the captured text.
                const std::string said = ::testing::internal::GetCapturedStderr();
                ASSERT_TRUE(changed) << changed.error();
                EXPECT_EQ(read_file(dir / file.name), file.changed);
                const std::string now_kept = kept_earlier ? kept + "-2" : kept;
                // The kept copy must hold the original bytes, invalid UTF-8 and the empty file
                // included.
                EXPECT_EQ(read_file(dir / now_kept), content);
                if (kept_earlier) {
                    EXPECT_EQ(read_file(dir / kept), "earlier");
                }
                // The message has to contain the full path of the kept copy, so with an earlier
                // copy it must name the one ending in `-2`.
                EXPECT_NE(said.find((dir / now_kept).string()), std::string::npos) << said;
            }
        }
    }

    // A file that reads, or a link in the file's place (replaced, what it
    // points to untouched), is no unreadable file of the user's.
    TempDir dir;
    // The target holds text that does not read, so following the link would make it look like an
    // unreadable state file.
    write_file(dir / "elsewhere", "{nope");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "local-server.json");
    ASSERT_TRUE(save_local_state(dir.path(), {}));
    EXPECT_EQ(read_file(dir / "elsewhere"), "{nope");
    write_file(dir / "servers.json", R"({"current":null,"servers":[]})");
    ASSERT_TRUE(store_server_list(dir.path(), {}));
    // Comparing the whole listing shows that no `.unreadable-` copy was made for either file.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"elsewhere", "local-server.json", "servers.json", "state.lock"}));
}

// What a save cut by a crash left (its temporary, named by the save) goes
// with the next save of that file; anything else stays, a link included.
TEST(StateFiles, ASaveRemovesTheTemporariesOfCutSavesOfItsFileAndNothingElse) {
    struct Case {
        const char* name;
        std::function<std::expected<void, std::string>(const std::filesystem::path&)> save;
    };
    const Case cases[] = {
        {"local-server.json", [](const std::filesystem::path& dir) { return save_local_state(dir, {}); }},
        {"servers.json", [](const std::filesystem::path& dir) { return store_server_list(dir, {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A save's temporary is a dot, the file's name, a dot, 16 lower-case hexadecimal digits
        // and `.tmp`, for example `.servers.json.0123456789abcdef.tmp`.
        const std::string own = std::string(".") + c.name + ".";
        // The comparison goes through std::string because two plain character pointers would be
        // compared by address, not by text.
        const std::string other = std::string(".") + (c.name == std::string("servers.json") ? "local-server.json" : "servers.json") + ".";
        write_file(dir / (own + "0123456789abcdef.tmp"), "cut");
        write_file(dir / (own + "fedcba9876543210.tmp"), "cut");
        // Near misses of that pattern, which a looser match would delete: 15 digits instead of 16,
        // upper-case digits, something after `.tmp`, the other file's prefix, and names without
        // the dot and digits.
        const std::vector<std::string> kept = {
            own + "0123456789abcde.tmp",  // too short
            own + "0123456789ABCDEF.tmp",  // not ours: upper case
            own + "0123456789abcdef.tmp.x",
            other + "0123456789abcdef.tmp",  // the other file's
            "local-server.tmp",
            "servers.tmp",
            "target",
        };
        for (const auto& name : kept) write_file(dir / name, "kept");
        // This name fits the pattern fully, so being a link is the one thing that keeps it.
        std::filesystem::create_symlink(dir / "target", dir / (own + "aaaaaaaaaaaaaaaa.tmp"));

        ASSERT_TRUE(c.save(dir.path()));
        // What should remain is the near misses, the link, the saved file and the lock. The two
        // "cut" files are left out, so the comparison fails if either survives.
        std::vector<std::string> expected = kept;
        expected.push_back(own + "aaaaaaaaaaaaaaaa.tmp");
        expected.push_back(c.name);
        expected.push_back("state.lock");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dir.path()), expected);
        EXPECT_EQ(read_file(dir / "target"), "kept");
    }
}

TEST(ServerList, SavedFileIsPrettyWithOneEntryALine) {
    TempDir dir;
    ASSERT_TRUE(store_server_list(dir.path(), {}).has_value());
    // An empty list stays on one line, a missing current server is written as null, and the file
    // ends without a newline.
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
    // The list comes back in the order it was saved.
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
