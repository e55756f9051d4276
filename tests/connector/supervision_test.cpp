// Long-running connector children under supervision: the connect request,
// the status and share rules, revocation, the start-up pass and the stop of
// all connectors, against real stand-in children.

#include <gtest/gtest.h>

#include "connector/connector_runtime.h"
#include "connector/credentials.h"
#include "connector/keyring_fixture.h"
#include "connector/secret_service_store.h"
#include "connector/startup.h"
#include "connector/supervision.h"
#include "connector_fixture.h"
#include "places/state_files.h"

namespace qm::connector {
namespace {

using namespace testing;

nlohmann::json status(const std::string& state) {
    return {{"send", {{"type", "status"}, {"home_instance_id", "{home_instance_id}"},
                      {"connector_id", "{connector_id}"}, {"state", state}}}};
}
// Builds a share report as a script step. The type picks the record it is meant for
// ("desktop_preview" for desktop_share, "browser_preview" for browser_share), and the generation
// is sent as given, so a test can repeat or change it between two reports.
nlohmann::json preview(const std::string& type, const std::string& generation, const std::string& state) {
    return {{"send", {{"type", type}, {"home_instance_id", "{home_instance_id}"}, {"connector_id", "{connector_id}"},
                      {"generation", generation}, {"state", state}}}};
}

// Tests script the child, pair the registration, start it and then wait for the entry under kHome.
// The registration member serves both the pairing and start(), so a test that changes it, such as
// its storage, does so before either of them.
class SupervisionTest : public ::testing::Test {
protected:
    ConnectorApp fixture;
    records::Registration registration = registration_for(kHome);

    // Set before a test starts its first connector, so no supervisor begins with the usual slice.
    // The 200 ms sleep in the first test spans two of these slices.
    void SetUp() override { fixture.manager().supervisor_slice = 100ms; }

    // Holds the operation lock until start_connector has returned; the lock's name is unused on
    // purpose, it lives to the end of the method. The result goes back unjudged, so that each
    // caller asserts it with its own message.
    std::expected<void, std::string> start() {
        auto runtime = locate_connector_runtime(*fixture.app);
        EXPECT_TRUE(runtime.has_value());
        auto operation = fixture.manager().operation.lock();
        return start_connector(*fixture.app, registration, *runtime, fixture.connections());
    }
    // An absent entry and an entry without a child both count as no child, so it can be asked
    // after the entries were cleared as well as after a stop. It takes the state lock itself;
    // callers ask it without holding that lock.
    bool has_child() {
        auto state = fixture.manager().state.lock();
        auto found = state->connectors.find(kHome);
        return found != state->connectors.end() && found->second.child != nullptr;
    }
};

// Drives one child through four reports, of which the first two must change the entry and the last
// two must not, then compares the request the child got and the row shown for it.
TEST_F(SupervisionTest, ConnectRequestThenReportsMoveTheEntry) {
    fixture.scenario({{"connect", {{"steps", {status("online"), preview("desktop_preview", hex32('e'), "idle"),
                                              preview("desktop_preview", hex32('f'), "idle"),
                                              preview("browser_preview", hex32('d'), "sharing")}}}}});
    fixture.pair(registration);
    ASSERT_TRUE(start().has_value());
    // Waits for both facts because they come from two separate lines: the entry can be online for
    // a moment while the desktop share has no generation yet.
    ASSERT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) {
        return e.status == ConnectorStatus::online && e.desktop_share.generation.has_value();
    }));
    std::this_thread::sleep_for(200ms);  // the later reports have been read by now
    {
        // The block ends the hold on the state before the same manager is asked for its computers
        // below.
        auto state = fixture.manager().state.lock();
        const auto& entry = state->connectors.at(kHome);
        EXPECT_EQ(entry.desktop_share.generation, hex32('e')) << "a second idle with another generation is dropped";
        EXPECT_FALSE(entry.browser_share.generation.has_value()) << "sharing without a generation is dropped";
        // The first start counts as 1; an entry made without a start, as in the start-up test
        // without a runtime, has 0.
        EXPECT_EQ(entry.start_number, 1u);
        ASSERT_NE(entry.child, nullptr);
    }
    // The request is compared as raw text, not as parsed JSON, so key order, the absence of blanks
    // and the closing newline are all part of the check. The keys stand in alphabetical order, the
    // order in which nlohmann::json keeps an object.
    const auto request = fixture.child_events("start").at(0)["request"].get<std::string>();
    EXPECT_EQ(request, R"({"allow_loopback_http":false,"browser_preview":false,"connector_id":")" + hex32('c') +
                           R"(","credential_epoch":")" + hex32('2') + R"(","file_access":false,"home_instance_id":")" +
                           kHome + R"(","operation":"connect","origin":"https://home.example","paired_principal_id":")" +
                           hex32('1') + R"(","token":")" + kToken + R"(","trust_epoch":")" + hex32('3') + "\"}\n");
    const auto view = computers_status(fixture.manager()).value();
    ASSERT_EQ(view.computers.size(), 1u);
    // The row shows what the entry holds after the dropped reports: still online, and the desktop
    // share idle from the first report.
    EXPECT_EQ(view.computers[0].state, "online");
    EXPECT_EQ(view.computers[0].desktop_share, records::ShareState::idle);
    // A second start while the child runs does nothing and succeeds.
    ASSERT_TRUE(start().has_value());
    // Success alone would not tell the two starts apart; the count shows that no second child was
    // made.
    EXPECT_EQ(fixture.child_events("start").size(), 1u);
}

// Runs each script against an emptied manager and checks two things together: the status word left
// in the entry and whether the entry still owns its child.
TEST_F(SupervisionTest, StatusesThatEndTheChildAndThoseThatKeepIt) {
    // The status is the word connector_status_word gives for the settled entry, and child_kept
    // tells whether its child pointer must still be set then.
    struct Case {
        const char* what;
        nlohmann::json steps;
        std::string status;
        bool child_kept;
    };
    // The same word can go with either outcome: "disconnected" keeps the child when the child
    // reports it, but not when its line cannot be read or it exits. A readable line that names
    // another connector or a share state not valid for a browser gives "error" instead.
    const Case cases[] = {
        {"online", {status("online")}, "online", true},
        {"reported disconnected", {status("online"), status("disconnected")}, "disconnected", true},
        {"error", {status("error")}, "error", false},
        {"replaced", {status("replaced")}, "replaced", false},
        {"browser report of controlling", {status("online"), preview("browser_preview", hex32('e'), "controlling")},
         "error", false},
        {"another connector's status",
         {{{"send", {{"type", "status"}, {"home_instance_id", "{home_instance_id}"}, {"connector_id", hex32('9')},
                     {"state", "online"}}}}},
         "error", false},
        {"a bad line", {status("online"), {{"raw", "nonsense\n"}}}, "disconnected", false},
        {"silent exit", {{{"exit", 0}}}, "disconnected", false},
    };
    for (const auto& c : cases) {
        // The order matters: the former case's child is stopped and its threads have ended before
        // exiting is cleared, so nothing of that case can still write into the entries of the
        // next. In the first round there is nothing to stop.
        stop_all_connectors(fixture.manager());
        ASSERT_TRUE(fixture.manager().wait_for_threads(10s));
        fixture.manager().exiting = false;
        {
            // Without this the wait below could be met by the former case's entry. The last two
            // cases, for example, both want "disconnected" without a child.
            auto state = fixture.manager().state.lock();
            state->connectors.clear();
        }
        fixture.scenario({{"connect", {{"steps", c.steps}}}});
        // Pairs in the first round only; registrations.json then serves the remaining cases.
        if (!fs::exists(fixture.connections() / "registrations.json")) fixture.pair(registration);
        ASSERT_TRUE(start().has_value()) << c.what;
        // Word and child are awaited together because a script may pass through another state
        // first: "a bad line" is online with a child before it is disconnected without one. The
        // result is kept, so a case that never settles is reported with its last status and the
        // loop goes on.
        const bool settled = fixture.wait_for_entry(kHome, [&](const ConnectorEntry& e) {
            return connector_status_word(e.status) == c.status && (c.child_kept == (e.child != nullptr));
        });
        EXPECT_TRUE(settled) << c.what << ": " << fixture.status_of(kHome);
    }
}

// The connector child starts a helper in its group that holds its output
// open and never ends by itself: neither the child's own end nor the stop of
// all connectors (as at exit) leaves anything of it behind.
TEST_F(SupervisionTest, NothingAConnectorChildStartedOutlivesIt) {
    const fs::path helper_pids = fixture.root / "helpers.pids";
    qm::testing::write_file(fixture.resource_dir() / "runtime" / "standin-faults.json",
                            nlohmann::json{{"leave_helper", helper_pids.string()}}.dump());
    // stop_all does two jobs: it says who ends the child, and so also whether the entry must still
    // own one when the status has settled.
    struct Case {
        const char* what;
        nlohmann::json steps;
        std::string status;  // once settled
        bool stop_all;
    };
    const Case cases[] = {
        {"stopped with all connectors", {status("online")}, "online", true},
        {"ends by itself", {status("online"), {{"exit", 0}}}, "disconnected", false},
    };
    fixture.pair(registration);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case stops all connectors, which leaves the manager exiting; the second could
        // not start its child without this reset.
        fixture.manager().exiting = false;
        {
            auto state = fixture.manager().state.lock();
            state->connectors.clear();
        }
        fixture.scenario({{"connect", {{"steps", c.steps}}}});
        ASSERT_TRUE(start().has_value());
        EXPECT_TRUE(fixture.wait_for_entry(kHome, [&](const ConnectorEntry& e) {
            return connector_status_word(e.status) == c.status && (e.child != nullptr) == c.stop_all;
        })) << fixture.status_of(kHome);
        // In the case that ends by itself no stop is made, so the helper has to be gone through
        // the handling of the child's own end.
        if (c.stop_all) stop_all_connectors(fixture.manager());
        // The threads are awaited first because the lists of children and helpers are then looked
        // at once, with no waiting of their own.
        ASSERT_TRUE(fixture.manager().wait_for_threads(10s));
        EXPECT_TRUE(children_of_self().empty());
        // If no helper had ever run, the check for survivors would pass without having tested
        // anything.
        ASSERT_TRUE(fs::exists(helper_pids)) << "the stand-in started no helper";
        EXPECT_TRUE(qm::testing::kill_surviving_helpers(helper_pids).empty()) << "a helper was left behind";
    }
}

// "replaced" is a final status: a new start-up pass does not start the connector again, and later
// status changes do not write over it.
TEST_F(SupervisionTest, AReplacedConnectorStaysStoppedThroughStartsAndTheStopOfAll) {
    fixture.scenario({{"connect", {{"steps", {status("replaced")}}}}});
    fixture.pair(registration);
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) {
        return e.status == ConnectorStatus::replaced && !e.child;
    }));
    start_connectors(*fixture.app);
    // Still the one start made by the test itself; the start-up pass found the registration
    // enabled but added none.
    EXPECT_EQ(fixture.child_events("start").size(), 1u);
    // Either of these two calls could put its own status into the entry. The word read afterwards
    // shows that "replaced" outlasted both.
    mark_registration_error(fixture.manager(), kHome);
    stop_all_connectors(fixture.manager());
    EXPECT_EQ(fixture.status_of(kHome), "replaced");
}

TEST_F(SupervisionTest, RevocationDisablesDeletesAndThenAcknowledges) {
    fixture.scenario({{"connect",
                       {{"steps", {status("online"), status("revoked")}},
                        {"on_line", {{"revocation_persisted", {{{"exit", 0}}}}}}}}});
    fixture.pair(registration);
    // The path is taken and the file seen before the start, so that its absence later means it was
    // deleted and not that it never existed.
    const auto credential = private_credential_path(fixture.secrets(), credential_identity(registration)).value();
    ASSERT_TRUE(fs::exists(credential));
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) {
        return e.status == ConnectorStatus::revoked && !e.child;
    }));
    // Once the threads have ended, the saved registrations, the credential and the child's events
    // can each be read a single time without waiting.
    ASSERT_TRUE(fixture.manager().wait_for_threads(10s));

    const auto saved = records::parse_registrations_config(read_file(fixture.connections() / "registrations.json"));
    ASSERT_TRUE(saved.has_value());
    // The registration stays in the file, only disabled. Removal by the user, in contrast, takes
    // it out of the file.
    EXPECT_FALSE(saved->registrations.at(0).enabled);
    EXPECT_FALSE(fs::exists(credential));
    const auto lines = fixture.child_events("line");
    // The connect request is recorded with the "start" event, so the "line" events hold just what
    // was written to the child after it: here the single answer.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["raw"], "{\"type\":\"revocation_persisted\"}\n");
    EXPECT_EQ(fixture.child_events("exit").size(), 1u) << "the child ended by itself";
    // Not started again.
    start_connectors(*fixture.app);
    EXPECT_EQ(fixture.child_events("start").size(), 1u);
    // The revoked computer keeps its row in the list although it has no child and is not started
    // again.
    EXPECT_EQ(computers_status(fixture.manager())->computers.at(0).state, "revoked");
}

// The same revocation with the token in a keyring. The deletion has to reach the place named by
// the registration's storage, not just the private file.
TEST_F(SupervisionTest, RevocationDeletesAKeyringCredential) {
    PrivateKeyring keyring;  // ends before the fixture looks for children left behind
    keyring.start_keyring(true);
    // A store of the test's own, beside the manager's, made with the same identifier. It shows
    // what the keyring holds without going through the manager.
    SecretServiceStore keyring_store(std::string(development_identifier), 2s);
    fixture.manager().secret_store = std::make_shared<SecretServiceStore>(std::string(development_identifier), 2s);
    // Set, like the manager's store above, before pair() puts the token away. The checks after the
    // pairing show the result: the keyring returns kToken and the secrets folder stays empty.
    registration.storage = records::CredentialStorage::keychain;
    fixture.scenario({{"connect",
                       {{"steps", {status("online"), status("revoked")}},
                        {"on_line", {{"revocation_persisted", {{{"exit", 0}}}}}}}}});
    fixture.pair(registration);
    const auto key = credential_key_name(credential_identity(registration)).value();
    ASSERT_EQ(keyring_store.load(key).value(), kToken);
    EXPECT_TRUE(fs::is_empty(fixture.secrets()));
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) {
        return e.status == ConnectorStatus::revoked && !e.child;
    }));
    ASSERT_TRUE(fixture.manager().wait_for_threads(10s));
    // The child was given the token out of the keyring, so the load worked before the revocation
    // and the error below comes from the deletion.
    EXPECT_EQ(nlohmann::json::parse(fixture.child_events("start").at(0)["request"].get<std::string>())["token"], kToken);
    // Loading a deleted item is an error with its own text, not an empty token.
    EXPECT_EQ(keyring_store.load(key).error(), "无法读取电脑凭据");
    EXPECT_EQ(fixture.child_events("line").size(), 1u) << "acknowledged after the deletion";
}

// The home hears the revocation is stored only once the credential is gone
// too: when its deletion fails, the child is stopped without that answer.
// The child reports "revoked" only after a go-on line, so the deletion is
// broken (the connect request having read the credential) before the
// supervisor acts on it.
class RevocationWhoseDeletionFails : public SupervisionTest {
protected:
    // Pairs, starts and waits for online before it calls break_deletion, so the callback finds a
    // stored credential that the connect request has already used. Storage kind and secret store
    // must therefore be set before the call. The checks common to both tests are made here; each
    // test then looks at its own credential.
    void revoke_after(const std::function<void()>& break_deletion) {
        fixture.scenario({{"connect",
                           {{"steps", {status("online"), {{"wait_line", true}}, status("revoked")}},
                            {"on_line", {{"revocation_persisted", {{{"exit", 0}}}}}}}}});
        fixture.pair(registration);
        ASSERT_TRUE(start().has_value());
        ASSERT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) { return e.status == ConnectorStatus::online; }));
        break_deletion();
        {
            // The state stays locked from the check of the child to the write, so the supervisor
            // cannot take the child out of the entry between the two.
            auto state = fixture.manager().state.lock();
            ASSERT_NE(state->connectors.at(kHome).child, nullptr);
            ASSERT_TRUE(state->connectors.at(kHome).child->write_input("{\"type\":\"go_on\"}\n"));
        }
        ASSERT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) { return e.status == ConnectorStatus::revoked && !e.child; }));
        ASSERT_TRUE(fixture.manager().wait_for_threads(10s));

        const auto saved = records::parse_registrations_config(read_file(fixture.connections() / "registrations.json"));
        ASSERT_TRUE(saved.has_value());
        // Disabling does not depend on the deletion: the registration is saved as disabled even
        // though the credential is still there.
        EXPECT_FALSE(saved->registrations.at(0).enabled);
        const auto lines = fixture.child_events("line");
        // An acknowledgement would have made two lines, the go-on line and the answer. One line,
        // with the text checked below, shows that it was withheld.
        ASSERT_EQ(lines.size(), 1u) << "no revocation_persisted after the go-on line";
        EXPECT_EQ(lines[0]["raw"], "{\"type\":\"go_on\"}\n");
    }
};

TEST_F(RevocationWhoseDeletionFails, APrivateFileThatCannotBeRemoved) {
    const auto credential = private_credential_path(fixture.secrets(), credential_identity(registration)).value();
    revoke_after([&] {
        // A folder in the credential's place: unlink refuses it, whoever runs the test.
        fs::remove(credential);
        // The inner folder keeps the outer one from being empty, so a removal that would take an
        // empty folder, as std::filesystem::remove does, fails as well.
        fs::create_directories(credential / "inside");
    });
    // The obstacle is still in place, so the deletion did fail and the checks in revoke_after were
    // made under that condition.
    EXPECT_TRUE(fs::is_directory(credential));
}

// Here the stored token is intact but out of reach: it is read for the connect request, the
// keyring is locked while the child waits, and the deletion then fails.
TEST_F(RevocationWhoseDeletionFails, AKeyringLockedMeanwhile) {
    PrivateKeyring keyring;  // ends before the fixture looks for children left behind
    keyring.start_keyring(true);
    fixture.manager().secret_store = std::make_shared<SecretServiceStore>(std::string(development_identifier), 2s);
    registration.storage = records::CredentialStorage::keychain;
    revoke_after([&] { keyring.lock(); });
    // The keyring was left locked; it has to be opened again before the test's own store can read
    // the token.
    keyring.start_keyring(true);
    SecretServiceStore keyring_store(std::string(development_identifier), 2s);
    EXPECT_EQ(keyring_store.load(credential_key_name(credential_identity(registration)).value()).value(), kToken)
        << "the credential is still there";
}

// Lets the stop fall at six different moments of a start, from at once to 200 ms after it.
// Wherever it falls, no child may be left in the entry or in the process table.
TEST_F(SupervisionTest, StopOfAllRacingAStartLeavesNoChild) {
    fixture.scenario({{"connect", {{"steps", {status("online")}}}}});
    fixture.pair(registration);
    // Located once, outside the rounds, so that a round's delay measures the start alone.
    auto runtime = locate_connector_runtime(*fixture.app).value();
    for (int round = 0; round < 6; ++round) {
        fixture.manager().exiting = false;
        {
            auto state = fixture.manager().state.lock();
            state->connectors.clear();
        }
        // std::launch::async forces a thread of its own. A deferred start would run only at get(),
        // after the stop, and there would be no race.
        auto starter = std::async(std::launch::async, [&] {
            auto operation = fixture.manager().operation.lock();
            return start_connector(*fixture.app, registration, runtime, fixture.connections());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 40));
        // Called without the operation lock, which the starter may be holding, so the stop can
        // come in the middle of a start.
        stop_all_connectors(fixture.manager());
        // A start overtaken by the stop still reports success; that its child is gone is checked
        // separately.
        EXPECT_TRUE(starter.get().has_value());
        EXPECT_FALSE(has_child()) << "round " << round;
        ASSERT_TRUE(fixture.manager().wait_for_threads(10s));
        EXPECT_TRUE(children_of_self().empty()) << "round " << round;
    }
    // Once exiting, the start-up does nothing at all.
    start_connectors(*fixture.app);
    // exiting is still set from the last round. The registration is enabled and a runtime exists,
    // so nothing else would hold the start back.
    EXPECT_FALSE(has_child());
}

// Fills the entries by hand, with no child running, to show how the rows are derived from the
// saved registrations and the live entries.
TEST_F(SupervisionTest, ComputersListRows) {
    fixture.pair(registration);
    // This registration gets no entry. Its row is made from the file alone and shows "revoked"
    // because it is disabled, with both shares idle.
    auto disabled = registration_for(kHome2);
    disabled.enabled = false;
    fixture.pair(disabled);
    {
        auto state = fixture.manager().state.lock();
        // An online entry whose desktop record holds a state but no generation shows idle.
        state->connectors[kHome] =
            ConnectorEntry{.child = nullptr, .status = ConnectorStatus::online, .start_number = 3};
        state->connectors[kHome].desktop_share.state = 5;
        // With a generation the stored state counts: 3 shows as "sharing", while the 5 without one
        // above shows as "idle".
        state->connectors[kHome].browser_share = {hex32('e'), 3};
    }
    // Comparing the text fixes the key names, their order and the order of the rows. The start
    // number 3 does not appear in it.
    const auto json = records::computers_view_to_json(computers_status(fixture.manager()).value());
    EXPECT_EQ(json, R"({"computers":[{"registrationId":")" + kHome + R"(","origin":"https://home.example","homeInstanceId":")" +
                        kHome + R"(","connectorId":")" + hex32('c') +
                        R"(","name":"书房电脑","state":"online","secretStorage":"private_file","enabled":true,"capabilitiesReady":false,"browserShare":"sharing","desktopShare":"idle"},{"registrationId":")" +
                        kHome2 + R"(","origin":"https://home.example","homeInstanceId":")" + kHome2 +
                        R"(","connectorId":")" + hex32('c') +
                        R"(","name":"书房电脑","state":"revoked","secretStorage":"private_file","enabled":false,"capabilitiesReady":false,"browserShare":"idle","desktopShare":"idle"}],"autoPairing":null})");
}

// The start-up pass still makes an entry when it cannot start anything, so the list can show the
// trouble instead of a computer that looks merely offline.
TEST(StartUp, WithoutARuntimeEveryEnabledRegistrationShowsError) {
    ConnectorApp fixture(std::string(main::dev_identifier), false);
    fixture.pair(registration_for(kHome));
    auto disabled = registration_for(kHome2);
    disabled.enabled = false;
    fixture.pair(disabled);
    start_connectors(*fixture.app);
    auto state = fixture.manager().state.lock();
    // The disabled registration gets no entry, not even one with an error.
    ASSERT_EQ(state->connectors.size(), 1u);
    EXPECT_EQ(state->connectors.at(kHome).status, ConnectorStatus::error);
    // No start was attempted, so the number stays at 0.
    EXPECT_EQ(state->connectors.at(kHome).start_number, 0u);
}

// Under the public identifier the connections folder itself is refused, and the start-up, which
// needs it, ends without a trace on disk.
TEST(StartUp, ThePublicBuildStartsNothingAndTouchesNoFile) {
    ConnectorApp fixture(std::string(main::public_identifier));
    EXPECT_EQ(connections_dir(*fixture.app).error(), "应用通道与本机秘密存储不一致，未启动电脑连接");
    spawn_connector_startup(*fixture.app);
    // The start-up works on a thread; without this wait the check of the data folder could come
    // before it had done anything.
    ASSERT_TRUE(fixture.manager().wait_for_threads(10s));
    EXPECT_FALSE(fs::exists(fixture.data_dir()));
}

// Two conditions must hold together: a backend child of this application is running, and the
// recorded address is exactly the one for its port. The test meets neither in full, then both,
// then spoils the address.
TEST(LocalBackendOrigin, OnlyWhileOurChildRunsAndTheRecordedAddressIsIt) {
    ConnectorApp fixture;
    const auto config = fixture.config_dir(), data = fixture.data_dir();
    records::LocalState local = places::load_local_state(config, data);
    // Recorded with a closing slash on purpose: the origin expected further down comes back
    // without it.
    local.url = "http://127.0.0.1:4100/";
    ASSERT_TRUE(places::save_local_state(config, local).has_value());
    EXPECT_EQ(local_backend_origin(*fixture.app), std::nullopt) << "no backend child";

    // A plain sleep stands in for the backend. It listens on no port, so the answer rests on the
    // running child and the recorded address, not on a connection.
    platform::Command sleeper("/bin/sleep");
    sleeper.arg("30");
    auto child = platform::spawn(sleeper).value();
    // The id is read before the child is moved into the backend's state, where the deadline needs
    // the same pid. The port 4100 given there matches the recorded address.
    const auto pid = static_cast<std::uint32_t>(child.id());
    auto& backend_state = fixture.app->state<backend::Backend>();
    ASSERT_TRUE(backend::backend_store_child(backend_state, std::move(child),
                                             backend::start_deadline("t", pid, 4100, fixture.app->clock())));
    EXPECT_EQ(local_backend_origin(*fixture.app), "http://127.0.0.1:4100");
    local.url = "http://localhost:4100";
    ASSERT_TRUE(places::save_local_state(config, local).has_value());
    // Same child and same port, but the host name instead of the address: the comparison does not
    // treat localhost as 127.0.0.1.
    EXPECT_EQ(local_backend_origin(*fixture.app), std::nullopt);
    // Ends the sleeper now; it would otherwise run on for up to 30 seconds after the test.
    backend::backend_stop(backend_state);
}

}  // namespace
}  // namespace qm::connector
