// Secrets at rest: blobs open only under the key they were made with and only
// unchanged, and the key file is private, made once, and never trusted when
// others can read it.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/pipe_release.h"
#include "platform/scratch_dir.h"

namespace qm::platform {
namespace {

using testing::ScratchDir;

// Uses lstat so that a link would report its own mode and not its target's. The mask drops the
// file type and keeps the permission, set-id and sticky bits, so results compare directly with
// values such as 0600.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(DataProtection, RoundTripsAndMakesAPrivateKeyOnFirstUse) {
    ScratchDir dir;
    const auto key_file = dir / "keys" / "nested" / "user.key";
    DataProtection protection(key_file);
    // Constructing the object touches nothing on disk; the key and its folders appear with the
    // first protect.
    EXPECT_FALSE(std::filesystem::exists(key_file));

    // The binary sample gives its length, 9, because it starts with a zero byte and would
    // otherwise end there as a C string.
    const std::string texts[] = {"", "a", std::string("\0binary\xff\x01", 9), std::string(4096, 't'),
                                 "mDq3x_token-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"};
    for (const auto& text : texts) {
        auto blob = protection.protect(text);
        ASSERT_TRUE(blob.has_value()) << blob.error();
        // Shorter texts prove nothing here: the empty one is found in every string, and a single
        // letter can turn up in the blob by chance.
        if (text.size() >= 8) {
            EXPECT_EQ(blob->find(text), std::string::npos) << "the text shows in the blob";
        }
        auto back = protection.unprotect(*blob);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, text);
    }
    // The same text never gives the same blob twice.
    EXPECT_NE(*protection.protect("same"), *protection.protect("same"));

    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(key_file)));
    EXPECT_EQ(mode_of(key_file), 0600u);
    // Both folders made on the way to the key are private, not just the innermost one.
    EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir / "keys"), 0700u);
    EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
    // Nothing else is left in the key's folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_file.parent_path()), {}), 1);

    // The key is kept: a second object over the same file opens the blobs.
    auto blob = protection.protect("kept");
    EXPECT_EQ(*DataProtection(key_file).unprotect(*blob), "kept");
}

TEST(DataProtection, ABlobOpensOnlyUnderItsOwnKeyAndOnlyUnchanged) {
    ScratchDir dir;
    DataProtection mine(dir / "mine" / "user.key");
    DataProtection theirs(dir / "theirs" / "user.key");
    // Opening never makes a key, so this one must exist first. Without it the check below would
    // pass for lack of a key and not because the key is a different one.
    ASSERT_TRUE(theirs.protect("made their key").has_value());
    auto blob = mine.protect("the enrollment token");
    ASSERT_TRUE(blob.has_value());

    EXPECT_FALSE(theirs.unprotect(*blob).has_value()) << "opened under another key";

    struct Case {
        const char* name;
        std::string blob;
    };
    // Works on a copy, so the cases stay independent. XOR with 0x20 changes exactly one bit, so
    // the byte is certain to differ whatever it held.
    auto flip = [&](std::size_t at) {
        std::string changed = *blob;
        changed[at] ^= 0x20;
        return changed;
    };
    const Case cases[] = {
        {"mark", flip(0)},
        {"nonce", flip(10)},
        {"tag", flip(30)},
        {"sealed text", flip(blob->size() - 1)},
        {"cut by one byte", blob->substr(0, blob->size() - 1)},
        {"one byte added", *blob + "x"},
        {"only the header", blob->substr(0, 28)},
        {"empty", ""},
        {"plain text", "the enrollment token"},
    };
    for (const auto& c : cases) EXPECT_FALSE(mine.unprotect(c.blob).has_value()) << c.name;
    // The untouched blob still opens after all the refusals, so those came from the changes and
    // not from a lost key.
    EXPECT_EQ(*mine.unprotect(*blob), "the enrollment token");
}

TEST(DataProtection, KeysThatCannotBeTrustedAreRefused) {
    ScratchDir dir;
    const auto key_file = dir / "keys" / "user.key";
    DataProtection protection(key_file);

    // No key yet: opening makes none.
    EXPECT_FALSE(protection.unprotect(std::string(60, 'x')).has_value());
    EXPECT_FALSE(std::filesystem::exists(key_file));

    auto blob = protection.protect("secret");
    ASSERT_TRUE(blob.has_value());

    // The same object has already used this key, yet it must notice the new mode: the file is
    // checked at each use, and putting 0600 back makes the blob open again.
    ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
    EXPECT_FALSE(protection.unprotect(*blob).has_value()) << "a key others can read was used";
    EXPECT_FALSE(protection.protect("more").has_value());
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
    EXPECT_TRUE(protection.unprotect(*blob).has_value());

    // A link in the key's place is not followed.
    const auto moved = dir / "keys" / "elsewhere.key";
    // The moved file is still the right key with the right mode, so the link alone can account for
    // the refusals.
    std::filesystem::rename(key_file, moved);
    std::filesystem::create_symlink(moved, key_file);
    EXPECT_FALSE(protection.unprotect(*blob).has_value());
    EXPECT_FALSE(protection.protect("more").has_value());
    // Removes the link itself; the key it points to stays.
    std::filesystem::remove(key_file);

    // A key of the wrong size.
    testing::ScratchDir other;
    const auto short_key = other / "user.key";
    {
        // The file is made private so that its size is the one thing wrong with it: 31 bytes where
        // a key has 32. The inner scope closes the descriptor before the key is read.
        auto fd = create_private_file(short_key);
        ASSERT_TRUE(fd.has_value());
        ASSERT_TRUE(write_all(fd->get(), std::string(31, 'k')).has_value());
    }
    EXPECT_FALSE(DataProtection(short_key).protect("x").has_value());
}

// A pipe put in the key's place is no key: protecting and opening are both
// refused at once, as any other key that is no plain file is.
TEST(DataProtection, APipeInTheKeysPlaceIsRefusedWithoutWaitingOnIt) {
    ScratchDir dir;
    const auto key_file = dir / "keys" / "user.key";
    DataProtection protection(key_file);
    // Made while the key is still a plain file, so the later refusal to open it is due to the
    // pipe.
    const auto blob = protection.protect("secret");
    ASSERT_TRUE(blob.has_value()) << blob.error();
    std::filesystem::remove(key_file);
    // Opening a pipe for reading normally blocks until a writer appears, which is the wait this
    // test guards against. Mode 0600 rules out a refusal over permissions.
    ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);

    const std::string refusal = "the protection key is not a plain file";
    // The outer optional stays empty if the call never finished, which keeps that apart from a
    // call that returned an error.
    std::optional<std::expected<std::string, std::string>> opened, made;
    EXPECT_TRUE(qm::testing::returns_within(key_file, std::chrono::seconds(10),
                                            [&] { opened = protection.unprotect(*blob); }))
        << "opening a blob waited on the pipe";
    EXPECT_EQ(opened, std::optional(std::expected<std::string, std::string>(std::unexpected(refusal))));
    EXPECT_TRUE(qm::testing::returns_within(key_file, std::chrono::seconds(10), [&] { made = protection.protect("more"); }))
        << "protecting waited on the pipe";
    EXPECT_EQ(made, std::optional(std::expected<std::string, std::string>(std::unexpected(refusal))));
    EXPECT_TRUE(std::filesystem::is_fifo(key_file)) << "the pipe was replaced";
}

TEST(DataProtection, TwoFirstUsesAtOnceShareOneKey) {
    ScratchDir dir;
    const auto key_file = dir / "user.key";
    std::string blobs[8];
    std::vector<std::thread> threads;
    // Each thread builds its own object, so the key file is the only thing they share. Each also
    // writes only its own array element, so the results need no lock and are read after the joins.
    for (auto& blob : blobs)
        threads.emplace_back([&] {
            auto made = DataProtection(key_file).protect("shared");
            blob = made ? *made : "";
        });
    for (auto& thread : threads) thread.join();
    for (const auto& blob : blobs) {
        auto back = DataProtection(key_file).unprotect(blob);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, "shared");
    }
    // The single entry is the key: threads that lost the race to make it leave no spare file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DataProtection, TheDefaultKeyLivesBesideTheApplicationFolders) {
    // The lookup is passed in as a function, so the result does not depend on the real
    // environment. With both variables set, XDG_DATA_HOME wins over HOME.
    auto env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return "/data";
        if (name == "HOME") return "/home/u";
        return std::nullopt;
    };
    auto path = DataProtection::default_key_file(env);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, "/data/com.pelda.quillmar/data-protection/user.key");
    // Outside the folder the rollout credentials live in.
    auto credentials = app_local_data_dir(env);
    ASSERT_TRUE(credentials.has_value());
    // A search from the end limited to position 0 can match only at the start, so a result other
    // than 0 means the key's path does not begin with the credentials folder.
    EXPECT_NE(path->string().rfind(credentials->string(), 0), 0u);
}

}  // namespace
}  // namespace qm::platform
