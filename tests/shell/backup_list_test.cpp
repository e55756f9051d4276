// Recognising backup archives by name and listing them newest first.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "places/temp_dir.h"
#include "shell/backup_list.h"
#include "hostile_backups.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

// Exercises the name check for backup archives, the two listings of a backups folder, their JSON
// form and the choice of what a prune deletes. list_backups gives what is offered to the user,
// while list_archive_named gives the wider list that backups_to_prune works from, including
// folders and dead links with an archive's name. The listing tests work on real files in a
// temporary folder, whose modification times are set by hand so that the order is known. The prune
// test needs no files, as it passes in lists made up in memory.
TEST(BackupArchiveName, PrefixAndSuffixByteForByte) {
    struct Case {
        const char* name;
        bool archive;
    };
    // The part between prefix and suffix may be anything, even empty, but the dash belongs to the
    // prefix: quillmar-.tar.gz passes and quillmar.tar.gz does not. Case counts at both ends.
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
    // The first element is the access time and the second the modification time; both get the same
    // value.
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    // A failed assertion leaves this helper only; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
}

struct BackupFolder : ::testing::Test {
    qm::testing::TempDir data;
    // Initialised from data, so it must stay declared after it.
    fs::path backups = data / "backups";
    void SetUp() override { fs::create_directories(backups); }
    fs::path file(const std::string& name, std::int64_t seconds, long nanoseconds = 0) {
        const fs::path path = backups / name;
        qm::testing::write_file(path, "archive");
        // Has to come after the write, which would otherwise set the time to now.
        set_mtime(path, seconds, nanoseconds);
        return path;
    }
};

TEST(BackupList, NoBackupsFolderGivesAnEmptyList) {
    qm::testing::TempDir data;
    // The temporary folder has no backups folder in it, and that counts as having no backups, not
    // as an error.
    EXPECT_TRUE(list_backups(data.path()).empty());
    EXPECT_EQ(backups_to_json(list_backups(data.path())).dump(), "[]");
}

TEST_F(BackupFolder, FilesNewestFirstWithTheirOwnTimesAndThePruneSeesEveryArchiveName) {
    // Nanoseconds are cut to whole milliseconds, not rounded: 250'999'999 becomes 250, so the
    // entry is expected at 1'700'000'000'250.
    file("quillmar-1700000000.tar.gz", 1'700'000'000, 250'999'999);
    file("quillmar-1700000100.tar.gz", 1'700'000'100);
    // This file and the next two are newer than every archive but fail the name check, so a looser
    // check would put them at the head of both lists.
    file("Quillmar-1700000200.tar.gz", 1'700'000'200);
    file("quillmar-1700000300.tar.gz.bak", 1'700'000'300);
    file("notes.txt", 1'700'000'400);
    fs::create_directory(backups / "quillmar-folder.tar.gz");
    set_mtime(backups / "quillmar-folder.tar.gz", 1'700'000'050);
    // A link counts by its own time, whether or not its target exists.
    fs::create_symlink(data / "gone", backups / "quillmar-link.tar.gz");
    set_mtime(backups / "quillmar-link.tar.gz", 1'600'000'000);
    // The target is relative to the backups folder and is a real archive, so the link is offered,
    // under its own path and with its own time of 1'650'000'000 instead of the target's
    // 1'700'000'100.
    fs::create_symlink("quillmar-1700000100.tar.gz", backups / "quillmar-latest.tar.gz");
    set_mtime(backups / "quillmar-latest.tar.gz", 1'650'000'000);

    const std::vector<BackupEntry> expected = {
        {1'700'000'100'000, (backups / "quillmar-1700000100.tar.gz").string()},
        {1'700'000'000'250, (backups / "quillmar-1700000000.tar.gz").string()},
        {1'650'000'000'000, (backups / "quillmar-latest.tar.gz").string()},
    };
    EXPECT_EQ(list_backups(data.path()), expected);
    // The same three entries plus the folder and the link without a target, each at the place its
    // time gives it.
    const std::vector<BackupEntry> archive_named = {
        {1'700'000'100'000, (backups / "quillmar-1700000100.tar.gz").string()},
        {1'700'000'050'000, (backups / "quillmar-folder.tar.gz").string()},
        {1'700'000'000'250, (backups / "quillmar-1700000000.tar.gz").string()},
        {1'650'000'000'000, (backups / "quillmar-latest.tar.gz").string()},
        {1'600'000'000'000, (backups / "quillmar-link.tar.gz").string()},
    };
    EXPECT_EQ(list_archive_named(data.path()), archive_named);
    EXPECT_EQ(backups_to_json({expected[0]}).dump(),
              R"([{"at":1700000100000,"path":")" + expected[0].path + R"("}])");
}

// Only archives are offered: what else bears an archive's name is left out,
// and so is a name the list could not show as it is. The prune still ranks
// every entry with an archive's name, as it did.
TEST(BackupList, OffersOnlyArchivesUnderNamesItCanShow) {
    qm::testing::TempDir data;
    const auto hostile = testing::lay_out_hostile_backups(data / "backups", data / "outside", "archive");
    std::vector<std::string> offered;
    for (const auto& b : list_backups(data.path())) offered.push_back(fs::path(b.path).filename());
    // The listing is ordered by time, so the names are sorted before they are compared with the
    // fixed list.
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, testing::real_archives);

    std::vector<std::string> ranked;
    for (const auto& b : list_archive_named(data.path())) ranked.push_back(fs::path(b.path).filename());
    for (const auto& row : hostile) {
        EXPECT_EQ(std::count(offered.begin(), offered.end(), row.name), 0) << row.what;
        // Exactly one means that the entry is neither dropped nor listed twice.
        EXPECT_EQ(std::count(ranked.begin(), ranked.end(), row.name), 1) << row.what;
    }
}

TEST_F(BackupFolder, EqualTimesKeepTheFolderListingOrder) {
    for (const char* name : {"quillmar-b.tar.gz", "quillmar-a.tar.gz", "quillmar-d.tar.gz", "quillmar-c.tar.gz"})
        file(name, 1'700'000'000);
    file("quillmar-new.tar.gz", 1'700'000'001);
    // The newer file must lead; the other four, equal in time, must follow in the order the folder
    // itself yields them. That order is up to the file system, so it is read here, after the last
    // file is made, and not written down.
    std::vector<std::string> listing = {(backups / "quillmar-new.tar.gz").string()};
    for (const auto& entry : fs::directory_iterator(backups))
        if (entry.path().filename() != "quillmar-new.tar.gz") listing.push_back(entry.path().string());

    std::vector<std::string> listed;
    for (const auto& b : list_backups(data.path())) listed.push_back(b.path);
    EXPECT_EQ(listed, listing);
}

TEST_F(BackupFolder, ArchivesDatedBefore1970AreLeftOut) {
    // One day before the epoch. Time 0 itself is still listed, so the limit lies just below it.
    file("quillmar-old.tar.gz", -86'400);
    file("quillmar-epoch.tar.gz", 0);
    const std::vector<BackupEntry> expected = {{0, (backups / "quillmar-epoch.tar.gz").string()}};
    EXPECT_EQ(list_backups(data.path()), expected);
}

// What a prune deletes, from a list as list_archive_named gives it. The archive
// just made is compared with the others by its name's seconds and, when it is
// listed, by its time.
TEST(BackupsToPrune, KeepTheArchiveJustMadeAndTheNewestDatedUpToIt) {
    const std::string folder = "/data/backups/";
    // The time is in milliseconds, as in the listings, while the number in a name is in seconds.
    const auto entry = [&](std::uint64_t at, const std::string& name) { return BackupEntry{at, folder + name}; };
    struct Case {
        const char* what;
        std::vector<BackupEntry> listed;
        // The order is compared too. Entries dated up to the new archive come before those dated
        // ahead, as the last row shows: 998 precedes 1001 although it is listed after it.
        std::vector<std::string> pruned;  // names, in the list's order
    };
    const std::string made = "quillmar-1000.tar.gz";
    // One entry stays besides the new archive. In the third row 1001 is ahead by name and 900 by
    // time (8'000 against 5'000), so 999 stays although it is the oldest by time. In the fourth,
    // both others are ahead, x by time and 2000 by name, and the newer, x, stays. In the last, the
    // new archive has no listed time to compare with, so 999 counts as earlier despite its
    // 9'000-range neighbours.
    const Case cases[] = {
        {"only the archive just made", {entry(5'000, made)}, {}},
        {"two others by time",
         {entry(5'000, made), entry(4'000, "quillmar-999.tar.gz"), entry(3'000, "quillmar-998.tar.gz")},
         {"quillmar-998.tar.gz"}},
        {"the archive just made listed after newer-looking entries",
         {entry(9'000, "quillmar-1001.tar.gz"), entry(8'000, "quillmar-900.tar.gz"), entry(5'000, made),
          entry(4'000, "quillmar-999.tar.gz")},
         {"quillmar-1001.tar.gz", "quillmar-900.tar.gz"}},
        {"only entries dated ahead besides it: the newest of them stays",
         {entry(9'000, "quillmar-x.tar.gz"), entry(5'000, made), entry(1'000, "quillmar-2000.tar.gz")},
         {"quillmar-2000.tar.gz"}},
        {"an equal time is not ahead",
         {entry(5'000, "quillmar-a.tar.gz"), entry(5'000, made), entry(4'000, "quillmar-b.tar.gz")},
         {"quillmar-b.tar.gz"}},
        {"the archive just made not listed: names alone",
         {entry(9'000, "quillmar-1001.tar.gz"), entry(8'000, "quillmar-999.tar.gz"),
          entry(7'000, "quillmar-998.tar.gz")},
         {"quillmar-998.tar.gz", "quillmar-1001.tar.gz"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pruned;
        // The folder already ends in a slash, so joining adds none and the path equals the string
        // that entry() builds for the same name.
        for (const BackupEntry& e : backups_to_prune(c.listed, fs::path(folder) / made))
            pruned.push_back(fs::path(e.path).filename());
        EXPECT_EQ(pruned, c.pruned) << c.what;
    }
}

}  // namespace
}  // namespace qm::shell
