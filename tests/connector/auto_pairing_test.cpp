// Automatic pairing with the local home this application started: a real
// stand-in backend with its launch ticket, the in-memory system store for
// the paired path, and the outcomes and block records of the refusals.

#include <gtest/gtest.h>

#include "backend/backend_http.h"
#include "backend/launch.h"
#include "connector/auto_pairing.h"
#include "connector/credentials.h"
#include "connector/keyring_fixture.h"
#include "connector/secret_service_store.h"
#include "connector/startup.h"
#include "connector_fixture.h"
#include "places/state_files.h"

namespace qm::connector {
namespace {

using namespace testing;

const std::string kOwnerKey = std::string(64, 'a');

class AutoPairingTest : public ::testing::Test {
protected:
    // Optional so that the table tests can throw the application away and build a new one for each
    // case.
    std::optional<ConnectorApp> fixture;
    // After the application, so that it ends first and the application's
    // check for children left behind does not see its daemons.
    std::optional<PrivateKeyring> keyring;
    // Set by launch() and read by home_id(); a relaunch may change it, so it is not kept across
    // launches.
    std::uint16_t port = 0;

    void SetUp() override { fixture.emplace(); }

    // Starts the stand-in home as the bring-up does, records it as the local
    // home, and loads the registrations.
    void launch(bool expired_ticket = false) {
        qm::testing::install_standin(fixture->resource_dir());
        const fs::path home = fixture->data_dir() / "home";
        auto started = backend::start_installed_backend(
            fixture->resource_dir() / "runtime" / "peldacode-runtime.exe", std::nullopt, home,
            fixture->resource_dir() / "web", fixture->data_dir() / "backend.log", kOwnerKey, "0.3.20",
            {.limit = 60'000ms, .interval = 50ms});
        // A failed ASSERT leaves only launch(), not the calling test, which then goes on and may
        // report follow-up failures.
        ASSERT_TRUE(started.has_value()) << started.error().text;
        port = started->port;
        // Moves the deadline one second into the past before the record is stored, so the test
        // needs no waiting for a real expiry.
        if (expired_ticket) started->launch.deadline = std::chrono::steady_clock::now() - 1s;
        // Hands the process to the application's backend state; from here on backend_stop is what
        // ends it.
        ASSERT_TRUE(backend::backend_store_child(fixture->app->state<backend::Backend>(), std::move(started->child),
                                                 started->launch));
        // The recorded address must name the port just started, since pairing refuses a home that
        // differs from the record.
        records::LocalState local = places::load_local_state(fixture->config_dir(), fixture->data_dir());
        local.url = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(places::save_local_state(fixture->config_dir(), local));
        ASSERT_TRUE(load_registrations(fixture->manager(), fixture->connections()));
    }
    // Also called by hand between the cases of the table tests, hence the check for a fixture that
    // is not there.
    void TearDown() override {
        if (fixture) backend::backend_stop(fixture->app->state<backend::Backend>());
    }

    // Holds the operation lock for the whole attempt and lets it go on return, before a test reads
    // the results.
    void run() {
        auto operation = fixture->manager().operation.lock();
        auto_pair_local(*fixture->app, fixture->connections());
    }
    // Returns a copy taken under the state lock. Empty means that no attempt has recorded a
    // status.
    std::optional<records::AutoPairingStatus> outcome() {
        auto state = fixture->manager().state.lock();
        return state->auto_pairing;
    }
    // Reads the file rather than the state in memory, so the checks cover what a restart would
    // find.
    records::Configuration saved() {
        return records::parse_registrations_config(read_file(fixture->connections() / "registrations.json")).value();
    }
    // Asks the running home for its id over HTTP, so it needs a launched backend. This request
    // uses another path than pairing and does not disturb pair_request_sent().
    std::string home_id() {
        auto identity = backend::backend_http_request(port, "GET", "/api/computers/identity", std::nullopt, std::nullopt);
        return identity.value().json.find("home_instance_id")->as_string();
    }
    // Judges by the backend's own log, which shows whether a request arrived even when the outcome
    // is an error.
    bool pair_request_sent() {
        return read_file(fixture->data_dir() / "backend.log").find("/api/computers/native-pair") != std::string::npos;
    }
    bool ticket_left() { return backend::pending_native_pair_backend(fixture->app->state<backend::Backend>()).has_value(); }
};

TEST_F(AutoPairingTest, AFreshLocalHomeIsPairedWithTheSystemStore) {
    fixture->use_memory_store();
    launch();
    run();
    ASSERT_TRUE(outcome().has_value());
    EXPECT_EQ(outcome()->state, "paired");
    EXPECT_EQ(outcome()->message, "已通过本机启动通道登记这台电脑；全部执行能力仍未就绪。");
    const auto config = saved();
    ASSERT_EQ(config.registrations.size(), 1u);
    const auto& r = config.registrations[0];
    EXPECT_EQ(r.name, "这台电脑");
    EXPECT_EQ(r.origin, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(r.home_instance_id, home_id());
    EXPECT_EQ(r.storage, records::CredentialStorage::keychain);
    EXPECT_TRUE(config.auto_pair_blocked.empty());
    EXPECT_EQ(fixture->memory_store->contents().size(), 1u);
    EXPECT_FALSE(ticket_left());

    // A second start with the same backend finds no ticket and records nothing new.
    {
        // The lock ends with this block, before outcome() takes it again. A run that wrote any
        // status would replace the marker.
        auto state = fixture->manager().state.lock();
        state->auto_pairing = records::AutoPairingStatus{"marker", "unchanged"};
    }
    run();
    EXPECT_EQ(outcome()->state, "marker");
}

// The desktop's keyring as the system store: where an unlocked one answers,
// the pairing completes and its connector starts from the keyring item; with
// no bus or a locked keyring, the outcome is the one without a system store.
TEST_F(AutoPairingTest, WithTheDesktopKeyring) {
    const std::string no_store =
        "系统秘密存储不可用，本机自动配对未启用；请打开本机设置，并在家中移除本次登记后手工配对。";
    struct Case {
        const char* what;
        std::optional<bool> keyring_unlocked;  // none: no session bus at all
        std::string state;
        std::string message;
    };
    const Case cases[] = {
        {"an unlocked keyring", true, "paired", "已通过本机启动通道登记这台电脑；全部执行能力仍未就绪。"},
        {"no session bus", std::nullopt, "secret_storage", no_store},
        {"a locked keyring", false, "secret_storage", no_store},
    };
    const CallerSpec computers{.label = "computers", .url = "app://localhost/computers.html"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stops the previous case's backend while its application still exists; then the keyring
        // goes, and emplace replaces the application last.
        TearDown();
        keyring.reset();
        fixture.emplace();
        // Lives until the end of the pass, so the bus address is back for the next case.
        std::optional<ScopedEnv> no_bus;
        if (c.keyring_unlocked) {
            keyring.emplace();
            // The locked case also starts from an unlocked keyring and locks it afterwards, so
            // both cases have a keyring that answers on the bus.
            keyring->start_keyring(true);
            if (!*c.keyring_unlocked) keyring->lock();
        } else {
            no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        }
        // Without this a session bus could still be found through the runtime directory, and the
        // case without a bus would not be one.
        ScopedEnv no_runtime_bus("XDG_RUNTIME_DIR", std::nullopt);
        // A second store with the same identifier, separate from the application's, so that the
        // checks below read the keyring itself.
        SecretServiceStore keyring_store(std::string(development_identifier), 2s);
        fixture->manager().secret_store = std::make_shared<SecretServiceStore>(std::string(development_identifier), 2s);
        // Scripts the connector's peer to report online once connected; the wait for the online
        // status further down depends on it.
        fixture->scenario({{"connect", {{"steps", {{{"send", {{"type", "status"}, {"home_instance_id", "{home_instance_id}"},
                                                              {"connector_id", "{connector_id}"}, {"state", "online"}}}}}}}}});
        launch();
        run();
        ASSERT_TRUE(outcome().has_value());
        EXPECT_EQ(outcome()->state, c.state);
        EXPECT_EQ(outcome()->message, c.message);
        EXPECT_TRUE(fs::is_empty(fixture->secrets())) << "no private file either way";
        const auto config = saved();
        // Without a usable store nothing is registered, but the home is blocked under its id so
        // that a later start does not try again. The remaining checks need a registration, so the
        // pass ends here.
        if (c.state != "paired") {
            EXPECT_TRUE(config.registrations.empty());
            EXPECT_EQ(config.auto_pair_blocked.at(home_id()), "secret_storage");
            continue;
        }
        ASSERT_EQ(config.registrations.size(), 1u);
        const auto& r = config.registrations[0];
        EXPECT_EQ(r.storage, records::CredentialStorage::keychain);
        // The item's name is derived from the registration, so finding the credential also shows
        // that the saved identity leads to it.
        const auto key = credential_key_name(credential_identity(r)).value();
        const auto credential = keyring_store.load(key);
        ASSERT_TRUE(credential.has_value()) << credential.error();

        // The computers list names the keychain, and the start-up's connector
        // is handed the keyring's credential.
        const auto listed = fixture->driver.call(computers, "computers_get", "{}", 60s);
        ASSERT_TRUE(listed.has_value());
        EXPECT_NE(listed->json.find(R"("secretStorage":"keychain")"), std::string::npos) << listed->json;
        start_connectors(*fixture->app);
        ASSERT_TRUE(fixture->wait_for_entry(r.home_instance_id, [](const ConnectorEntry& e) {
            return e.status == ConnectorStatus::online;
        }));
        const auto starts = fixture->child_events("start");
        ASSERT_FALSE(starts.empty());
        // The event carries the start request as a JSON string, so it is parsed a second time to
        // reach the token.
        EXPECT_EQ(nlohmann::json::parse(starts.back()["request"].get<std::string>())["token"], *credential);

        // Removing the computer deletes the keyring item.
        fixture->driver.answer_dialog(accept());
        // The registration is addressed by its home's id.
        const auto removed =
            fixture->driver.call(computers, "computer_remove", nlohmann::json{{"registrationId", r.home_instance_id}}.dump(), 60s);
        ASSERT_TRUE(removed.has_value());
        EXPECT_TRUE(removed->ok) << removed->json;
        EXPECT_EQ(keyring_store.load(key).error(), "无法读取电脑凭据");
    }
}

TEST_F(AutoPairingTest, OutcomesOfTheRefusals) {
    const std::string unknown_result =
        "本机自动登记的结果未知。请在家中检查并移除可能留下的登记，再在本机设置中手工配对。";
    struct Case {
        const char* what;
        // Name and value pairs; the loop below adds the common prefix to each name to form the
        // environment variable.
        std::vector<std::pair<std::string, std::string>> faults;
        bool memory_store;
        std::string state;
        std::string message;
        // The reason expected in the block record. None means the attempt was refused before it
        // wrote a block, as with the two identity cases.
        std::optional<std::string> block;
        // True even without a system store: that case still sends its request, and ends blocked as
        // secret_storage.
        bool request_sent;
    };
    // The unusable identities stop the attempt before pairing. From the pairing request on, a
    // failure leaves a block, because the home may already hold a registration: a 409 with JSON
    // gives owner_required, while the same status without JSON counts as an unknown result.
    const Case cases[] = {
        {"no system store", {}, false, "secret_storage",
         "系统秘密存储不可用，本机自动配对未启用；请打开本机设置，并在家中移除本次登记后手工配对。", "secret_storage", true},
        {"identity protocol 2",
         {{"IDENTITY_BODY", R"({"home_instance_id":"0123456789abcdef0123456789abcdef","protocol_min":1,"protocol_max":2,"features":["control-only"]})"}},
         true, "error", "本机家的身份或协议无法核对，请更新服务后重新启动，或手工配对。", std::nullopt, false},
        {"identity with a second feature",
         {{"IDENTITY_BODY", R"({"home_instance_id":"0123456789abcdef0123456789abcdef","protocol_min":1,"protocol_max":1,"features":["control-only","x"]})"}},
         true, "error", "本机家的身份或协议无法核对，请更新服务后重新启动，或手工配对。", std::nullopt, false},
        {"409", {{"PAIR_STATUS", "409"}}, true, "owner_required",
         "请先完成所有者认领或明确迁移旧家，再在本机设置中手工配对。本次自动登记已停用，不会在重启后自动补授权。",
         "unknown_registration", true},
        {"403", {{"PAIR_STATUS", "403"}}, true, "denied",
         "本机启动票据已失效，自动配对未启用。请在本机设置中手工配对；重启不会自动补授权。", "unknown_registration", true},
        {"409 without JSON", {{"PAIR_STATUS", "409"}, {"PAIR_BODY_RAW", "no"}}, true, "error", unknown_result,
         "unknown_registration", true},
        {"500", {{"PAIR_STATUS", "500"}}, true, "error", unknown_result, "unknown_registration", true},
        {"200 without the six keys", {{"PAIR_STATUS", "200"}}, true, "error",
         "本机服务或登记应答已变化，自动配对未启用。请在家中检查本次登记后手工配对。", "unknown_registration", true},
        {"200 with a bad token",
         {{"PAIR_BODY", R"({"home_instance_id":"0123456789abcdef0123456789abcdef","connector_id":"x","token":"t","paired_principal_id":"p","credential_epoch":"c","trust_epoch":"t"})"}},
         true, "error", "本机配对授权无法核对，未保存凭据。请在家中移除本次登记后手工配对。", "unknown_registration", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        fixture.reset();
        // The guards last for one pass, so a fault does not reach the next case. Pointers let the
        // vector grow without moving a guard.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.faults)
            env.push_back(std::make_unique<ScopedEnv>("QUILLMAR_STANDIN_FAULT_" + name, value));
        fixture.emplace();
        if (c.memory_store) fixture->use_memory_store();
        launch();
        run();
        ASSERT_TRUE(outcome().has_value());
        EXPECT_EQ(outcome()->state, c.state);
        EXPECT_EQ(outcome()->message, c.message);
        const auto config = saved();
        EXPECT_TRUE(config.registrations.empty());
        if (c.block) {
            // Exactly one entry: the final reason stands alone, with no second record beside it.
            ASSERT_EQ(config.auto_pair_blocked.size(), 1u);
            EXPECT_EQ(config.auto_pair_blocked.begin()->second, *c.block);
        } else {
            EXPECT_TRUE(config.auto_pair_blocked.empty());
        }
        EXPECT_EQ(pair_request_sent(), c.request_sent);
        EXPECT_FALSE(ticket_left()) << "every outcome uses the ticket up";
        EXPECT_TRUE(fixture->memory_store->contents().empty());
        EXPECT_TRUE(fs::is_empty(fixture->secrets()));
    }
}

TEST_F(AutoPairingTest, BlockedHomesAreLeftAloneOnTheNextLaunch) {
    fixture->use_memory_store();
    launch();
    // Taken while the first backend runs, to compare with the id after each relaunch.
    const std::string home = home_id();
    struct Case {
        std::string reason;
        std::string message;
    };
    const Case cases[] = {
        {"unknown_registration",
         "此前本机自动登记未能安全完成。请在家中检查并移除可能留下的登记，再在本机设置中手工配对。"},
        {"removed", "这台电脑已在本机移除此家的连接。需要重新连接时，请在本机设置中手工配对。"},
    };
    for (const auto& c : cases) {
        {
            // block_auto_pair works on the shared configuration, so the state lock is held for it
            // and released before the relaunch. In the second pass, removed takes the place of
            // unknown_registration for the same home.
            auto state = fixture->manager().state.lock();
            ASSERT_TRUE(block_auto_pair(fixture->connections(), *state->configuration, home, c.reason));
        }
        // The next launch of the same home.
        backend::backend_stop(fixture->app->state<backend::Backend>());
        // Starts the log afresh, so pair_request_sent() speaks for this launch alone.
        fs::remove(fixture->data_dir() / "backend.log");
        // Loads the registrations again, so the block has to come back from the saved file.
        launch();
        // If the relaunched home had a new id, the block would not apply to it and the checks
        // below would prove nothing.
        ASSERT_EQ(home_id(), home);
        run();
        EXPECT_EQ(outcome()->state, "disabled");
        EXPECT_EQ(outcome()->message, c.message);
        EXPECT_FALSE(pair_request_sent());
        EXPECT_FALSE(ticket_left());
        EXPECT_TRUE(saved().registrations.empty());
    }
}

TEST_F(AutoPairingTest, AnExpiredTicketIsRecordedWithItsRefusal) {
    fixture->use_memory_store();
    // The ticket is stored already expired; the refusal must come before any pairing request.
    launch(true);
    run();
    EXPECT_EQ(outcome()->state, "expired");
    EXPECT_EQ(outcome()->message, "本机自动配对票据已过期，请重新启动本机服务或手工配对");
    EXPECT_FALSE(pair_request_sent());
}

TEST_F(AutoPairingTest, AHomePairedByHandIsLeftAloneWithoutANewStatus) {
    fixture->use_memory_store();
    launch();
    auto r = registration_for(home_id());
    // Registers the home under its real id before the attempt. The attempt then uses the ticket up
    // but records no status, so the user sees no message about it.
    fixture->pair(r);
    run();
    EXPECT_FALSE(outcome().has_value());
    EXPECT_FALSE(pair_request_sent());
    EXPECT_FALSE(ticket_left());
}

TEST_F(AutoPairingTest, AnAddressThatIsNotTheRecordedLocalHomeIsRefusedBeforeAnyRequest) {
    fixture->use_memory_store();
    launch();
    records::LocalState local = places::load_local_state(fixture->config_dir(), fixture->data_dir());
    // Replaces the address launch() saved with one on port 1, so the record no longer matches the
    // running backend. The ticket is used up all the same.
    local.url = "http://127.0.0.1:1";
    ASSERT_TRUE(places::save_local_state(fixture->config_dir(), local));
    run();
    EXPECT_EQ(outcome()->state, "error");
    EXPECT_EQ(outcome()->message, "无法核对本机服务，自动配对未启用。请重新启动本机服务或手工配对。");
    EXPECT_FALSE(ticket_left());
    EXPECT_FALSE(pair_request_sent());
}

// The block record must be on disk before the pairing request leaves: a
// scripted home looks at the file when the request arrives.
TEST(AutoPairingOrder, TheBlockIsSavedBeforeTheRequestLeaves) {
    ConnectorApp fixture;
    fixture.use_memory_store();
    // Keeps the file as it was when the pairing request arrived; reading it after the attempt
    // could not show which came first.
    std::string file_at_request;
    const fs::path file = fixture.connections() / "registrations.json";
    qm::testing::PeerServer home([&](int fd, const std::string& request) {
        std::string body;
        // Gives a valid identity so that the attempt goes on; any other request is taken for the
        // pairing request.
        if (request.starts_with("GET /api/computers/identity")) {
            body = R"({"home_instance_id":")" + kHome + R"(","protocol_min":1,"protocol_max":1,"features":["control-only"]})";
        } else {
            file_at_request = read_file(file);
            body = R"({"error":"owner"})";
        }
        // The 409 ends the attempt right after the one pairing request.
        const std::string status = request.starts_with("GET") ? "200 OK" : "409 Conflict";
        qm::testing::send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body);
    });
    // The backend record needs a live child process, but the scripted server does the answering,
    // so a sleeping process stands in for it.
    platform::Command sleeper("/bin/sleep");
    sleeper.arg("30");
    auto child = platform::spawn(sleeper).value();
    const auto pid = static_cast<std::uint32_t>(child.id());
    auto& backend_state = fixture.app->state<backend::Backend>();
    // Ties the ticket to the sleeper's process id and the scripted server's port. The id was
    // copied before the child is moved away in the next step.
    auto record = backend::start_deadline("qlt_" + std::string(64, 'a'), pid, home.port(), fixture.app->clock());
    ASSERT_TRUE(backend::backend_store_child(backend_state, std::move(child), record));
    records::LocalState local;
    local.url = "http://127.0.0.1:" + std::to_string(home.port());
    ASSERT_TRUE(places::save_local_state(fixture.config_dir(), local));
    ASSERT_TRUE(load_registrations(fixture.manager(), fixture.connections()));
    {
        auto operation = fixture.manager().operation.lock();
        auto_pair_local(*fixture.app, fixture.connections());
    }
    // The block already reads unknown_registration before an answer exists, so an attempt cut off
    // at this point would still leave the home blocked.
    EXPECT_NE(file_at_request.find(R"("auto_pair_blocked":{")" + kHome + R"(":"unknown_registration"})"),
              std::string::npos)
        << file_at_request;
    // Identity first, then pairing, with no repeat. An ASSERT, because the next checks index the
    // second request.
    ASSERT_EQ(home.requests().size(), 2u);
    // The launch ticket travels in the Authorization header, the connector's id in the JSON body.
    EXPECT_NE(home.requests()[1].find("Authorization: Native qlt_" + std::string(64, 'a')), std::string::npos);
    EXPECT_NE(home.requests()[1].find(R"({"connector_id":")"), std::string::npos);
    // This test has no fixture class to tear down, so it ends the sleeper itself.
    backend::backend_stop(backend_state);
}

}  // namespace
}  // namespace qm::connector
