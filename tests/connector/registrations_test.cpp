// registrations.json: what a load accepts and refuses, the private rights of
// what it writes, and the changes made on the loaded configuration.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/connector_manager.h"
#include "connector/credentials.h"
#include "connector/identifiers.h"
#include "connector/private_store.h"
#include "connector/registrations.h"
#include "connector_fixture.h"
#include "places/temp_dir.h"
#include "records/connector_records.h"

namespace qm::connector {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;
using testing::hex32;
using testing::mode_of;
using records::Configuration;
using records::Registration;

// A well-formed id, 32 lower-case hex digits, so that a refusal is not owed to it.
const std::string kInstall = "00112233445566778899aabbccddeeff";

// Pads with zeros to 32 digits: 3 gives 31 zeros and a 3, 100 ends in 64. Different numbers give
// different homes. The buffer has one more byte for the closing NUL.
std::string hex32_of(int n) {
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%032x", n);
    return buffer;
}

Registration registration(std::string home) { return testing::registration_for(std::move(home)); }

class RegistrationsTest : public ::testing::Test {
protected:
    TempDir dir;
    // Built from `dir`, which therefore has to be declared first.
    fs::path connections = dir / "computer-connections";
    std::shared_ptr<ConnectorManager> manager = std::make_shared<ConnectorManager>();

    void SetUp() override {
        fs::create_directory(connections);
        // Set explicitly, because the umask may leave a new folder readable by others, and a load
        // refuses such a folder.
        fs::permissions(connections, fs::perms::owner_all);
    }

    fs::path file() const { return connections / "registrations.json"; }

    std::expected<void, std::string> load() { return load_registrations(*manager, connections); }

    // Returns a copy, so the lock is released before the caller looks at it. Throws when nothing
    // has been loaded.
    Configuration loaded() {
        auto state = manager->state.lock();
        return state->configuration.value();
    }

    // The writer is used for bad content as well: tests depend on it writing configurations that a
    // load refuses, such as one with seventeen registrations.
    static std::string with_registrations(const std::vector<Registration>& registrations,
                                          std::map<std::string, std::string> blocked = {}) {
        return records::write_registrations_config({kInstall, registrations, std::move(blocked)});
    }
};

TEST_F(RegistrationsTest, MissingFileIsCreatedPrivatelyWithAFreshInstallation) {
    // Takes away the folder SetUp made, so the load has to create folder and file alike.
    fs::remove(connections);
    ASSERT_TRUE(load().has_value());
    const auto config = loaded();
    EXPECT_TRUE(is_hex32(config.installation_id));
    EXPECT_TRUE(config.registrations.empty());
    // Compares the bytes, which fixes the order of the keys and the absence of white space.
    EXPECT_EQ(read_file(file()), "{\"installation_id\":\"" + config.installation_id +
                                     "\",\"registrations\":[],\"auto_pair_blocked\":{}}");
    EXPECT_EQ(mode_of(connections), 0700u);
    EXPECT_EQ(mode_of(connections / "secrets"), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(connections), fs::directory_iterator()), 2);
}

TEST_F(RegistrationsTest, LoadRulesAndTheirTexts) {
    const std::string corrupt = "电脑配置损坏，未启动连接";
    const std::string identity = "电脑配置身份无效，未启动连接";
    const std::string too_long = "电脑配置过长，未启动连接";
    // Fills up with spaces to an exact size. `size` must not be below the length of the empty
    // configuration, or the unsigned subtraction wraps around.
    auto padded = [](std::size_t size) {
        std::string text = with_registrations({});
        text.append(size - text.size(), ' ');  // white space after the object is allowed
        return text;
    };
    std::vector<Registration> sixteen, seventeen;
    // Numbers 0 to 15 go to the first list and 16 to the second, which then gets the first sixteen
    // put in front. All homes differ, so the count alone decides the case.
    for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back(registration(hex32_of(i)));
    seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
    auto named = [](std::string name) {
        auto r = registration(hex32('a'));
        r.name = std::move(name);
        return r;
    };
    auto with_origin = [](std::string origin) {
        auto r = registration(hex32('a'));
        r.origin = std::move(origin);
        return r;
    };
    // Each of these characters takes three bytes in UTF-8, so name64 is 192 bytes long and still
    // accepted: the limit counts characters, not bytes. One more letter breaks it.
    std::string name64, name65;
    for (int i = 0; i < 64; ++i) name64 += "名";
    name65 = name64 + "x";

    struct Case {
        const char* what;
        std::string content;
        std::optional<std::string> refusal;
    };
    // The texts fall into three groups: content of the wrong shape is corrupt, a file above 65536
    // bytes is too long, and a well-shaped configuration that breaks a rule on ids, counts,
    // origins, names or block reasons has an invalid identity. A missing auto_pair_blocked is
    // allowed, an unknown key is not.
    const Case cases[] = {
        {"empty file", "", corrupt},
        {"not JSON", "{", corrupt},
        {"exactly 65536 bytes", padded(65536), std::nullopt},
        {"65537 bytes", padded(65537), too_long},
        {"an unknown key", R"({"installation_id":")" + kInstall + R"(","registrations":[],"extra":1})", corrupt},
        {"no auto_pair_blocked", R"({"installation_id":")" + kInstall + R"(","registrations":[]})", std::nullopt},
        {"upper-case installation id",
         R"({"installation_id":")" + std::string("00112233445566778899AABBCCDDEEFF") + R"(","registrations":[]})",
         identity},
        {"16 registrations", with_registrations(sixteen), std::nullopt},
        {"17 registrations", with_registrations(seventeen), identity},
        {"two for one home", with_registrations({registration(hex32('a')), registration(hex32('a'))}), identity},
        {"blocked as denied", with_registrations({}, {{hex32('b'), "denied"}}), identity},
        {"blocked key not an id", with_registrations({}, {{"b", "removed"}}), identity},
        {"blocked as removed", with_registrations({}, {{hex32('b'), "removed"}}), std::nullopt},
        {"origin not normalised", with_registrations({with_origin("https://Home.example/")}), identity},
        {"origin http elsewhere", with_registrations({with_origin("http://home.example")}), identity},
        {"name of 64 characters", with_registrations({named(name64)}), std::nullopt},
        {"name of 65 characters", with_registrations({named(name65)}), identity},
        {"name of spaces", with_registrations({named("   ")}), identity},
        {"name with a tab", with_registrations({named("a\tb")}), identity},
        {"name with U+0085", with_registrations({named("a\u0085b")}), identity},
        {"principal upper case", [] {
             // Ids must be in lower case, and this holds for the principal as for the home.
             auto r = registration(hex32('a'));
             r.paired_principal_id = hex32('A');
             return with_registrations({r});
         }(), identity},
    };
    for (const auto& c : cases) {
        // A manager that has loaded once does not read the file again, so a reused one would
        // answer for an earlier case.
        manager = std::make_shared<ConnectorManager>();
        write_file(file(), c.content);
        const auto result = load();
        if (c.refusal) {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), *c.refusal) << c.what;
            EXPECT_EQ(read_file(file()), c.content) << c.what << ": a refused file is left as it is";
        } else {
            // gtest evaluates the streamed part when the check fails, so `error()` is not called
            // on a successful result.
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
        }
    }
}

TEST_F(RegistrationsTest, FolderAndFileMustBeOursAndReal) {
    struct Case {
        const char* what;
        // Returns nothing, as ASSERT macros demand. A failing one leaves this function alone, and
        // the loop goes on to the load.
        std::function<void()> prepare;
        std::string refusal;
    };
    const fs::path elsewhere = dir / "elsewhere";
    const Case cases[] = {
        {"folder open to others", [&] { fs::permissions(connections, fs::perms::owner_all | fs::perms::group_read); },
         "本机私有目录无效"},
        {"folder is a link",
         [&] {
             // The folder is still empty here, so a plain remove is enough. The link's target gets
             // private rights, which leaves the link itself as the one thing wrong.
             fs::remove(connections);
             fs::create_directory(elsewhere);
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, connections);
         },
         "本机私有目录无效"},
        {"file is a link",
         [&] {
             // The target is a configuration that would load, so the refusal is owed to the link.
             write_file(dir / "real.json", with_registrations({}));
             fs::create_symlink(dir / "real.json", file());
         },
         "无法读取本机电脑配置"},
        {"file is a pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "无法读取本机电脑配置"},
        {"file is a folder", [&] { fs::create_directory(file()); }, "无法读取本机电脑配置"},
    };
    for (const auto& c : cases) {
        // Removes whatever the last case left, and for a link the link itself, not its target. A
        // good private folder is then put back, so that a case breaks one thing.
        fs::remove_all(connections);
        fs::remove_all(elsewhere);
        fs::remove_all(dir / "real.json");
        fs::create_directory(connections);
        fs::permissions(connections, fs::perms::owner_all);
        c.prepare();
        manager = std::make_shared<ConnectorManager>();
        // With the pipe this must also return: an ordinary open for reading would wait for a
        // writer that never comes.
        const auto result = load();
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.refusal) << c.what;
    }
}

TEST_F(RegistrationsTest, LoadedOnceAndChangedOnlyThroughSavedCopies) {
    write_file(file(), with_registrations({registration(hex32('a'))}, {{hex32('b'), "unknown_registration"}}));
    ASSERT_TRUE(load().has_value());
    // If the second load read the file, this content would make it fail.
    write_file(file(), "garbage");
    ASSERT_TRUE(load().has_value()) << "a loaded configuration is not read again";

    // The lock is kept to the end of the test, since `config` refers into the guarded state and
    // the calls below change it in place.
    auto state = manager->state.lock();
    Configuration& config = *state->configuration;
    // Adding for a blocked home drops the block in the same save.
    ASSERT_TRUE(add_registration(connections, config, registration(hex32('b'))).has_value());
    // The save wrote the whole loaded configuration over the garbage, so file and memory agree
    // again.
    auto saved = records::parse_registrations_config(read_file(file())).value();
    EXPECT_EQ(saved, config);
    EXPECT_TRUE(saved.auto_pair_blocked.empty());
    EXPECT_EQ(mode_of(file()), 0600u);

    // A home that is already registered gets the same text as a full list.
    auto again = add_registration(connections, config, registration(hex32('a')));
    EXPECT_EQ(again.error(), "此家已有登记，或本机登记数量已达上限");

    // Returns the changed record. The file is read as well, because the change must be on disk and
    // not just in memory.
    auto disabled = disable_registration(connections, config, hex32('a'));
    ASSERT_TRUE(disabled.has_value());
    EXPECT_FALSE(disabled->enabled);
    EXPECT_FALSE(records::parse_registrations_config(read_file(file()))->registrations[0].enabled);
    EXPECT_EQ(disable_registration(connections, config, hex32('9')).error(), "没有这项本机配对");

    // The reason must be a known one, and the home must be a full 32-digit id: first "denied"
    // fails the one rule, then "9" the other.
    EXPECT_EQ(block_auto_pair(connections, config, hex32('9'), "denied").error(), "本机自动配对停用记录不可用");
    EXPECT_EQ(block_auto_pair(connections, config, "9", "removed").error(), "本机自动配对停用记录不可用");
    ASSERT_TRUE(block_auto_pair(connections, config, hex32('9'), "secret_storage").has_value());
    EXPECT_EQ(records::parse_registrations_config(read_file(file()))->auto_pair_blocked.at(hex32('9')),
              "secret_storage");

    // A save that cannot happen leaves both the file and the loaded configuration.
    const Configuration before = config;
    const std::string on_disk = read_file(file());
    // Without the right to write in the folder, no new file can be made there, so the save fails
    // while reading still works.
    fs::permissions(connections, fs::perms::owner_read | fs::perms::owner_exec);
    // Root is not bound by these rights and its save would succeed, so the checks are left out for
    // it.
    if (::geteuid() != 0) {
        EXPECT_EQ(add_registration(connections, config, registration(hex32('d'))).error(), "无法保存本机电脑配置");
        EXPECT_EQ(config, before);
        EXPECT_EQ(read_file(file()), on_disk);
    }
    // Given back so that the temporary folder can be emptied and removed.
    fs::permissions(connections, fs::perms::owner_all);
}

TEST_F(RegistrationsTest, AddingIsCappedAtSixteenAndBlocksAtTwoHundredFiftySix) {
    std::vector<Registration> sixteen;
    std::map<std::string, std::string> blocked;
    for (int i = 0; i < 16; ++i) sixteen.push_back(registration(hex32_of(i)));
    // Numbers 100 to 355 make 256 blocks, and none of them names a registered home.
    for (int i = 100; i < 356; ++i) blocked[hex32_of(i)] = "removed";
    write_file(file(), with_registrations(sixteen, blocked));
    ASSERT_TRUE(load().has_value());
    auto state = manager->state.lock();
    auto& config = *state->configuration;
    // This home is new, so it is the count of sixteen that refuses it and not a duplicate.
    EXPECT_EQ(add_registration(connections, config, registration(hex32('e'))).error(),
              "此家已有登记，或本机登记数量已达上限");
    EXPECT_EQ(block_auto_pair(connections, config, hex32('e'), "removed").error(), "本机自动配对停用记录不可用");
    // Replacing an existing record is not adding one.
    EXPECT_TRUE(block_auto_pair(connections, config, hex32_of(100), "secret_storage").has_value());
    std::map<std::string, ConnectorEntry> running;
    MemorySecretStore store;
    // Removal has to record a block for its home. Home 3 has none yet and the table is full, so
    // the removal is refused.
    EXPECT_EQ(remove_registration(connections, config, hex32_of(3), store, running).error(),
              "本机停用记录已满，请先手工整理电脑配置");
}

TEST_F(RegistrationsTest, RemovalThatCannotDeleteTheCredentialLeavesItDisabledAndBlocked) {
    auto r = registration(hex32('a'));
    write_file(file(), with_registrations({r}));
    ASSERT_TRUE(load().has_value());
    // Does nothing where the load has already made the folder.
    fs::create_directory(connections / "secrets");
    fs::permissions(connections / "secrets", fs::perms::owner_all);
    MemorySecretStore store;
    const auto path = private_credential_path(connections / "secrets", credential_identity(r)).value();
    // A folder where the credential file should be cannot be unlinked.
    fs::create_directory(path);
    // Keeps the folder from being empty, so that removing it as an empty directory would fail too.
    write_file(path / "inside", "x");

    auto state = manager->state.lock();
    std::map<std::string, ConnectorEntry> running;
    // Stands for a running connector without a real child. The status and the start number are
    // there to be seen changing.
    running[r.home_instance_id] =
        ConnectorEntry{.child = nullptr, .status = ConnectorStatus::online, .start_number = 5};
    // Disabling and blocking are saved before the credential is deleted. When the deletion fails,
    // the connection is therefore already off, and the record stays so that the removal can be
    // tried again.
    auto removed = remove_registration(connections, *state->configuration, r.home_instance_id, store, running);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "电脑连接已停用，但凭据尚未删除，请重试移除");
    const auto saved = records::parse_registrations_config(read_file(file())).value();
    ASSERT_EQ(saved.registrations.size(), 1u);
    EXPECT_FALSE(saved.registrations[0].enabled);
    EXPECT_EQ(saved.auto_pair_blocked.at(r.home_instance_id), "removed");
    // The running entry is revoked although the removal failed, and its start number goes from 5
    // to 0.
    EXPECT_EQ(running.at(r.home_instance_id).status, ConnectorStatus::revoked);
    EXPECT_EQ(running.at(r.home_instance_id).start_number, 0u);

    // Clears the obstacle without putting a credential in its place: the retry must succeed with
    // nothing left to delete.
    fs::remove_all(path);
    ASSERT_TRUE(remove_registration(connections, *state->configuration, r.home_instance_id, store, running));
    const auto after = records::parse_registrations_config(read_file(file())).value();
    EXPECT_TRUE(after.registrations.empty());
    // The block outlives the registration.
    EXPECT_EQ(after.auto_pair_blocked.at(r.home_instance_id), "removed");
}

}  // namespace
}  // namespace qm::connector
