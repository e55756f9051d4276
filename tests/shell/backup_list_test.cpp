// Recognising backup archives by name and listing them newest first.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "places/temp_dir.h"
#include "shell/backup_list.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

TEST(BackupArchiveName, PrefixAndSuffixByteForByte) {
    struct Case {
        const char* name;
        bool archive;
    };
    const Case cases[] = {
        {"quillmar-1700000000.tar.gz", true},
        {"quillmar-.tar.gz", true},
        {"quillmar-before move (2).tar.gz", true},
        {"Quillmar-1700000000.tar.gz", false},
        {"quillmar-1700000000.TAR.GZ", false},
        {"quillmar-1700000000.tar.gz.part", false},
        {"quillmar-1700000000.tgz", false},
        {"quillmar.tar.gz", false},
        {"quillmar-", false},
        {".tar.gz", false},
        {"", false},
        {" quillmar-1.tar.gz", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_backup_archive_name(c.name), c.archive) << '"' << c.name << '"';
}

// Sets the entry's own modification time (a link itself, not its target).
void set_mtime(const fs::path& entry, std::int64_t seconds, long nanoseconds = 0) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
}

struct BackupFolder : ::testing::Test {
    qm::testing::TempDir data;
    fs::path backups = data / "backups";
    void SetUp() override { fs::create_directories(backups); }
    fs::path file(const std::string& name, std::int64_t seconds, long nanoseconds = 0) {
        const fs::path path = backups / name;
        qm::testing::write_file(path, "archive");
        set_mtime(path, seconds, nanoseconds);
        return path;
    }
};

TEST(BackupList, NoBackupsFolderGivesAnEmptyList) {
    qm::testing::TempDir data;
    EXPECT_TRUE(list_backups(data.path()).empty());
    EXPECT_EQ(backups_to_json(list_backups(data.path())).dump(), "[]");
}

TEST_F(BackupFolder, ArchivesNewestFirstWithTheirOwnTimes) {
    file("quillmar-1700000000.tar.gz", 1'700'000'000, 250'999'999);
    file("quillmar-1700000100.tar.gz", 1'700'000'100);
    file("Quillmar-1700000200.tar.gz", 1'700'000'200);
    file("quillmar-1700000300.tar.gz.bak", 1'700'000'300);
    file("notes.txt", 1'700'000'400);
    fs::create_directory(backups / "quillmar-folder.tar.gz");
    set_mtime(backups / "quillmar-folder.tar.gz", 1'700'000'050);
    // A link is listed by its own time, whether or not its target exists.
    fs::create_symlink(data / "gone", backups / "quillmar-link.tar.gz");
    set_mtime(backups / "quillmar-link.tar.gz", 1'600'000'000);

    const std::vector<BackupEntry> expected = {
        {1'700'000'100'000, (backups / "quillmar-1700000100.tar.gz").string()},
        {1'700'000'050'000, (backups / "quillmar-folder.tar.gz").string()},
        {1'700'000'000'250, (backups / "quillmar-1700000000.tar.gz").string()},
        {1'600'000'000'000, (backups / "quillmar-link.tar.gz").string()},
    };
    EXPECT_EQ(list_backups(data.path()), expected);
    EXPECT_EQ(backups_to_json({expected[0]}).dump(),
              R"([{"at":1700000100000,"path":")" + expected[0].path + R"("}])");
}

TEST_F(BackupFolder, EqualTimesKeepTheFolderListingOrder) {
    for (const char* name : {"quillmar-b.tar.gz", "quillmar-a.tar.gz", "quillmar-d.tar.gz", "quillmar-c.tar.gz"})
        file(name, 1'700'000'000);
    file("quillmar-new.tar.gz", 1'700'000'001);
    std::vector<std::string> listing = {(backups / "quillmar-new.tar.gz").string()};
    for (const auto& entry : fs::directory_iterator(backups))
        if (entry.path().filename() != "quillmar-new.tar.gz") listing.push_back(entry.path().string());

    std::vector<std::string> listed;
    for (const auto& b : list_backups(data.path())) listed.push_back(b.path);
    EXPECT_EQ(listed, listing);
}

TEST_F(BackupFolder, ArchivesDatedBefore1970AreLeftOut) {
    file("quillmar-old.tar.gz", -86'400);
    file("quillmar-epoch.tar.gz", 0);
    const std::vector<BackupEntry> expected = {{0, (backups / "quillmar-epoch.tar.gz").string()}};
    EXPECT_EQ(list_backups(data.path()), expected);
}

}  // namespace
}  // namespace qm::shell
