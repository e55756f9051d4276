// Recording the local home as running: local-server.json, servers.json and
// the phase.

#include <gtest/gtest.h>

#include "places/places_texts.h"

#include "bring_up/local_home.h"
#include "bring_up/running_home.h"
#include "places/local_server_text.h"
#include "shell/shell_state.h"
#include "shell/shell_app.h"

namespace qm::bring_up {
namespace {

namespace fs = std::filesystem;
using qm::testing::LocalServerText;
using qm::testing::quoted;
using shell::testing::answered;
using shell::testing::ShellApp;

// Runs record_local_server_running against a started ShellApp and checks what it leaves behind:
// the saved state, the server list, the phase and the status events. The tests seed the two files
// by hand, record port 5001, then read the results back from disk or through the shell's own
// command. The state is saved before the list, and the phase and the event follow only when both
// saves succeed. A failure can therefore leave the new address on disk while the phase stays off.
struct RunningHome : ::testing::Test {
    ShellApp shell;
    void SetUp() override { shell.start(); }

    fs::path state_file() const { return shell.state_dir() / "local-server.json"; }
    fs::path list_file() const { return shell.state_dir() / "servers.json"; }
    void save(const fs::path& file, const std::string& text) const { qm::testing::write_file(file, text); }
    std::string read(const fs::path& file) const { return qm::testing::read_file(file); }
    // The failure tests expect zero here, which shows that a failed recording announces nothing to
    // the windows.
    std::size_t status_events() const { return shell.payloads("local-server://status").size(); }
};

// Nothing is saved beforehand, so this pins what is written from defaults alone. Whole texts are
// compared, so a change of key order, indentation or a trailing newline fails it as well as a
// wrong value.
TEST_F(RunningHome, FirstStartWritesBothFilesInTheirLayoutsAndSaysRunning) {
    ASSERT_TRUE(record_local_server_running(*shell.app, 5001));
    EXPECT_EQ(read(state_file()),
              (LocalServerText{.installed = "true", .url = quoted("http://127.0.0.1:5001")}.text()));
    EXPECT_EQ(read(list_file()),
              "{\n"
              "  \"current\": \"http://127.0.0.1:5001\",\n"
              "  \"servers\": [\n"
              "    \"http://127.0.0.1:5001\"\n"
              "  ]\n"
              "}");
    EXPECT_EQ(home_phase(*shell.app), HomePhase::running);
    const auto events = shell.payloads("local-server://status");
    // Stops the test here when no event came, since events[0] below would read past an empty
    // vector.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "running");
    EXPECT_EQ(events[0]["url"], "http://127.0.0.1:5001");
    // The event carries a word for installed, while the file above carries the boolean true.
    EXPECT_EQ(events[0]["installed"], "app");
}

// Only installed and url differ between the seeded and the expected state: false becomes true and
// null becomes the new address. Every other field must come back with its value, though the layout
// is rewritten.
TEST_F(RunningHome, KeepsTheRestOfTheSavedState) {
    save(state_file(), R"({"installed":false,"run":true,"held":true,"heldUntil":1700000000000,"url":null,
                           "nightly":false,"copyTo":"/mnt/usb","ownerName":"Ada","publicUrl":"https://quillmar.tail.ts.net",
                           "reachPort":5001})");
    ASSERT_TRUE(record_local_server_running(*shell.app, 5001));
    EXPECT_EQ(read(state_file()), (LocalServerText{.installed = "true",
                                                   .run = "true",
                                                   .held = "true",
                                                   .held_until = "1700000000000",
                                                   .url = quoted("http://127.0.0.1:5001"),
                                                   .nightly = "false",
                                                   .copy_to = quoted("/mnt/usb"),
                                                   .owner_name = quoted("Ada"),
                                                   .public_url = quoted("https://quillmar.tail.ts.net"),
                                                   .reach_port = "5001"}
                                       .text()));
}

// The old address is the url in the saved state, here port 5000, and its entry is swapped in
// place. With both ports listed, [5000, a, 5001] becomes [5001, a]: the swap makes a duplicate and
// the later one goes. The new address is added at the end only when it also becomes current, as
// with a null or loopback current. localhost:8080 stays listed because it is not the saved url.
TEST_F(RunningHome, TheNewPortReplacesTheOldLocalAddressInTheList) {
    struct Case {
        const char* name;
        std::string list;
        std::string expected;
    };
    const Case cases[] = {
        {"old address listed and current",
         R"({"current":"http://127.0.0.1:5000","servers":["https://a.example","http://127.0.0.1:5000"]})",
         R"({"current":"http://127.0.0.1:5001","servers":["https://a.example","http://127.0.0.1:5001"]})"},
        {"both addresses listed: the first stays",
         R"({"current":"http://127.0.0.1:5001","servers":["http://127.0.0.1:5000","https://a.example","http://127.0.0.1:5001"]})",
         R"({"current":"http://127.0.0.1:5001","servers":["http://127.0.0.1:5001","https://a.example"]})"},
        {"a remote home stays current and the new address is not added",
         R"({"current":"https://a.example","servers":["http://127.0.0.1:5000","https://a.example"]})",
         R"({"current":"https://a.example","servers":["http://127.0.0.1:5001","https://a.example"]})"},
        {"a remote home current, no local address listed",
         R"({"current":"https://a.example","servers":["https://a.example"]})",
         R"({"current":"https://a.example","servers":["https://a.example"]})"},
        {"another loopback home current: ours becomes current",
         R"({"current":"http://localhost:8080","servers":["http://localhost:8080"]})",
         R"({"current":"http://127.0.0.1:5001","servers":["http://localhost:8080","http://127.0.0.1:5001"]})"},
        {"no current", R"({"current":null,"servers":["https://a.example"]})",
         R"({"current":"http://127.0.0.1:5001","servers":["https://a.example","http://127.0.0.1:5001"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One shell serves all the cases, and each recording leaves port 5001 in the state.
        // Without this reset the next case would have no old address 5000 to replace.
        save(state_file(), R"({"installed":true,"run":true,"url":"http://127.0.0.1:5000"})");
        save(list_file(), c.list);
        ASSERT_TRUE(record_local_server_running(*shell.app, 5001));
        EXPECT_EQ(shell.call("welcome", "servers_get"), answered(c.expected));
    }
}

TEST_F(RunningHome, AFullListRefusesTheNewAddressAndSavesNothing) {
    nlohmann::json servers = nlohmann::json::array();
    // Fifty distinct entries fill the list. With a null current and no url in the saved state, the
    // new address can replace nothing and would have to be the fifty-first.
    for (int i = 0; i < 50; ++i) servers.push_back("https://home" + std::to_string(i) + ".example");
    const std::string list = nlohmann::json{{"current", nullptr}, {"servers", servers}}.dump();
    save(list_file(), list);
    save(state_file(), R"({"installed":true,"run":true})");

    EXPECT_EQ(record_local_server_running(*shell.app, 5001),
              std::unexpected(RecordFailure{places::HomeFailure::record, "列表里的服务太多了，先移除一些"}));
    // Both seeds are compact JSON, so even a save that kept the same values would show up as a
    // changed layout.
    EXPECT_EQ(read(list_file()), list);
    EXPECT_EQ(read(state_file()), R"({"installed":true,"run":true})");
    EXPECT_EQ(home_phase(*shell.app), HomePhase::off);
    EXPECT_EQ(status_events(), 0u);
}

TEST_F(RunningHome, SaveFailuresAreAnsweredAndThePhaseIsLeftAlone) {
    // A folder where the state files' lock must go makes both saves fail.
    // It is said as the lock file that cannot be used, naming it.
    fs::create_directories(shell.state_dir() / "state.lock");
    auto failed = record_local_server_running(*shell.app, 5001);
    // Reading error() is valid only on a failed result, so the test must stop here if the
    // recording succeeded.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (RecordFailure{places::HomeFailure::state_lock,
                                             places::state_lock_unusable_text((shell.state_dir() / "state.lock").string())}));
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(fs::exists(list_file()));

    // A folder where the list must go makes its save fail.
    fs::remove(shell.state_dir() / "state.lock");
    // With the lock folder gone, the second attempt gets past the state's save and fails only at
    // the list.
    fs::create_directories(list_file());
    failed = record_local_server_running(*shell.app, 5001);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().why, places::HomeFailure::record);
    // Only the system's wording for the error is looked for, which leaves the rest of the message
    // free to change.
    EXPECT_NE(failed.error().text.find("Is a directory"), std::string::npos) << failed.error().text;
    // The state is not rolled back when the list fails: the new url stays saved although the call
    // answered with an error.
    EXPECT_NE(read(state_file()).find("\"url\": \"http://127.0.0.1:5001\""), std::string::npos)
        << "the state was saved before the list";
    EXPECT_TRUE(fs::is_directory(list_file()));
    EXPECT_EQ(home_phase(*shell.app), HomePhase::off);
    EXPECT_EQ(status_events(), 0u);
}

}  // namespace
}  // namespace qm::bring_up
