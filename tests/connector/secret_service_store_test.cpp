// Credentials in the desktop's keyring, against a keyring daemon of the test's
// own: kept, read, replaced and deleted under our schema; and every way the
// keyring can be missing, locked or silent gives the store's refusal, within
// the time limit, without touching what the keyring holds.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "connector/credentials.h"
#include "connector/keyring_fixture.h"
#include "connector/secret_service_store.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace qm::connector::testing {
namespace {

using namespace std::chrono_literals;
using records::CredentialStorage;
using qm::testing::ScopedEnv;
namespace fs = std::filesystem;

const std::string kApp = "com.pelda.quillmar.dev";
const CredentialIdentity kFirst{std::string(32, 'a'), std::string(32, 'b')};
const CredentialIdentity kSecond{std::string(32, 'c'), std::string(32, 'd')};
const std::string kSecret = "qct_" + std::string(40, 's');
const std::string kOther = "qct_" + std::string(60, 'o');
// The limit of the test that waits for refusals, kept on a clock the test
// moves; the tests of what an answering keyring does keep the store's own
// limit on the real clock, which a real call over the bus stays within even
// on a busy machine.
constexpr auto kLimit = 1000ms;
// A call that ignored its limit would end only at the keyring's (or the
// bus's) own 25 seconds; one cancelled at its limit ends well before this.
constexpr auto kCallerGivesUp = 20s;

std::string key_of(const CredentialIdentity& identity) { return credential_key_name(identity).value(); }

class SecretServiceStoreTest : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    platform::testing::SocketDir sockets;
    fs::path secrets = dir / "secrets";
    SecretServiceStore store{kApp};

    void SetUp() override { fs::create_directory(secrets); }
};

TEST_F(SecretServiceStoreTest, KeepsReadsReplacesAndDeletesACredential) {
    PrivateKeyring keyring;
    keyring.start_keyring(true);
    const auto first = key_of(kFirst);

    // Nothing yet: read as a missing credential, and deleting succeeds.
    EXPECT_EQ(store.load(first).error(), "无法读取电脑凭据");
    EXPECT_TRUE(store.remove(first).has_value());

    ASSERT_TRUE(store_computer_credential(store, secrets, kFirst, CredentialStorage::keychain, kSecret).has_value());
    EXPECT_EQ(load_computer_credential(store, secrets, kFirst, CredentialStorage::keychain).value(), kSecret);
    EXPECT_TRUE(fs::is_empty(secrets)) << "a keychain credential is never a file";

    // Another key, and the same key under another application, are apart.
    EXPECT_EQ(store.load(key_of(kSecond)).error(), "无法读取电脑凭据");
    SecretServiceStore other_app("com.pelda.quillmar");
    EXPECT_EQ(other_app.load(first).error(), "无法读取电脑凭据");
    ASSERT_TRUE(store.store(key_of(kSecond), kOther).has_value());

    // Storing again replaces the one item.
    ASSERT_TRUE(store.store(first, kOther).has_value());
    EXPECT_EQ(store.load(first).value(), kOther);
    ASSERT_TRUE(store.remove(first).has_value());
    EXPECT_EQ(store.load(first).error(), "无法读取电脑凭据");
    EXPECT_EQ(store.load(key_of(kSecond)).value(), kOther);

    // The items outlive the daemon: a new login that unlocks finds them.
    keyring.start_keyring(true);
    EXPECT_EQ(store.load(key_of(kSecond)).value(), kOther);
    EXPECT_TRUE(delete_computer_credential(store, secrets, kSecond, CredentialStorage::keychain).has_value());
    EXPECT_EQ(store.load(key_of(kSecond)).error(), "无法读取电脑凭据");
}

TEST_F(SecretServiceStoreTest, ChecksOfTheCredentialStillComeFirst) {
    PrivateKeyring keyring;
    keyring.start_keyring(true);
    const CredentialIdentity upper{std::string(32, 'A'), std::string(32, 'b')};
    struct Case {
        const char* name;
        std::function<std::expected<void, std::string>()> call;
        std::string refusal;
    };
    const Case cases[] = {
        {"a short credential", [&] {
             return store_computer_credential(store, secrets, kFirst, CredentialStorage::keychain, std::string(20, 'x'));
         }, "电脑凭据无效"},
        {"a credential with a space", [&] {
             return store_computer_credential(store, secrets, kFirst, CredentialStorage::keychain,
                                              std::string(31, 'x') + " ");
         }, "电脑凭据无效"},
        {"an upper-case identifier, storing", [&] {
             return store_computer_credential(store, secrets, upper, CredentialStorage::keychain, kSecret);
         }, "电脑身份无效"},
        {"an upper-case identifier, deleting", [&] {
             return delete_computer_credential(store, secrets, upper, CredentialStorage::keychain);
         }, "电脑身份无效"},
    };
    for (const auto& c : cases) {
        const auto result = c.call();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.refusal) << c.name;
    }
    // A keyring item that is not a credential is refused on reading, not repaired.
    ASSERT_TRUE(store.store(key_of(kFirst), "short\nvalue").has_value());
    EXPECT_EQ(load_computer_credential(store, secrets, kFirst, CredentialStorage::keychain).error(), "电脑凭据无效");
    EXPECT_EQ(store.load(key_of(kFirst)).value(), "short\nvalue");
}

// A socket that takes connections and never says a word.
struct SilentSocket {
    platform::UniqueFd fd;
    explicit SilentSocket(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
};

std::shared_ptr<PrivateKeyring> keyring_holding_a_credential() {
    auto keyring = std::make_shared<PrivateKeyring>();
    keyring->start_keyring(true);
    EXPECT_TRUE(SecretServiceStore(kApp).store(key_of(kFirst), kSecret).has_value());
    return keyring;
}

TEST_F(SecretServiceStoreTest, WithoutAnAnsweringUnlockedKeyringEveryOperationIsRefusedInTime) {
    platform::FakeClock clock;
    SecretServiceStore store{kApp, kLimit, clock};
    const std::string refusal = "此系统的秘密存储尚未就绪";
    struct Case {
        const char* name;
        // Makes the situation; what it returns lives until the case ends.
        std::function<std::shared_ptr<void>()> arrange;
        // Nothing answers: only the limit ends the call.
        bool silent = false;
    };
    const Case cases[] = {
        {"no session bus", [] {
             return std::make_shared<std::pair<ScopedEnv, ScopedEnv>>(
                 std::piecewise_construct, std::forward_as_tuple("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
                 std::forward_as_tuple("XDG_RUNTIME_DIR", std::nullopt));
         }},
        {"an address that would start a bus", [] {
             return std::make_shared<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
         }},
        {"a bus socket that is not there", [this] {
             return std::make_shared<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                                "unix:path=" + (sockets / "no-bus").string());
         }},
        {"a socket that never answers", [this] {
             auto socket = std::make_shared<SilentSocket>(sockets / "silent");
             auto env = std::make_shared<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                                    "unix:path=" + (sockets / "silent").string());
             return std::make_shared<std::pair<std::shared_ptr<SilentSocket>, std::shared_ptr<ScopedEnv>>>(socket,
                                                                                                          env);
         },
         true},
        {"a session bus without a keyring", [] { return std::make_shared<PrivateKeyring>(); }},
        {"a keyring never unlocked", [] {
             auto keyring = std::make_shared<PrivateKeyring>();
             keyring->start_keyring(false);
             return keyring;
         }},
        {"a keyring locked again", [] {
             auto keyring = keyring_holding_a_credential();
             keyring->lock();
             return keyring;
         }},
        {"a keyring that stopped answering", [] {
             auto keyring = keyring_holding_a_credential();
             keyring->freeze();
             return keyring;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto situation = c.arrange();
        const std::string auto_pair_refusal =
            "系统秘密存储不可用，本机自动配对未启用；请打开本机设置，并在家中移除本次登记后手工配对。";
        records::Registration registration;
        registration.home_instance_id = kFirst.home_instance_id;
        registration.connector_id = kFirst.connector_id;
        const std::pair<std::function<std::expected<void, std::string>()>, std::string> operations[] = {
            {[&] { return store.store(key_of(kFirst), kOther); }, refusal},
            {[&]() -> std::expected<void, std::string> {
                 auto loaded = store.load(key_of(kFirst));
                 if (loaded) return {};
                 return std::unexpected(loaded.error());
             }, refusal},
            {[&] { return store.remove(key_of(kFirst)); }, refusal},
            {[&] { return store_auto_pair_credential(store, secrets, registration, kSecret); }, auto_pair_refusal},
        };
        for (const auto& [operation, expected] : operations) {
            auto call = std::async(std::launch::async, operation);
            // Where nothing answers, the store's clock is moved on by the
            // limit until the call answers, so that the limit passes whenever
            // the call began; elsewhere the refusal comes by itself.
            const auto gives_up = std::chrono::steady_clock::now() + kCallerGivesUp;
            int moves = 0;
            while (call.wait_for(10ms) != std::future_status::ready) {
                if (std::chrono::steady_clock::now() > gives_up) {
                    ADD_FAILURE() << "the call outlived its limit";
                    // Ending the silent peer is what lets the call return now.
                    situation.reset();
                    break;
                }
                if (!c.silent) continue;
                clock.advance(kLimit);
                ++moves;
            }
            if (c.silent) {
                EXPECT_GT(moves, 0) << "a call to a peer that never answers ended before its limit";
            }
            const auto result = call.get();
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), expected);
        }
        situation.reset();
    }
}

TEST_F(SecretServiceStoreTest, ALockedKeyringKeepsItsItemsForTheNextUnlock) {
    PrivateKeyring keyring;
    keyring.start_keyring(true);
    ASSERT_TRUE(store.store(key_of(kFirst), kSecret).has_value());
    keyring.lock();
    EXPECT_EQ(store.remove(key_of(kFirst)).error(), "此系统的秘密存储尚未就绪");
    EXPECT_EQ(store.store(key_of(kFirst), kOther).error(), "此系统的秘密存储尚未就绪");
    keyring.start_keyring(true);
    EXPECT_EQ(store.load(key_of(kFirst)).value(), kSecret);
}

}  // namespace
}  // namespace qm::connector::testing
