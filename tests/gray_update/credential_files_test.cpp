// The gray credential files: what counts as a file, reading under the user's
// key, the size bound, the atomic write and the machine lock.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gray_update/machine/credential_files.h"
#include "places/temp_dir.h"

namespace qm::gray_update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string token(40, 't');
const std::string error_text(credential_error_text);

using Read = std::expected<std::optional<std::string>, std::string>;
// Wraps a text as a successful read, so that a whole result can be compared at once.
Read holds(std::string text) { return std::optional<std::string>(std::move(text)); }
// A read has three outcomes: a token, no file at all, or an error. Keeping the last two apart
// matters, because a damaged credential must not look like a device that has none.
const Read nothing = std::optional<std::string>();
const Read refused_read = std::unexpected(std::string(credential_error_text));

// The folder for the credentials is only named here, not created, so each test starts without it
// and the first write has to make it.
struct CredentialFiles : ::testing::Test {
    TempDir temp;
    platform::DataProtection protection{temp / "key" / "user.key"};
    fs::path folder = temp / "local" / "desktop-rollout";
    fs::path file = folder / "enrollment";

    // Lists the names ending in .tmp, which is how a write that did not clean up after itself
    // shows. A missing folder gives an empty list, since iterating over it would throw.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(CredentialFiles, WithoutTheFolderNothingIsThereUntilAWriteMakesItPrivate) {
    EXPECT_EQ(credential_file_exists(file), false);
    EXPECT_EQ(read_credential_file(file, protection), nothing);

    ASSERT_TRUE(write_credential_file(file, token, protection));
    // The mask keeps the nine permission bits. The folder must come out as 0700 and the file as
    // 0600, so no other user can list the one or read the other.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(credential_file_exists(file), true);
    EXPECT_EQ(read_credential_file(file, protection), holds(token));
    // The token is not stored in the clear.
    EXPECT_EQ(testing::read_file(file).find(token), std::string::npos);
    // A finished write has renamed or removed its temporary file.
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(CredentialFiles, LinksFoldersAndOddFilesAreFailuresNotCredentials) {
    // This real credential gives the link case a target that would read back if links were
    // followed, so a refusal there can only come from the link itself.
    ASSERT_TRUE(write_credential_file(folder / "real", token, protection));
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a link to a credential", [&](const fs::path& p) { fs::create_symlink(folder / "real", p); }},
        {"a dangling link", [&](const fs::path& p) { fs::create_symlink(folder / "gone", p); }},
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    // All three operations must refuse each kind of entry. The dangling link matters most for the
    // existence check: a check that followed links would answer that there is no file, and the
    // device would look as if it had no credential.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the entry of the previous case; for a link that is the link alone, so the real
        // credential stays for the cases that follow.
        fs::remove_all(file);
        c.make(file);
        EXPECT_EQ(credential_file_exists(file), std::unexpected(error_text));
        EXPECT_EQ(read_credential_file(file, protection), refused_read);
        EXPECT_EQ(write_credential_file(file, token, protection), std::unexpected(error_text));
    }
    // The folder itself as a link to a folder.
    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directories(elsewhere);
    // The whole parent goes, since the folder's own name must be free before a link can take its
    // place.
    fs::remove_all(temp / "local");
    fs::create_directories(temp / "local");
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_EQ(credential_file_exists(file), std::unexpected(error_text));
    EXPECT_EQ(read_credential_file(file, protection), refused_read);
}

// The rules for a token are tested at their edges: 32 and 256 characters read back, 31 and 257 do
// not, and letters, digits, hyphen and underscore are the characters accepted here.
TEST_F(CredentialFiles, OnlyTokenTextSealedUnderThisUsersKeyReadsBack) {
    const platform::DataProtection other_user{temp / "other" / "user.key"};
    struct Case {
        const char* what;
        std::string text;
        const platform::DataProtection* sealed_with;
        bool reads;
    };
    const Case cases[] = {
        {"32 characters", std::string(32, 'a'), &protection, true},
        {"256 characters", std::string(256, 'Z'), &protection, true},
        {"a seed's 64 hex digits", std::string(64, 'f'), &protection, true},
        {"letters, digits, - and _", "abcXYZ019-_abcXYZ019-_abcXYZ019-_", &protection, true},
        {"31 characters", std::string(31, 'a'), &protection, false},
        {"257 characters", std::string(257, 'a'), &protection, false},
        {"a dot", std::string(40, 'a') + ".", &protection, false},
        {"a line feed added", token + "\n", &protection, false},
        {"not UTF-8", std::string(40, 'a') + "\xff", &protection, false},
        {"sealed under another user's key", token, &other_user, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The write must succeed even for text that breaks the rules, because it is the read that
        // judges the text. With 31 characters the file is stored and sealed properly, and only the
        // read below refuses it.
        ASSERT_TRUE(write_credential_file(file, c.text, *c.sealed_with));
        const auto read = read_credential_file(file, protection);
        if (c.reads) {
            EXPECT_EQ(read, holds(c.text));
        } else {
            EXPECT_EQ(read, refused_read);
        }
    }
}

TEST_F(CredentialFiles, AChangedOrOversizedFileFailsWithoutBeingTakenForNone) {
    ASSERT_TRUE(write_credential_file(file, token, protection));
    std::string blob = testing::read_file(file);
    // Flips one bit of the last byte and keeps the length, so the refusal comes from the sealed
    // content and not from the size.
    blob.back() ^= 1;
    testing::write_file(file, blob);
    EXPECT_EQ(read_credential_file(file, protection), refused_read);

    // The sizes are the bound itself, one byte more and 1 MiB. The first is refused as well, since
    // a run of x is not a sealed token. The file still exists in each case, because the existence
    // check does not judge content.
    for (std::size_t size : {max_credential_bytes, max_credential_bytes + 1, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        testing::write_file(file, std::string(size, 'x'));
        EXPECT_EQ(read_credential_file(file, protection), refused_read);
        EXPECT_EQ(credential_file_exists(file), true);
    }
}

TEST_F(CredentialFiles, AWriteReplacesInOneStepAndAFailedOneLeavesTheOldFileAlone) {
    ASSERT_TRUE(write_credential_file(file, token, protection));
    // A temporary file left by an interrupted write is not read and does not disturb the next one.
    testing::write_file(folder / ".0123456789abcdef0123456789abcdef.tmp", "left over");
    const std::string next(50, 'n');
    ASSERT_TRUE(write_credential_file(file, next, protection));
    EXPECT_EQ(read_credential_file(file, protection), holds(next));
    // The old leftover is the only temporary file, so the second write removed or renamed its own
    // and left the stranger alone.
    EXPECT_EQ(temporaries(), std::vector<std::string>{".0123456789abcdef0123456789abcdef.tmp"});
    fs::remove(folder / ".0123456789abcdef0123456789abcdef.tmp");

    // A folder that takes no new file: the old content stays and nothing is left behind.
    if (::geteuid() != 0) {
        // Without the write permission no temporary file can be created, which makes the write
        // fail before it touches the old credential.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(write_credential_file(file, token, protection), std::unexpected(error_text));
        // The permissions come back before the checks, and the temporary folder can then be
        // removed at the end.
        fs::permissions(folder, fs::perms::owner_all);
        EXPECT_EQ(read_credential_file(file, protection), holds(next));
        EXPECT_TRUE(temporaries().empty());
    }
    // A target the rename cannot replace.
    const fs::path blocked = folder / "blocked";
    // A folder that is not empty cannot be replaced by renaming a file onto it. The failed write
    // must leave the content of the folder and clean up its own temporary file.
    fs::create_directories(blocked / "inside");
    EXPECT_EQ(write_credential_file(blocked, token, protection), std::unexpected(error_text));
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_TRUE(temporaries().empty());
}

// Deleting a file that is not there is an error and not a quiet success, both before the first
// write and after a first deletion.
TEST_F(CredentialFiles, DeletingNeedsAFile) {
    EXPECT_EQ(delete_credential_file(file), std::unexpected(error_text));
    ASSERT_TRUE(write_credential_file(file, token, protection));
    EXPECT_TRUE(delete_credential_file(file));
    EXPECT_EQ(credential_file_exists(file), false);
    EXPECT_EQ(delete_credential_file(file), std::unexpected(error_text));
}

TEST_F(CredentialFiles, TheMachineLockIsExclusiveWithinTheProcessToo) {
    const fs::path seed = folder / "machine-seed";
    {
        // The lock lives as long as the returned holder. A second attempt in the same process
        // fails at once with the credential text instead of waiting. The lock file sits beside the
        // seed, and taking the lock creates the folder if needed.
        auto first = lock_machine_credentials(seed);
        ASSERT_TRUE(first);
        EXPECT_TRUE(fs::is_regular_file(folder / "machine.lock"));
        EXPECT_EQ(lock_machine_credentials(seed).error(), error_text);
    }
    // Dropping the holder releases it; the file stays.
    EXPECT_TRUE(lock_machine_credentials(seed));
    // Only the hold is given up, not the file, so its existence says nothing about whether the
    // lock is taken.
    EXPECT_TRUE(fs::exists(folder / "machine.lock"));
}

}  // namespace
}  // namespace qm::gray_update
