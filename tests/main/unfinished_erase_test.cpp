// An erase cut short, as a kill of the program would cut it, and what comes
// after: the next launch on the same folders shows the home as it was or the
// erase done as asked, and no start makes a new empty home with a new owner
// key where an installed one is gone.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "home_fixture.h"
#include "places/home_erase.h"
#include "places/home_layout.h"
#include "places/places_texts.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "records/place_records.h"
#include "shell/shell_state.h"
#include "shell/shell_windows.h"

namespace qm::main {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using framework::headless::CallerSpec;
using shell::EraseStep;
using testing::Home;
using testing::HomeOptions;
using testing::read_file;
using testing::write_file;

const std::string remote = "https://team.example";
const CallerSpec prefs{.label = "prefs", .url = "app://localhost/shell/index.html"};

bool saw_phase(const Home& home, const std::string& phase) {
    const auto seen = home.phases();
    return std::find(seen.begin(), seen.end(), phase) != seen.end();
}

// The erased folders of the data folder.
std::vector<fs::path> erased_folders(const fs::path& data) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().starts_with("erased-")) found.push_back(entry.path());
    return found;
}

// A home with the stand-in as its runtime, installed, running and listed
// beside a remote home, with something of the user's in it.
void lay_out_running_home(Home& home) {
    home.install_runtime();
    write_file(home.data_dir() / "home" / "chat.db", "the user's");
    records::LocalState state;
    state.installed = state.run = true;
    ASSERT_TRUE(places::save_local_state(home.state_dir(), state));
    ASSERT_TRUE(places::store_server_list(home.state_dir(), records::ServerList{std::nullopt, {remote}}));
    home.start();
    ASSERT_TRUE(home.until([&] { return saw_phase(home, "running"); }, 60s)) << "the home never ran";
}

// The program ends as a kill would leave it: its exit runs only so that this
// process can go on, after the erase has left everything as it was cut.
void end_first_run(Home& home) {
    ASSERT_TRUE(home.until([] { return bring_up::backend_threads_running() == 0; }, 60s));
    home.app->exit(0);
    home.driver.pump();
}

TEST(UnfinishedErase, TheNextLaunchShowsTheHomeAsItWasOrTheEraseDoneAsAsked) {
    struct Case {
        EraseStep cut;
        bool erased;  // the next launch shows the erase done; otherwise the home as it was
    };
    const Case cases[] = {
        {EraseStep::folder_made, false}, {EraseStep::recorded, true},   {EraseStep::home_moved, true},
        {EraseStep::moved, true},        {EraseStep::list_saved, true}, {EraseStep::saved, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cut));
        Home first;
        lay_out_running_home(first);
        const std::string key = read_file(first.data_dir() / "owner-key");
        ASSERT_EQ(key.size(), 64u);
        const std::string local = places::load_local_state(first.state_dir(), first.data_dir()).url.value_or("");
        ASSERT_FALSE(local.empty());

        first.app->state<shell::ShellState>().erase_step = [&](EraseStep step) { return step != c.cut; };
        ASSERT_TRUE(shell::open_shell_window(*first.app, "prefs"));
        const auto reply = first.driver.call(prefs, "local_server_erase", std::string("{}"), 60s);
        ASSERT_TRUE(reply);
        ASSERT_FALSE(reply->ok) << "the erase was not cut";
        end_first_run(first);

        Home second(HomeOptions{.share_root = first.root()});
        second.start();
        const fs::path data = second.data_dir();
        const auto folders = erased_folders(data);
        ASSERT_EQ(folders.size(), 1u);
        const fs::path folder = folders.front();
        if (!c.erased) {
            ASSERT_TRUE(second.until([&] { return saw_phase(second, "running"); }, 60s));
            EXPECT_EQ(read_file(data / "home" / "chat.db"), "the user's");
            EXPECT_EQ(read_file(data / "owner-key"), key);
            EXPECT_TRUE(places::load_local_state(second.state_dir(), data).installed);
            // The home comes on screen a moment after it runs, in the window that takes the starting one's place.
            EXPECT_TRUE(second.until([&] { return second.has_window("live"); }, 60s)) << "the home was not shown";
            EXPECT_FALSE(second.has_window("main"));
            EXPECT_FALSE(second.has_window("welcome"));
            EXPECT_TRUE(fs::is_empty(folder));
            continue;
        }
        const fs::path record = places::HomeLayout{data}.erase_record();
        ASSERT_TRUE(second.until([&] { return !fs::exists(record) && saw_phase(second, "off"); }, 60s))
            << "the erase was not finished";
        EXPECT_FALSE(fs::exists(data / "home"));
        EXPECT_FALSE(fs::exists(data / "owner-key")) << "a new owner key was made";
        EXPECT_EQ(read_file(folder / "home" / "chat.db"), "the user's");
        EXPECT_EQ(read_file(folder / "owner-key"), key);
        EXPECT_TRUE(fs::exists(folder / "backend.port"));
        records::LocalState after_erase;
        after_erase.erased = folder.string();
        EXPECT_EQ(places::load_local_state(second.state_dir(), data), after_erase);
        EXPECT_EQ(places::load_server_list(second.state_dir()), (records::ServerList{std::nullopt, {remote}}));
        EXPECT_FALSE(saw_phase(second, "starting"));
        EXPECT_FALSE(second.has_window("main"));
        ASSERT_TRUE(second.has_window("welcome"));
        EXPECT_TRUE(second.driver.window("welcome")->visible);
        const auto mode = second.driver.call(CallerSpec{.label = "welcome"}, "welcome_mode_take");
        ASSERT_TRUE(mode);
        EXPECT_EQ(mode->json, R"("owner")");
        const auto status = second.driver.call(CallerSpec{.label = "welcome"}, "local_server_status");
        ASSERT_TRUE(status);
        const auto fields = nlohmann::json::parse(status->json);
        EXPECT_EQ(fields["installed"], "none");
        EXPECT_EQ(fields["erased"], folder.string());
    }
}

// Where an installed home's folder is gone, a start fails and says where the
// data is, and makes neither a home nor an owner key.
TEST(UnfinishedErase, NoStartMakesANewHomeWhereAnInstalledOneIsGone) {
    struct Case {
        const char* what;
        bool owner_key;  // the old owner key is still in the data folder
    };
    const Case cases[] = {{"an installed home without its folder", false},
                          {"an installed home without its folder but with its key", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        home.install_runtime();
        records::LocalState state;
        state.installed = state.run = true;
        ASSERT_TRUE(places::save_local_state(home.state_dir(), state));
        const std::string key(64, 'a');
        if (c.owner_key) write_file(home.data_dir() / "owner-key", key);
        home.start();
        ASSERT_TRUE(home.until([&] { return saw_phase(home, "failing"); }, 60s));
        ASSERT_TRUE(home.until([] { return bring_up::backend_threads_running() == 0; }, 60s));
        EXPECT_FALSE(saw_phase(home, "running"));
        EXPECT_FALSE(fs::exists(home.data_dir() / "home"));
        EXPECT_EQ(fs::exists(home.data_dir() / "owner-key"), c.owner_key);
        if (c.owner_key) {
            EXPECT_EQ(read_file(home.data_dir() / "owner-key"), key);
        }
        ASSERT_TRUE(home.until([&] {
            const auto main_window = home.driver.window("main");
            return main_window && main_window->title.ends_with(places::home_missing_text(home.data_dir().string()));
        })) << "the main window does not say where the data is";
    }
}

// In the same run, an erase recorded and not done (one whose moves could not
// all be put back) keeps every start off the home until a launch finishes it.
TEST(UnfinishedErase, WhileAnEraseIsUnfinishedAStartIsRefused) {
    for (const EraseStep cut : {EraseStep::recorded, EraseStep::home_moved}) {
        SCOPED_TRACE(static_cast<int>(cut));
        Home home;
        lay_out_running_home(home);
        const std::string key = read_file(home.data_dir() / "owner-key");
        home.app->state<shell::ShellState>().erase_step = [&](EraseStep step) { return step != cut; };
        ASSERT_TRUE(shell::open_shell_window(*home.app, "prefs"));
        const auto erased = home.driver.call(prefs, "local_server_erase", std::string("{}"), 60s);
        ASSERT_TRUE(erased);
        ASSERT_FALSE(erased->ok);
        const auto phases_before = home.phases().size();

        const auto started = home.driver.call(prefs, "local_server_start", std::string("{}"), 60s);
        ASSERT_TRUE(started);
        EXPECT_TRUE(started->ok) << started->json;
        ASSERT_TRUE(home.until([&] {
            const auto seen = home.phases();
            return std::find(seen.begin() + phases_before, seen.end(), "failing") != seen.end();
        }, 60s));
        ASSERT_TRUE(home.until([] { return bring_up::backend_threads_running() == 0; }, 60s));
        const auto seen = home.phases();
        EXPECT_EQ(std::find(seen.begin() + phases_before, seen.end(), "running"), seen.end());
        // The owner key moves after the home: it is still where it was.
        EXPECT_EQ(read_file(home.data_dir() / "owner-key"), key);
        EXPECT_EQ(fs::exists(home.data_dir() / "home"), cut == EraseStep::recorded) << "a new home was made";
    }
}

// An erase the last run left whose folder already holds a home (and the
// home it was to move is still here) cannot be finished: the launch moves
// nothing, starts nothing, and says so where the user looks, naming both
// homes: the home is failing with that cause, the main window's title and
// the status carry it, rather than "off" and a welcome window without a word.
TEST(UnfinishedErase, OneThatCannotBeFinishedIsSaidNamingBothHomesAndMovesNothing) {
    Home home;
    home.install_runtime();
    records::LocalState state;
    state.installed = state.run = true;
    ASSERT_TRUE(places::save_local_state(home.state_dir(), state));
    const fs::path data = home.data_dir();
    write_file(data / "home" / "chat.db", "here");
    const fs::path folder = data / "erased-1700000000";
    write_file(folder / "home" / "chat.db", "in the way");
    const places::HomeLayout layout{data};
    ASSERT_TRUE(places::record_erase(layout, folder));
    const std::string sentence = places::erase_blocked_text((data / "home").string(), (folder / "home").string());

    home.start();
    ASSERT_TRUE(home.until([&] { return saw_phase(home, "failing"); }, 60s));
    ASSERT_TRUE(home.until([] { return bring_up::backend_threads_running() == 0; }, 60s));
    EXPECT_FALSE(saw_phase(home, "running"));
    EXPECT_FALSE(saw_phase(home, "off"));
    EXPECT_EQ(read_file(data / "home" / "chat.db"), "here");
    EXPECT_EQ(read_file(folder / "home" / "chat.db"), "in the way");
    EXPECT_TRUE(fs::exists(layout.erase_record())) << "the erase was forgotten";
    EXPECT_TRUE(places::load_local_state(home.state_dir(), data).installed);
    ASSERT_TRUE(home.until([&] {
        const auto main_window = home.driver.window("main");
        return main_window && main_window->title.ends_with(sentence);
    })) << "the main window does not say why";
    ASSERT_TRUE(shell::open_shell_window(*home.app, "prefs"));
    const auto status = home.driver.call(prefs, "local_server_status");
    ASSERT_TRUE(status);
    const auto fields = nlohmann::json::parse(status->json);
    EXPECT_EQ(fields["phase"], "failing");
    EXPECT_EQ(fields["failure"], "erase");
    EXPECT_EQ(fields["failureAt"], (nlohmann::json{(data / "home").string(), (folder / "home").string()}));
}

}  // namespace
}  // namespace qm::main
