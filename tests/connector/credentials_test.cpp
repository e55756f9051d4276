// The computer credential in its two stores: what counts as a credential,
// the private file's name, rights and refusals, and the unavailable system
// store.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connector/credentials.h"
#include "connector/secret_store.h"
#include "places/temp_dir.h"

namespace qm::connector {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;
using records::CredentialStorage;

// Drives the credential check and the functions that store, load and delete a credential, all on a
// temporary folder that is fresh for every test. The storage argument picks the route: a file
// under `secrets`, or the system store passed in, which is played here by one that refuses and one
// that keeps its entries in memory. Failures are compared by their exact text, because the text
// shows which check spoke first. Cases within one test share the folder, so they clear or
// overwrite what the case before them left.
const CredentialIdentity kIdentity{std::string(32, 'a'), std::string(32, 'b')};

class CredentialsTest : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay declared after `dir`: members are initialised in declaration order and this path
    // is built from it. The folder itself exists only once SetUp has run.
    fs::path secrets = dir / "secrets";
    UnavailableSecretStore unavailable;
    MemorySecretStore memory;

    void SetUp() override {
        fs::create_directory(secrets);
        // Set explicitly because create_directory leaves the rights to the umask, and writing a
        // private file is refused when others have rights on the folder.
        fs::permissions(secrets, fs::perms::owner_all);
    }
    // value() throws when the identity is refused, so this helper works only for a well-formed one
    // such as kIdentity.
    fs::path file() const { return private_credential_path(secrets, kIdentity).value(); }
};

TEST_F(CredentialsTest, WhatCountsAsACredential) {
    struct Case {
        std::string bytes;
        bool credential;
    };
    // The bounds are 32 and 512 bytes, both included, and the bytes run from '!' to '~'. Bad bytes
    // are added so that the length stays in range: 31 letters and a space make 32, 31 letters and
    // a two-byte character make 33, so only the byte itself can cause the refusal.
    const Case cases[] = {
        {std::string(31, 'x'), false},
        {std::string(32, 'x'), true},
        {std::string(512, '~'), true},
        {std::string(513, 'x'), false},
        {std::string(31, 'x') + " ", false},
        {std::string(32, 'x') + "\n", false},
        {std::string(32, 'x') + "\x7f", false},
        {std::string(32, '!'), true},
        {std::string(31, 'x') + "\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_credential(c.bytes), c.credential) << c.bytes.size();
        // The identity is the same for all cases, so the accepted ones after the first also show
        // that storing replaces a file already there.
        const auto stored = store_computer_credential(memory, secrets, kIdentity, CredentialStorage::private_file, c.bytes);
        EXPECT_EQ(stored.has_value(), c.credential) << c.bytes.size();
        if (!c.credential) {
            EXPECT_EQ(stored.error(), "电脑凭据无效");
        }
    }
}

TEST_F(CredentialsTest, PrivateFileIsNamedForTheDevelopmentBuildAndKeptPrivate) {
    EXPECT_EQ(file(), secrets / ("com.pelda.quillmar.dev:" + std::string(32, 'a') + ":" + std::string(32, 'b') + ".secret"));
    const std::string token(40, 'T');
    // Passing the unavailable store shows that the file route does not depend on the system store.
    ASSERT_TRUE(store_computer_credential(unavailable, secrets, kIdentity, CredentialStorage::private_file, token));
    EXPECT_EQ(read_file(file()), token);
    struct stat info {};
    // lstat does not follow links, so the mode read is that of the entry itself.
    ASSERT_EQ(::lstat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(load_computer_credential(unavailable, secrets, kIdentity, CredentialStorage::private_file).value(), token);

    ASSERT_TRUE(delete_computer_credential(unavailable, secrets, kIdentity, CredentialStorage::private_file));
    EXPECT_FALSE(fs::exists(file()));
    // Already gone: still a success.
    EXPECT_TRUE(delete_computer_credential(unavailable, secrets, kIdentity, CredentialStorage::private_file));
}

TEST_F(CredentialsTest, ReadingRefusesWhatIsNotAPlainSmallCredentialFile) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string refusal;
    };
    // Two texts tell the stages apart: one for an entry refused as a file, one for contents that
    // are no credential. 513 bytes fail as a file, 31 bytes as contents, and the 41 bytes ending
    // in a line feed show that nothing is trimmed on reading.
    const Case cases[] = {
        {"missing", [] {}, "无法读取电脑凭据"},
        {"ends with a line feed", [&] { write_file(file(), std::string(40, 'x') + "\n"); }, "电脑凭据无效"},
        {"31 bytes", [&] { write_file(file(), std::string(31, 'x')); }, "电脑凭据无效"},
        {"513 bytes", [&] { write_file(file(), std::string(513, 'x')); }, "电脑凭据文件无效"},
        {"a link to a good one",
         [&] {
             // The target holds 40 valid bytes, so the link alone is the reason for the refusal.
             write_file(dir / "elsewhere", std::string(40, 'x'));
             fs::create_symlink(dir / "elsewhere", file());
         },
         "电脑凭据文件无效"},
        {"a folder", [&] { fs::create_directory(file()); }, "电脑凭据文件无效"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "电脑凭据文件无效"},
    };
    for (const auto& c : cases) {
        // remove_all takes a file, folder, pipe or nothing at all, and removes a link without its
        // target; hence the second call for the target.
        fs::remove_all(file());
        fs::remove_all(dir / "elsewhere");
        c.prepare();
        // For the pipe, returning at all is part of the check: no writer is attached, so an
        // ordinary blocking open for reading would hang here.
        const auto loaded = load_computer_credential(unavailable, secrets, kIdentity, CredentialStorage::private_file);
        ASSERT_FALSE(loaded.has_value()) << c.what;
        EXPECT_EQ(loaded.error(), c.refusal) << c.what;
    }
}

TEST_F(CredentialsTest, KeyNamesAreCheckedBeforeAnyStoreIsTouched) {
    // Both identities have the right length and differ from a good one by a single capital letter,
    // one in each half.
    const CredentialIdentity upper{std::string(31, 'a') + "A", std::string(32, 'b')};
    const CredentialIdentity upper_connector{std::string(32, 'a'), "B" + std::string(31, 'b')};
    for (const auto& identity : {upper, upper_connector}) {
        for (const auto storage : {CredentialStorage::private_file, CredentialStorage::keychain}) {
            EXPECT_EQ(load_computer_credential(memory, secrets, identity, storage).error(), "电脑身份无效");
            EXPECT_EQ(store_computer_credential(memory, secrets, identity, storage, std::string(40, 'x')).error(),
                      "电脑身份无效");
            EXPECT_EQ(delete_computer_credential(memory, secrets, identity, storage).error(), "电脑身份无效");
        }
    }
    EXPECT_TRUE(fs::is_empty(secrets));
    EXPECT_TRUE(memory.contents().empty());
}

TEST_F(CredentialsTest, TheSystemStoreIsUnavailableHereAndTheCredentialCheckComesFirst) {
    const std::string unready = "此系统的秘密存储尚未就绪";
    // 20 bytes are below the minimum of 32, so the credential is refused before the store is
    // asked; the 40 bytes below get as far as the store.
    EXPECT_EQ(store_computer_credential(unavailable, secrets, kIdentity, CredentialStorage::keychain, std::string(20, 'x'))
                  .error(),
              "电脑凭据无效");
    EXPECT_EQ(store_computer_credential(unavailable, secrets, kIdentity, CredentialStorage::keychain, std::string(40, 'x'))
                  .error(),
              unready);
    EXPECT_EQ(load_computer_credential(unavailable, secrets, kIdentity, CredentialStorage::keychain).error(), unready);
    EXPECT_EQ(delete_computer_credential(unavailable, secrets, kIdentity, CredentialStorage::keychain).error(), unready);
    EXPECT_EQ(store_auto_pair_credential(unavailable, secrets,
                                         [] {
                                             // Just the two ids are filled in, the same two that
                                             // make up kIdentity; the other fields keep their
                                             // defaults.
                                             records::Registration r;
                                             r.home_instance_id = kIdentity.home_instance_id;
                                             r.connector_id = kIdentity.connector_id;
                                             return r;
                                         }(),
                                         std::string(40, 'x'))
                  .error(),
              "系统秘密存储不可用，本机自动配对未启用；请打开本机设置，并在家中移除本次登记后手工配对。");
    EXPECT_TRUE(fs::is_empty(secrets)) << "the system store never falls back to a file";

    // The test double keeps it in memory, under "<home>:<connector>".
    ASSERT_TRUE(store_computer_credential(memory, secrets, kIdentity, CredentialStorage::keychain, std::string(40, 'x')));
    EXPECT_EQ(memory.contents().count(std::string(32, 'a') + ":" + std::string(32, 'b')), 1u);
}

TEST_F(CredentialsTest, WritingNeedsAPrivateSecretsFolder) {
    // This gives mode 0701: one execute bit for others is enough to have the folder refused.
    fs::permissions(secrets, fs::perms::owner_all | fs::perms::others_exec);
    EXPECT_EQ(store_computer_credential(memory, secrets, kIdentity, CredentialStorage::private_file, std::string(40, 'x'))
                  .error(),
              "本机私有目录无效");
    // remove deletes a folder only when it is empty, which holds because the refused write left
    // nothing in it. A missing folder gets its own text and is not created on the way.
    fs::remove(secrets);
    EXPECT_EQ(store_computer_credential(memory, secrets, kIdentity, CredentialStorage::private_file, std::string(40, 'x'))
                  .error(),
              "此系统还没有可验证的私有文件存储");
}

}  // namespace
}  // namespace qm::connector
