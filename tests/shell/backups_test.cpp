// Backups with the system's tar and the checks in front of a restore. The
// archive holds the owner key, so how it is created, copied and pruned
// matters as much as what is in it.

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "backend/earlier_run.h"
#include "backend/test_support.h"
#include "bring_up/bring_up.h"
#include "places/state_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/pipe_release.h"
#include "platform/unique_fd.h"
#include "records/place_records.h"
#include "hostile_backups.h"
#include "shell/backups.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

using records::LocalState;
using namespace std::chrono_literals;

// The refusal of a restore the data folder's disk has too little room for:
// the least it needs and what is free, in bytes.
std::string no_room(std::uint64_t need, std::uint64_t free) {
    return "数据文件夹所在的磁盘空间不够恢复这份备份：至少需要 " + std::to_string(need) + " 字节可用，现在只有 " +
           std::to_string(free) + " 字节";
}

// A size in whole pages of 4 KiB.
std::uint64_t in_pages(std::uint64_t size) { return (size + 4095) / 4096 * 4096; }

constexpr std::uint64_t room_margin = std::uint64_t{1} << 20;

constexpr std::int64_t t0 = 1'700'000'000'000;
const std::string tar_standin = std::string(QM_SOURCE_DIR) + "/stand-ins/tar";

std::string run_capture(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, got);
    return out;
}

mode_t mode_of(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
}

void backups_set_mtime(const fs::path& file, std::int64_t seconds) {
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(std::time(nullptr) - seconds);
    fs::last_write_time(file, when);
}

// An entry of a backups folder laid out by a test.
enum class BackupKind { file, folder, link, fifo };
struct FolderEntry {
    std::string name;
    BackupKind kind;
    std::int64_t mtime;  // seconds, on the real clock the file system uses
};

// A folder nothing can be made in, as a drive without links is for a
// restore: mode 0555, and, for a test run as root (whom modes do not stop),
// the file system's immutable flag too. Put back as it was at the end.
class UnwritableFolder {
public:
    explicit UnwritableFolder(fs::path folder) : folder_(std::move(folder)) {
        EXPECT_EQ(::chmod(folder_.c_str(), 0555), 0);
        immutable_.emplace(folder_);
    }
    ~UnwritableFolder() {
        immutable_.reset();
        EXPECT_EQ(::chmod(folder_.c_str(), 0700), 0);
    }
    // Whether nothing can be made there for this test's user.
    bool unwritable() const { return immutable_->set() || ::geteuid() != 0; }

private:
    fs::path folder_;
    std::optional<qm::testing::ImmutableFlag> immutable_;
};

struct Backups : ::testing::Test {
    std::shared_ptr<platform::FakeClock> app_clock =
        std::make_shared<platform::FakeClock>(platform::FakeClock::SleepMode::advance, t0);
    platform::FakeClock& clock = *app_clock;
    ShellApp shell{app_clock};

    void SetUp() override {
        shell.start();
        qm::testing::write_file(shell.data_dir() / "home" / "chat.db", "messages");
    }
    fs::path backups() const { return shell.data_dir() / "backups"; }
    fs::path archive_at(std::int64_t ms) const {
        return backups() / ("quillmar-" + std::to_string(ms / 1000) + ".tar.gz");
    }
    Reply backup() { return shell.call("welcome", "local_server_backup"); }
    std::vector<std::string> archive_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(backups(), ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    void save(const LocalState& state) { ASSERT_TRUE(places::save_local_state(shell.state_dir(), state)); }
    // A fresh backups folder holding `entries`; links point to `link_target`.
    void lay_out_backups(const std::vector<FolderEntry>& entries, const fs::path& link_target) {
        fs::remove_all(backups());
        fs::create_directories(backups());
        for (const FolderEntry& e : entries) {
            const fs::path path = backups() / e.name;
            if (e.kind == BackupKind::file) qm::testing::write_file(path, "old");
            if (e.kind == BackupKind::folder) fs::create_directories(path / "inside");
            if (e.kind == BackupKind::link) fs::create_symlink(link_target, path);
            if (e.kind == BackupKind::fifo) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            }
            const timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
        }
    }
};

TEST_F(Backups, TheArchiveHoldsTheHomeTheOwnerKeyAndTheModelSettingsAndOnlyItsOwnerMayReadIt) {
    qm::testing::write_file(shell.data_dir() / "owner-key", std::string(64, 'a'));
    qm::testing::write_file(shell.data_dir() / "model.env", "{}\n");
    qm::testing::write_file(shell.data_dir() / "backend.log", "not in the backup");
    const fs::path archive = archive_at(t0);
    EXPECT_EQ(backup(), answered(framework::json_string(archive.string())));
    EXPECT_EQ(mode_of(archive), 0600u);
    EXPECT_EQ(run_capture("tar -tzf '" + archive.string() + "'"), "home/\nhome/chat.db\nowner-key\nmodel.env\n");
}

TEST_F(Backups, WithoutOwnerKeyAndModelSettingsOnlyTheHomeIsArchived) {
    fs::create_directories(shell.data_dir() / "model.env");  // a folder is not the settings file
    EXPECT_TRUE(backup().ok);
    EXPECT_EQ(run_capture("tar -tzf '" + archive_at(t0).string() + "'"), "home/\nhome/chat.db\n");
}

TEST_F(Backups, ATarThatFailsOrIsMissingLeavesNoArchive) {
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"failing tar", tar_standin},
        {"no tar", (shell.root / "empty").string()},
    };
    fs::create_directories(shell.root / "empty");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qm::testing::ScopedEnv path("PATH", c.path);
        EXPECT_EQ(backup(), refused("备份没有完成"));
        EXPECT_TRUE(archive_names().empty()) << ::testing::PrintToString(archive_names());
    }
    fs::remove_all(shell.data_dir() / "home");
    EXPECT_EQ(backup(), refused("备份没有完成"));
    EXPECT_TRUE(archive_names().empty());
}

TEST_F(Backups, ASecondBackupInTheSameSecondLeavesTheFirstIntact) {
    ASSERT_TRUE(backup().ok);
    const std::string first = qm::testing::read_file(archive_at(t0));
    EXPECT_EQ(backup(), refused("无法创建私有备份文件，或同名备份已存在"));
    EXPECT_EQ(qm::testing::read_file(archive_at(t0)), first);
}

// tar runs as long as it takes, and the main thread is not the one that
// waits for it: while the backup's tar has not finished, posted work runs and
// other commands answer; then the backup answers with its archive.
TEST_F(Backups, TheMainThreadGoesOnWhileTarRuns) {
    const fs::path go = shell.root / "tar-may-finish";
    qm::testing::ScopedEnv path("PATH", tar_standin + ":" + std::getenv("PATH"));
    qm::testing::ScopedEnv slow("QM_TAR_STANDIN_WAIT_FOR", go.string());
    auto pending = shell.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_backup");
    // Posted after the call: it runs once the call has been taken up.
    std::optional<bool> backup_still_running;
    ASSERT_TRUE(shell.app->run_on_main_thread([&] { backup_still_running = !pending.answered(); }));
    ASSERT_TRUE(shell.driver.pump_until([&] { return backup_still_running.has_value(); }, 15s));
    EXPECT_TRUE(*backup_still_running) << "posted work waited until the backup had ended";
    EXPECT_TRUE(shell.call("welcome", "app_info").ok);
    const Reply status = shell.call("welcome", "local_server_status");
    ASSERT_TRUE(status.ok) << status.json;
    EXPECT_EQ(nlohmann::json::parse(status.json)["phase"], "off");
    EXPECT_FALSE(pending.answered()) << "the backup did not wait for its tar";

    qm::testing::write_file(go, "");
    ASSERT_TRUE(shell.driver.pump_until([&] { return pending.answered(); }, 20s)) << "the backup never answered";
    EXPECT_EQ(*pending.reply(), answered(framework::json_string(archive_at(t0).string())));
    EXPECT_NE(run_capture("tar -tzf '" + archive_at(t0).string() + "'").find("home/chat.db"), std::string::npos);
}

TEST_F(Backups, AnArchiveNameTakenByALinkIsNeverFollowed) {
    const fs::path elsewhere = shell.root / "elsewhere";
    qm::testing::write_file(elsewhere, "untouched");
    fs::create_directories(backups());
    fs::create_symlink(elsewhere, archive_at(t0));
    EXPECT_EQ(backup(), refused("无法创建私有备份文件，或同名备份已存在"));
    EXPECT_EQ(qm::testing::read_file(elsewhere), "untouched");
}

TEST_F(Backups, PruningKeepsTheTwoNewestAndDeletesTheRestByPath) {
    fs::create_directories(backups());
    const std::int64_t now = t0 / 1000;
    for (int age : {3, 2, 1}) {
        const fs::path old = backups() / ("quillmar-" + std::to_string(now - age * 1000) + ".tar.gz");
        qm::testing::write_file(old, "old");
        backups_set_mtime(old, now - age * 1000);
    }
    const fs::path folder = backups() / "quillmar-folder.tar.gz";
    fs::create_directories(folder / "inside");
    backups_set_mtime(folder, now - 5000);
    const fs::path link = backups() / "quillmar-link.tar.gz";
    fs::create_symlink(shell.data_dir() / "home", link);  // goes as a link; the folder it names stays
    const timespec link_time[2] = {{now - 4000, 0}, {now - 4000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), link_time, AT_SYMLINK_NOFOLLOW), 0);
    qm::testing::write_file(backups() / "notes.txt", "not an archive");

    const fs::path copies = shell.root / "usb";
    fs::create_directories(copies);
    qm::testing::write_file(copies / "quillmar-1.tar.gz", "an old copy");
    LocalState state;
    state.copy_to = copies.string();
    save(state);

    ASSERT_TRUE(backup().ok);
    // The folder cannot be deleted by its path and stays.
    EXPECT_EQ(archive_names(), (std::vector<std::string>{
                                   "notes.txt", "quillmar-" + std::to_string(now - 1000) + ".tar.gz",
                                   "quillmar-" + std::to_string(now) + ".tar.gz", "quillmar-folder.tar.gz"}));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_TRUE(fs::exists(shell.data_dir() / "home" / "chat.db"));
    EXPECT_EQ(qm::testing::read_file(copies / "quillmar-1.tar.gz"), "an old copy");
}

// Archives whose times say little: dated ahead of the clock (the clock was
// set back, or they were copied in with their times), folders and links
// with an archive's name. The new archive always stays and is one of the two
// kept; entries dated after it, by name or by time, rank below the rest.
TEST_F(Backups, PruningNeverRemovesTheNewArchiveAndRanksEntriesDatedAheadLast) {
    struct Case {
        const char* what;
        std::vector<FolderEntry> entries;
        std::vector<std::string> left;  // besides the new archive
    };
    const std::int64_t named = t0 / 1000;  // the new archive's seconds
    const std::int64_t real = std::time(nullptr);
    const auto name = [](std::int64_t seconds) { return "quillmar-" + std::to_string(seconds) + ".tar.gz"; };
    const Case cases[] = {
        {"two archives dated ahead of the clock",
         {{name(named + 86'400), BackupKind::file, real + 86'400}, {name(named + 172'800), BackupKind::file, real + 172'800}},
         {name(named + 172'800)}},
        {"older archives copied in with newer times",
         {{name(named - 3000), BackupKind::file, real + 100},
          {name(named - 2000), BackupKind::file, real + 50},
          {name(named - 1000), BackupKind::file, real - 5000}},
         {name(named - 1000)}},
        {"a folder and a link with archive names count; the link goes, the folder cannot",
         {{name(named + 5000), BackupKind::folder, real + 5000},
          {name(named + 6000), BackupKind::link, real + 6000},
          {name(named - 2000), BackupKind::file, real - 2000},
          {name(named - 1000), BackupKind::file, real - 1000}},
         {name(named - 1000), name(named + 5000)}},
        {"a folder or link dated up to now is one of the two kept",
         {{name(named - 3000), BackupKind::file, real - 3000},
          {"quillmar-folder.tar.gz", BackupKind::folder, real - 2000},
          {"quillmar-link.tar.gz", BackupKind::link, real - 1000}},
         {"quillmar-folder.tar.gz", "quillmar-link.tar.gz"}},
        {"a FIFO with an archive's name counts but is never deleted",
         {{name(named - 3000), BackupKind::file, real - 3000},
          {name(named - 2000), BackupKind::file, real - 2000},
          {"quillmar-fifo.tar.gz", BackupKind::fifo, real - 5000}},
         {name(named - 2000), "quillmar-fifo.tar.gz"}},
        {"names without seconds rank by time; times ahead rank last",
         {{"quillmar-manual.tar.gz", BackupKind::file, real + 1000},
          {"quillmar-.tar.gz", BackupKind::file, real + 2000},
          {"quillmar-copied.tar.gz", BackupKind::file, real - 8000},
          {name(named - 9000), BackupKind::file, real - 9000}},
         {"quillmar-copied.tar.gz"}},
        {"equal seconds rank by time",
         {{"quillmar-" + std::to_string(named - 10) + ".tar.gz", BackupKind::file, real - 20},
          {"quillmar-0" + std::to_string(named - 10) + ".tar.gz", BackupKind::file, real - 10}},
         {"quillmar-0" + std::to_string(named - 10) + ".tar.gz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out_backups(c.entries, shell.data_dir() / "home");
        EXPECT_EQ(backup(), answered(framework::json_string(archive_at(t0).string())));
        EXPECT_TRUE(fs::is_regular_file(archive_at(t0)));
        std::vector<std::string> left = c.left;
        left.push_back(archive_at(t0).filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(archive_names(), left);
    }
    EXPECT_TRUE(fs::exists(shell.data_dir() / "home" / "chat.db"));
}

// Two backups a second apart both stay, whatever else the folder holds that
// is dated ahead of the clock: by the seconds in its name or by a modification
// time from before the clock was corrected. A link among them goes as a link;
// what it points to, outside the backups folder, stays as it was.
TEST_F(Backups, TwoBackupsASecondApartKeepBothWhateverIsDatedAhead) {
    struct Case {
        const char* what;
        std::vector<FolderEntry> entries;
        std::vector<std::string> left;  // besides the two new archives
    };
    const std::int64_t named = t0 / 1000;
    const std::int64_t real = std::time(nullptr);
    const auto name = [](std::int64_t seconds) { return "quillmar-" + std::to_string(seconds) + ".tar.gz"; };
    const std::int64_t day = 86'400;
    const Case cases[] = {
        {"an archive named far ahead", {{"quillmar-9999999999.tar.gz", BackupKind::file, real - 60}}, {}},
        {"archives a day ahead by time, made before the clock was corrected",
         {{name(named - 3600), BackupKind::file, real + day}, {name(named - 7200), BackupKind::file, real + day - 60}},
         {}},
        {"archives a day ahead by name and time",
         {{name(named + day), BackupKind::file, real + day}, {name(named + 2 * day), BackupKind::file, real + 2 * day}},
         {}},
        {"an unnamed archive a day ahead", {{"quillmar-manual.tar.gz", BackupKind::file, real + day}}, {}},
        {"a link named like the newest archive, to a file outside",
         {{"quillmar-9999999999.tar.gz", BackupKind::link, real - 60}},
         {}},
        {"a link a day ahead, to a file outside", {{name(named - 60), BackupKind::link, real + day}}, {}},
        {"a folder named far ahead stays, as it cannot be deleted",
         {{"quillmar-9999999999.tar.gz", BackupKind::folder, real - 60}},
         {"quillmar-9999999999.tar.gz"}},
        {"all of them",
         {{"quillmar-9999999999.tar.gz", BackupKind::link, real + day},
          {name(named + day), BackupKind::file, real + day},
          {name(named - 3600), BackupKind::file, real + day},
          {name(named + 2 * day), BackupKind::folder, real + 2 * day}},
         {name(named + 2 * day)}},
    };
    const fs::path outside = shell.root / "outside.tar.gz";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.set_unix_ms(t0);
        qm::testing::write_file(outside, "not a backup of this home");
        lay_out_backups(c.entries, outside);
        EXPECT_EQ(backup(), answered(framework::json_string(archive_at(t0).string())));
        clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(backup(), answered(framework::json_string(archive_at(t0 + 1000).string())));

        std::vector<std::string> left = c.left;
        left.push_back(archive_at(t0).filename());
        left.push_back(archive_at(t0 + 1000).filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(archive_names(), left);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archive_at(t0))));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archive_at(t0 + 1000))));
        EXPECT_EQ(qm::testing::read_file(outside), "not a backup of this home");
    }
}

TEST_F(Backups, TheCopyIsPrivateAndReplacesALinkInsteadOfWritingThroughIt) {
    const fs::path copies = shell.root / "usb";
    const fs::path elsewhere = shell.root / "elsewhere";
    qm::testing::write_file(elsewhere, "untouched");
    fs::create_directories(copies);
    fs::create_symlink(elsewhere, copies / archive_at(t0).filename());
    LocalState state;
    state.copy_to = copies.string();
    save(state);

    ASSERT_TRUE(backup().ok);
    const fs::path copy = copies / archive_at(t0).filename();
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(qm::testing::read_file(copy), qm::testing::read_file(archive_at(t0)));
    EXPECT_EQ(qm::testing::read_file(elsewhere), "untouched");
    EXPECT_EQ(fs::directory_iterator(copies)->path(), copy);  // no temporary file left behind
}

// A copy is written under a name the cleanup knows (".partial-", this
// profile's mark, "-", the archive's name, a dot and 8 hex digits), and each
// backup first removes what this profile's copies cut short left there:
// regular files with its prefix only, never a link (nor what it leads to), a
// folder, another name, or a copy of another profile sharing the folder
// (which may be in progress).
TEST_F(Backups, TheCopyIsWrittenUnderAKnownTemporaryNameAndCutCopiesGoAtTheNextBackup) {
    const fs::path copies = shell.root / "usb";
    const fs::path elsewhere = shell.root / "elsewhere";
    fs::create_directories(copies);
    qm::testing::write_file(elsewhere, "untouched");
    const std::string own = backend::partial_copy_prefix(places::HomeLayout{shell.data_dir()});
    const std::string others = backend::partial_copy_prefix(places::HomeLayout{shell.root / "another-profile"});
    struct Leftover {
        std::string name;
        BackupKind kind;
        bool stays;
    };
    const Leftover leftovers[] = {
        {own + "1699999999.tar.gz.0123abcd", BackupKind::file, false},
        {own, BackupKind::file, false},
        {own + "link.tar.gz.0123abcd", BackupKind::link, true},
        {own + "folder", BackupKind::folder, true},
        {own + "fifo", BackupKind::fifo, true},
        {others + "1699999999.tar.gz.0123abcd", BackupKind::file, true},
        {".partial-quillmar-1699999999.tar.gz.0123abcd", BackupKind::file, true},
        {".partial-other", BackupKind::file, true},
        {"quillmar-1.tar.gz", BackupKind::file, true},
    };
    for (const Leftover& l : leftovers) {
        const fs::path path = copies / l.name;
        if (l.kind == BackupKind::file) qm::testing::write_file(path, "cut");
        if (l.kind == BackupKind::folder) qm::testing::write_file(path / "inside", "kept");
        if (l.kind == BackupKind::link) fs::create_symlink(elsewhere, path);
        if (l.kind == BackupKind::fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
    }
    LocalState state;
    state.copy_to = copies.string();
    save(state);

    // Every name made in the copy folder, as it was made.
    const platform::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), copies.c_str(), IN_CREATE), 0);
    ASSERT_TRUE(backup().ok);
    std::vector<std::string> made;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t got; (got = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0) made.emplace_back(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    const std::string archive = archive_at(t0).filename();
    ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(made);
    const std::string prefix = own + archive.substr(std::string_view("quillmar-").size()) + ".";
    EXPECT_TRUE(made[0].starts_with(prefix)) << made[0];
    const std::string hex = made[0].substr(std::min(prefix.size(), made[0].size()));
    EXPECT_EQ(hex.size(), 8u) << made[0];
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << made[0];

    EXPECT_EQ(qm::testing::read_file(copies / archive), qm::testing::read_file(archive_at(t0)));
    for (const Leftover& l : leftovers) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(platform::exists_no_follow(copies / l.name), l.stays);
    }
    EXPECT_EQ(qm::testing::read_file(elsewhere), "untouched");
    EXPECT_EQ(qm::testing::read_file(copies / (own + "folder") / "inside"), "kept");
}

// A copy that fails leaves the backup answered as made and says so in the
// status ("copy" in backups.problem), until a copy is made again or the copy
// folder changes; the program keeps it in memory only.
TEST_F(Backups, AFailedCopyShowsInTheStatusUntilTheNextCopyIsMade) {
    const fs::path copies = shell.root / "usb";
    const fs::path other = shell.root / "other-usb";
    fs::create_directories(other);
    LocalState state;
    state.copy_to = copies.string();
    save(state);
    const auto problem = [&] {
        return nlohmann::json::parse(shell.call("welcome", "local_server_status").json)["backups"]["problem"];
    };
    EXPECT_EQ(problem(), nullptr);

    // The drive taken out: the archive is made, its copy is not.
    const Reply made = backup();
    ASSERT_TRUE(made.ok) << made.json;
    EXPECT_TRUE(fs::exists(archive_at(t0)));
    EXPECT_EQ(shell.payloads("local-server://status").back()["backups"]["problem"], "copy");
    EXPECT_EQ(problem(), "copy");
    EXPECT_EQ(places::load_local_state(shell.state_dir(), shell.data_dir()).copy_to, copies.string());
    EXPECT_EQ(qm::testing::read_file(shell.state_dir() / "local-server.json").find("copy\""), std::string::npos);

    // Back again: the next backup's copy clears it.
    fs::create_directories(copies);
    clock.advance(1000ms);
    ASSERT_TRUE(backup().ok);
    EXPECT_TRUE(fs::exists(copies / archive_at(t0 + 1000).filename()));
    EXPECT_EQ(problem(), nullptr);

    // Failed again, then another folder chosen: that one has no failed copy.
    fs::remove_all(copies);
    clock.advance(1000ms);
    ASSERT_TRUE(backup().ok);
    EXPECT_EQ(problem(), "copy");
    EXPECT_EQ(shell.call("welcome", "local_server_backups_set",
                         nlohmann::json{{"nightly", false}, {"copyTo", other.string()}}.dump()),
              answered("null"));
    EXPECT_EQ(shell.payloads("local-server://status").back()["backups"]["problem"], nullptr);
    EXPECT_EQ(problem(), nullptr);
}

// The archive to copy that is no file by then (a pipe put in the place of
// the archive being written, so that the archive is made as that pipe): the
// copy fails at once, the backup stands answered, and the status says the
// copy is missing.
TEST_F(Backups, APipeAsTheArchiveToCopyFailsTheCopyWithoutWaitingOnIt) {
    const fs::path copies = shell.root / "usb";
    fs::create_directories(copies);
    LocalState state;
    state.copy_to = copies.string();
    save(state);
    const fs::path go = shell.root / "tar-may-finish";
    qm::testing::ScopedEnv path("PATH", tar_standin + ":" + std::getenv("PATH"));
    qm::testing::ScopedEnv slow("QM_TAR_STANDIN_WAIT_FOR", go.string());
    const fs::path partial =
        backups() / (std::string(places::HomeLayout::partial_backup_prefix) + archive_at(t0).filename().string());

    auto pending = shell.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_backup");
    ASSERT_TRUE(shell.driver.pump_until([&] { return platform::exists_no_follow(partial); }, 15s))
        << "the archive was never begun";
    fs::remove(partial);
    ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
    qm::testing::write_file(go, "");
    const bool in_time = shell.driver.pump_until([&] { return pending.answered(); }, 20s);
    if (!in_time) {
        qm::testing::release_pipe(archive_at(t0));
        ASSERT_TRUE(shell.driver.pump_until([&] { return pending.answered(); }, 20s)) << "the backup never answered";
    }
    EXPECT_TRUE(in_time) << "the copy waited on the pipe";
    EXPECT_EQ(*pending.reply(), answered(framework::json_string(archive_at(t0).string())));
    EXPECT_EQ(nlohmann::json::parse(shell.call("welcome", "local_server_status").json)["backups"]["problem"], "copy");
    EXPECT_TRUE(fs::is_empty(copies)) << "something was copied";
}

TEST_F(Backups, TheSettingsNeedAnExistingAbsoluteFolderAndAreAnnounced) {
    const fs::path copies = shell.root / "usb";
    fs::create_directories(copies);
    qm::testing::write_file(shell.root / "file", "x");
    for (const std::string& bad : {std::string("backups"), (shell.root / "missing").string(),
                                   (shell.root / "file").string(), std::string("")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(shell.call("welcome", "local_server_backups_set",
                             nlohmann::json{{"nightly", false}, {"copyTo", bad}}.dump()),
                  refused("要选一个已有的文件夹"));
    }
    // The system would read the folder's name only up to a NUL, so what was
    // checked would not be what is saved and copied to: no existing folder,
    // whatever comes before the NUL.
    for (const std::string& with_nul : {copies.string() + std::string("\0/x", 3), copies.string() + std::string(1, '\0'),
                                        std::string(1, '\0') + copies.string()}) {
        SCOPED_TRACE(nlohmann::json(with_nul).dump());
        EXPECT_EQ(shell.call("welcome", "local_server_backups_set",
                             nlohmann::json{{"nightly", false}, {"copyTo", with_nul}}.dump()),
                  refused("要选一个已有的文件夹"));
    }
    EXPECT_FALSE(fs::exists(shell.state_dir() / "local-server.json"));
    EXPECT_TRUE(shell.payloads("local-server://status").empty());

    EXPECT_EQ(shell.call("welcome", "local_server_backups_set",
                         nlohmann::json{{"nightly", false}, {"copyTo", copies.string()}}.dump()),
              answered("null"));
    auto saved = places::load_local_state(shell.state_dir(), shell.data_dir());
    EXPECT_FALSE(saved.nightly);
    EXPECT_EQ(saved.copy_to, copies.string());
    auto status = shell.payloads("local-server://status").back();
    EXPECT_EQ(status["backups"]["copyTo"], copies.string());
    EXPECT_EQ(status["phase"], "off");

    EXPECT_EQ(shell.call("welcome", "local_server_backups_set", R"({"nightly":true})"), answered("null"));
    saved = places::load_local_state(shell.state_dir(), shell.data_dir());
    EXPECT_TRUE(saved.nightly);
    EXPECT_EQ(saved.copy_to, std::nullopt);
    EXPECT_EQ(shell.payloads("local-server://status").back()["backups"]["copyTo"], nullptr);
}

// A home moved to a larger disk and linked back is archived as the folder it
// leads to, under the name "home", with the links inside it as they were and
// hard links kept together. A link that leads to no folder is refused and
// leaves no archive.
TEST_F(Backups, AHomeThatIsALinkIsArchivedAsTheFolderItLeadsTo) {
    const fs::path disk = shell.root / "disk";
    const fs::path moved = disk / "quillmar home";
    qm::testing::write_file(moved / "chat.db", "moved messages");
    qm::testing::write_file(moved / ".hidden", "settings");
    fs::create_directories(moved / "sub");
    fs::create_hard_link(moved / "chat.db", moved / "sub" / "hard");
    fs::create_symlink("../chat.db", moved / "sub" / "up");
    fs::create_symlink("./chat.db", moved / "latest");
    fs::create_symlink(moved, disk / "again");
    qm::testing::write_file(disk / "file", "not a folder");
    const std::string refusal = "家的文件夹是一个链接，但它没有指向一个文件夹，所以没有备份";
    struct Case {
        const char* what;
        fs::path target;
        bool owner_key;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {"a link to the folder, alone in the data folder", moved, false, std::nullopt},
        {"a link to the folder", moved, true, std::nullopt},
        {"a relative link", fs::relative(moved, shell.data_dir()), true, std::nullopt},
        {"a link to a link to the folder", disk / "again", true, std::nullopt},
        {"a link to nothing", disk / "gone", true, refusal},
        {"a link to a file", disk / "file", true, refusal},
    };
    const fs::path home = shell.data_dir() / "home";
    const fs::path out = shell.root / "unpacked";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.advance(std::chrono::seconds(1));
        fs::remove_all(home);
        fs::create_symlink(c.target, home);
        if (c.owner_key) qm::testing::write_file(shell.data_dir() / "owner-key", std::string(64, 'a'));
        const std::vector<std::string> before = archive_names();
        const Reply reply = backup();
        if (c.refused) {
            EXPECT_EQ(reply, refused(*c.refused));
            EXPECT_EQ(archive_names(), before);
            continue;
        }
        const fs::path archive = archive_at(clock.unix_ms());
        ASSERT_EQ(reply, answered(framework::json_string(archive.string())));
        EXPECT_EQ(run_capture("tar -tzf '" + archive.string() + "' | LC_ALL=C sort"),
                  "home/\nhome/.hidden\nhome/chat.db\nhome/latest\nhome/sub/\nhome/sub/hard\nhome/sub/up\n" +
                      std::string(c.owner_key ? "owner-key\n" : ""));
        fs::remove_all(out);
        fs::create_directories(out);
        ASSERT_EQ(run_capture("tar -xzf '" + archive.string() + "' -C '" + out.string() + "' 2>&1"), "");
        EXPECT_EQ(qm::testing::read_file(out / "home" / "chat.db"), "moved messages");
        EXPECT_EQ(qm::testing::read_file(out / "home" / ".hidden"), "settings");
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(out / "home" / "sub" / "hard", out / "home" / "chat.db", ec)) << ec.message();
        EXPECT_EQ(fs::read_symlink(out / "home" / "sub" / "up", ec), "../chat.db");
        EXPECT_EQ(fs::read_symlink(out / "home" / "latest", ec), "./chat.db");
        EXPECT_TRUE(fs::is_symlink(home));
    }
}

TEST(BackupFolders, InsideMeansBelowByWholeComponents) {
    struct Case {
        const char* folder;
        const char* item;
        bool inside;
    } cases[] = {
        {"/d/backups", "/d/backups/quillmar-1.tar.gz", true},
        {"/d/backups", "/d/backups/sub/quillmar-1.tar.gz", true},
        {"/d/backups", "/d/backups2/quillmar-1.tar.gz", false},
        {"/d/backups", "/d/backups", false},
        {"/d/backups", "/d/quillmar-1.tar.gz", false},
        {"/", "/x", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_inside_folder(c.folder, c.item), c.inside) << c.folder << " " << c.item;
}

struct Restore : Backups {
    bool restored = false;
    std::string handed;     // what the restore could read from the file it was handed
    fs::path handed_path;   // the name it was handed
    mode_t handed_folder_mode = 0;
    uid_t handed_folder_owner = static_cast<uid_t>(-1);
    ino_t handed_inode = 0;
    std::optional<std::uint64_t> free_space;  // the data folder's disk, as told to the restore; none: the real one
    // Off the main thread, as the command runs it, while the test pumps.
    // `meanwhile`, when given, runs while the question is open; the user
    // then confirms.
    std::expected<RestoreOutcome, std::string> restore(const std::string& file,
                                                       const std::function<void()>& meanwhile = {}) {
        auto done = std::async(std::launch::async, [this, file] {
            return confirm_local_server_restore(
                *shell.app, file,
                [this](const framework::App&, const fs::path&, const fs::path& archive) -> std::expected<void, std::string> {
                    restored = true;
                    handed_path = archive;
                    handed = qm::testing::read_file(archive);
                    handed_folder_mode = mode_of(archive.parent_path());
                    struct stat folder {};
                    handed_folder_owner =
                        ::lstat(archive.parent_path().c_str(), &folder) == 0 ? folder.st_uid : static_cast<uid_t>(-1);
                    struct stat info {};
                    handed_inode = ::stat(archive.c_str(), &info) == 0 ? info.st_ino : 0;
                    return {};
                },
                [this](const fs::path& folder) { return free_space ? free_space : disk_free_space(folder); });
        });
        if (meanwhile) {
            EXPECT_TRUE(shell.driver.pump_until([&] { return shell.driver.open_dialog_count() == 1; }));
            meanwhile();
            shell.driver.answer_dialog({.confirmed = true});
        }
        EXPECT_TRUE(shell.driver.pump_until(
            [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return done.get();
    }
    void TearDown() override {
        EXPECT_TRUE(shell.driver.pump_until([] { return bring_up::backend_threads_running() == 0; }));
    }
};

TEST_F(Restore, OnlyAnArchiveOfTheBackupsOrTheCopyFolderIsOffered) {
    ASSERT_TRUE(backup().ok);
    const fs::path archive = archive_at(t0);
    const fs::path copies = shell.root / "usb";
    const fs::path sibling = shell.data_dir() / "backups2";
    fs::create_directories(copies);
    fs::create_directories(sibling);
    fs::copy_file(archive, sibling / archive.filename());
    fs::copy_file(archive, shell.root / archive.filename());
    qm::testing::write_file(backups() / "other.tar.gz", "x");
    LocalState state;
    state.copy_to = copies.string();
    save(state);

    struct Case {
        std::string file;
        std::string answer;
    } cases[] = {
        {"", "没有这份备份"},
        {(backups() / "quillmar-9.tar.gz").string(), "没有这份备份"},
        {(backups() / "other.tar.gz").string(), "只能从这里的备份恢复"},
        {(sibling / archive.filename()).string(), "只能从这里的备份恢复"},
        {(shell.root / archive.filename()).string(), "只能从这里的备份恢复"},
        {(backups() / ".." / "backups2" / archive.filename()).string(), "只能从这里的备份恢复"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(restore(c.file), std::unexpected(c.answer));
    }
    EXPECT_TRUE(shell.driver.dialogs_shown().empty());
    EXPECT_FALSE(restored);
}

// The system would read a name only up to a NUL: a name holding one is no
// backup, whatever comes before it, and nothing is asked, stopped or made.
TEST_F(Restore, ANameWithANulIsNoBackup) {
    ASSERT_TRUE(backup().ok);
    const fs::path archive = archive_at(t0);
    const auto statuses = shell.phases();
    const auto data_entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(shell.data_dir())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = data_entries();
    for (const std::string& file : {archive.string() + std::string("\0/x", 3), archive.string() + std::string(1, '\0'),
                                    std::string(1, '\0') + archive.string()}) {
        SCOPED_TRACE(nlohmann::json(file).dump());
        // Were the name read up to the NUL, the user would be asked: declined then.
        shell.driver.answer_dialog({.confirmed = false});
        EXPECT_EQ(shell.call("welcome", "local_server_restore", nlohmann::json{{"file", file}}.dump()),
                  refused("没有这份备份"));
    }
    EXPECT_TRUE(shell.driver.dialogs_shown().empty());
    EXPECT_EQ(shell.phases(), statuses);
    EXPECT_EQ(data_entries(), before);
}

// What the backup list does not offer is refused before anything is asked
// or stopped; an archive, or a link to one beside it, is confirmed first.
TEST_F(Restore, WhatIsNoArchiveIsRefusedBeforeTheHomeIsStopped) {
    ASSERT_TRUE(backup().ok);
    // The backup's beginning and end were told; nothing after them.
    const auto statuses = shell.phases();
    const std::string bytes = qm::testing::read_file(archive_at(t0));
    for (const auto& row : lay_out_hostile_backups(backups(), shell.root / "outside", bytes)) {
        if (!row.restore_refusal) continue;
        SCOPED_TRACE(row.what);
        EXPECT_EQ(restore((backups() / row.name).string()), std::unexpected(*row.restore_refusal));
        EXPECT_TRUE(shell.driver.dialogs_shown().empty());
        EXPECT_EQ(shell.phases(), statuses);
        EXPECT_FALSE(restored);
    }
    for (const std::string& name : real_archives) {
        SCOPED_TRACE(name);
        shell.driver.answer_dialog({.confirmed = false});
        EXPECT_EQ(restore((backups() / name).string()), RestoreOutcome::declined);
    }
    EXPECT_EQ(shell.driver.dialogs_shown().size(), real_archives.size());
    EXPECT_EQ(shell.phases(), statuses);
}

TEST_F(Restore, AcceptedArchivesAreConfirmedFirstAndACancelChangesNothing) {
    ASSERT_TRUE(backup().ok);
    const auto statuses = shell.phases();
    const fs::path archive = archive_at(t0);
    const fs::path copies = shell.root / "usb";
    fs::create_directories(copies);
    fs::copy_file(archive, copies / "quillmar-5.tar.gz");
    const fs::path link = shell.root / "quillmar-link.tar.gz";
    fs::create_symlink(archive, link);
    LocalState state;
    state.copy_to = copies.string();
    save(state);

    for (const fs::path& file : {archive, copies / "quillmar-5.tar.gz", link}) {
        SCOPED_TRACE(file);
        shell.driver.answer_dialog({.confirmed = false});
        EXPECT_EQ(restore(file.string()), RestoreOutcome::declined);
    }
    const auto shown = shell.driver.dialogs_shown();
    ASSERT_EQ(shown.size(), 3u);
    const auto& confirm = std::get<framework::ConfirmDialog>(shown[0]);
    EXPECT_EQ(confirm.title, "恢复这份家的备份");
    EXPECT_EQ(confirm.message,
              "恢复聊天、设置等家数据；备份中的额外文件另存保留，供你找回。当前家数据会在旁边保留。\n\n"
              "恢复后，已连接的电脑需要重新配对。");
    EXPECT_EQ(confirm.ok_label, "确认恢复");
    EXPECT_EQ(confirm.cancel_label, "取消");
    EXPECT_FALSE(restored);
    EXPECT_EQ(shell.phases(), statuses);

    shell.driver.answer_dialog({.confirmed = true});
    EXPECT_EQ(restore(archive.string()), RestoreOutcome::restored);
    EXPECT_TRUE(restored);
    // Stopped for the restore, and its end.
    const auto seen = shell.phases();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + std::min(statuses.size(), seen.size()), seen.end()),
              (std::vector<std::string>{"stopped", "stopped"}));
}

// The archive is opened and checked again once the user has answered: what
// was put in its place while the question was open is refused before the
// home is stopped, and never handed on.
TEST_F(Restore, AnArchiveSwappedDuringTheQuestionIsRefusedBeforeTheHomeStops) {
    ASSERT_TRUE(backup().ok);
    const fs::path archive = archive_at(t0);
    const std::string bytes = qm::testing::read_file(archive);
    const fs::path outside = shell.root / "outside";
    const fs::path moved_backups = shell.data_dir() / "backups-moved";
    struct Case {
        const char* what;
        std::function<void()> swap;
        std::string answer;
    };
    const auto replace_with_link = [&](const fs::path& target) {
        return [&, target] {
            fs::remove(archive);
            fs::create_symlink(target, archive);
        };
    };
    const Case cases[] = {
        {"a link to an archive outside", replace_with_link(outside / archive.filename()), not_here},
        {"a link to /dev/zero", replace_with_link("/dev/zero"), not_here},
        {"a link to the same archive's copy inside", replace_with_link(backups() / "quillmar-copy.tar.gz"), not_here},
        {"a FIFO",
         [&] {
             fs::remove(archive);
             ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0);
         },
         no_such},
        {"a folder",
         [&] {
             fs::remove(archive);
             fs::create_directories(archive);
         },
         no_such},
        {"removed", [&] { fs::remove(archive); }, no_such},
        {"the backups folder swapped for a link to a folder outside",
         [&] {
             fs::rename(backups(), moved_backups);
             fs::create_symlink(outside, backups());
         },
         not_here},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(outside);
        fs::remove_all(moved_backups);
        fs::remove_all(backups());
        qm::testing::write_file(outside / archive.filename(), bytes);
        qm::testing::write_file(archive, bytes);
        qm::testing::write_file(backups() / "quillmar-copy.tar.gz", bytes);
        const std::size_t asked = shell.driver.dialogs_shown().size();
        const auto told = shell.phases();
        EXPECT_EQ(restore(archive.string(), c.swap), std::unexpected(c.answer));
        EXPECT_EQ(shell.driver.dialogs_shown().size(), asked + 1);
        EXPECT_FALSE(restored);
        EXPECT_EQ(shell.phases(), told) << "the home was stopped or claimed for it";
    }
    // Untouched meanwhile, it is that file the restore is handed.
    fs::remove_all(backups());
    qm::testing::write_file(archive, bytes);
    EXPECT_EQ(restore(archive.string(), [] {}), RestoreOutcome::restored);
    EXPECT_EQ(handed, bytes);
}

// The runtime (and any helper it starts) opens the archive by a name, so the
// checked file is handed over under one only this program can change: in a
// private folder of the data folder, marked as this profile's, whichever
// folder the archive is in (others may write the copy folder). It is a link
// to the very file where that file is on the data folder's disk and nobody
// else can write it, a copy otherwise. The folder goes when the restore
// ends, and the archive keeps its one name.
TEST_F(Restore, TheCheckedArchiveIsHandedOverByAPrivateNameInTheDataFolderThatGoesAfterwards) {
    ASSERT_TRUE(backup().ok);
    const fs::path archive = archive_at(t0);
    const std::string bytes = qm::testing::read_file(archive);
    const fs::path copies = shell.root / "usb";
    fs::create_directories(copies);
    fs::copy_file(archive, copies / "quillmar-5.tar.gz");
    // A folder on another disk, where there is one (memory, say).
    std::optional<qm::testing::TempDir> other_disk;
    struct stat data_disk {}, shm {};
    ASSERT_EQ(::stat(shell.data_dir().c_str(), &data_disk), 0);
    if (::stat("/dev/shm", &shm) == 0 && shm.st_dev != data_disk.st_dev) {
        qm::testing::ScopedEnv temp("TMPDIR", "/dev/shm");
        other_disk.emplace();
        fs::copy_file(archive, other_disk->path() / "quillmar-6.tar.gz");
    }
    const auto inode_of = [](const fs::path& file) {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const std::string prefix = backend::handing_folder_prefix(places::HomeLayout{shell.data_dir()});
    struct Case {
        const char* what;
        fs::path file;
        mode_t folder_mode;  // of the folder the archive is in, during the restore
        mode_t file_mode;    // of the archive itself
        bool others_own;     // the archive belongs to another user
        bool linked;         // the very file, not a copy
    };
    std::vector<Case> cases{
        {"from the backups folder", archive, 0700, 0600, false, true},
        {"from the copy folder", copies / "quillmar-5.tar.gz", 0755, 0600, false, true},
        {"from a copy folder others can write, without the sticky bit", copies / "quillmar-5.tar.gz", 0777, 0600,
         false, true},
        {"from a copy folder where nothing can be made", copies / "quillmar-5.tar.gz", 0555, 0600, false, true},
        {"an archive others can write", copies / "quillmar-5.tar.gz", 0755, 0606, false, false},
        {"an archive its group can write", copies / "quillmar-5.tar.gz", 0755, 0620, false, false},
        {"an archive of another user's", copies / "quillmar-5.tar.gz", 0755, 0644, true, false},
    };
    if (other_disk) cases.push_back({"from a copy folder on another disk", other_disk->path() / "quillmar-6.tar.gz", 0755, 0600, false, false});
    // A row that cannot run here is told at the end; the rows after it still run.
    std::vector<std::string> not_run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.others_own && ::geteuid() != 0) {
            not_run.push_back(std::string(c.what) + " (only root gives a file away)");
            continue;
        }
        LocalState state;
        state.copy_to = c.file.parent_path().string();
        save(state);
        restored = false;
        ASSERT_EQ(::chmod(c.file.c_str(), c.file_mode), 0);
        ASSERT_EQ(::chown(c.file.c_str(), c.others_own ? 65534 : ::geteuid(), static_cast<gid_t>(-1)), 0);
        // The folder and the archive as they were before the row.
        const auto put_back = [&] {
            ASSERT_EQ(::chmod(c.file.parent_path().c_str(), 0700), 0);
            ASSERT_EQ(::chown(c.file.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(::chmod(c.file.c_str(), 0600), 0);
        };
        std::optional<UnwritableFolder> unwritable;
        if (c.folder_mode == 0555) {
            unwritable.emplace(c.file.parent_path());
            if (!unwritable->unwritable()) {
                unwritable.reset();
                put_back();
                if (HasFatalFailure()) return;
                not_run.push_back(std::string(c.what) + " (no folder can be made unwritable for root here)");
                continue;
            }
        } else {
            ASSERT_EQ(::chmod(c.file.parent_path().c_str(), c.folder_mode), 0);
        }
        shell.driver.answer_dialog({.confirmed = true});
        const auto outcome = restore(c.file.string());
        unwritable.reset();
        put_back();
        if (HasFatalFailure()) return;
        ASSERT_EQ(outcome, RestoreOutcome::restored);
        EXPECT_EQ(handed, bytes);
        EXPECT_TRUE(handed_path.is_absolute());
        EXPECT_FALSE(handed_path.string().starts_with("/proc/")) << handed_path;
        EXPECT_EQ(handed_path.parent_path().parent_path(), fs::canonical(shell.data_dir()));
        const std::string folder = handed_path.parent_path().filename().string();
        EXPECT_TRUE(folder.starts_with(prefix)) << handed_path;
        EXPECT_EQ(folder.size(), prefix.size() + 16) << handed_path;
        EXPECT_EQ(handed_path.filename(), c.file.filename());
        EXPECT_EQ(handed_folder_mode, 0700u);
        EXPECT_EQ(handed_folder_owner, ::geteuid());
        EXPECT_FALSE(fs::exists(handed_path.parent_path())) << "left after the restore";
        EXPECT_EQ(handed_inode == inode_of(c.file), c.linked);
        struct stat after {};
        ASSERT_EQ(::stat(c.file.c_str(), &after), 0);
        EXPECT_EQ(after.st_nlink, 1u) << "the archive keeps its one name";
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(c.file.parent_path())) beside.push_back(entry.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{c.file.filename().string()}) << "something was made beside it";
    }
    // After the other rows, so that a failure among them still fails the test.
    if (!not_run.empty()) {
        std::string rows;
        for (const std::string& row : not_run) rows += "\n  " + row;
        GTEST_SKIP() << "rows that cannot run here did not run:" << rows;
    }
}

// Runs `body` on a thread of its own, in a mount namespace of its own where a
// disk of memory of `size` is mounted at `folder`: the disk goes with the
// thread. False where no such disk can be made here.
bool with_a_disk_of_memory(const fs::path& folder, const std::string& size, const std::function<void()>& body) {
    bool made = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("quillmar-test", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0)
            return;
        made = true;
        body();
    }).join();
    return made;
}

// A link the disk refuses (here the archive is on another disk than the data
// folder) falls back to a copy only where the data folder's disk has room for
// the archive twice, as the copy and as what is unpacked from it, in whole
// pages and with a margin of 1 MiB; else it is refused as a backup there is
// no room to restore, with the figures, and nothing is left behind.
TEST(HandOver, ALinkTheDiskRefusesIsCopiedOnlyWithRoomForTheArchiveTwice) {
    const qm::testing::TempDir dir;
    const fs::path disk = dir.path() / "disk";
    const fs::path data = disk / "data";
    const fs::path archive = dir.path() / "quillmar-5.tar.gz";
    fs::create_directories(disk);
    constexpr std::uint64_t KiB = 1024;
    struct Case {
        const char* what;
        std::uint64_t size;  // of the archive, on a disk of 4 MiB
        bool copied;
    } cases[] = {
        {"room for it twice and the margin", 1024 * KiB, true},
        {"room for it twice, not for the margin", 1600 * KiB, false},
        {"room for it once, not twice", 2560 * KiB, false},
        {"no room for it at all", 5120 * KiB, false},
    };
    const bool made = with_a_disk_of_memory(disk, "4m", [&] {
        fs::create_directories(data);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string bytes(c.size, 'a');
            qm::testing::write_file(archive, bytes);
            const platform::UniqueFd opened(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(opened);
            const auto free = disk_free_space(data);
            ASSERT_TRUE(free.has_value());
            {
                const auto handed = hand_over_archive(opened.get(), archive, data, Handing::link);
                if (!c.copied) {
                    EXPECT_EQ(handed ? std::string("handed over") : handed.error(),
                              no_room(2 * in_pages(c.size) + room_margin, *free));
                } else {
                    EXPECT_TRUE(handed.has_value()) << handed.error();
                    if (handed) {
                        EXPECT_EQ(handed->path().parent_path().parent_path(), data);
                        EXPECT_EQ(qm::testing::read_file(handed->path()), bytes);
                    }
                }
            }
            EXPECT_TRUE(fs::is_empty(data)) << "left in the data folder";
        }
    });
    if (!made) GTEST_SKIP() << "no disk of memory of its own can be mounted here";
}

// No backup has a hole before its end, and none is restored where the data
// folder's disk has too little room for it: the archive in whole pages (twice
// when it is handed over as a copy) and a margin of 1 MiB. Such a file is
// refused before the question and before the home stops, each with its own
// answer (the room's with the figures), and the runtime never reads it.
TEST_F(Restore, AFileThatCannotBeABackupIsRefusedBeforeTheHomeStops) {
    ASSERT_TRUE(backup().ok);
    const fs::path archive = archive_at(t0);
    const std::string bytes = qm::testing::read_file(archive);
    const std::string holed = "这个文件不可能是一份完整的备份，或者磁盘空间不够恢复它";
    const std::uint64_t size = bytes.size();
    const std::uint64_t linked = in_pages(size) + room_margin;
    const std::uint64_t copied = 2 * in_pages(size) + room_margin;
    // An archive others can write is handed over as a copy in the data
    // folder, which is unpacked there too: it needs twice its size.
    struct Case {
        const char* what;
        std::uint64_t extend_by;  // a hole after the archive's bytes
        std::optional<std::uint64_t> free;
        mode_t mode;
        std::optional<std::string> refusal;  // none: accepted
    } cases[] = {
        {"a 1 GiB hole after the archive", std::uint64_t{1} << 30, std::nullopt, 0600, holed},
        {"room for its bytes alone", 0, size, 0600, no_room(linked, size)},
        {"a byte short of its pages and the margin", 0, linked - 1, 0600, no_room(linked, linked - 1)},
        {"exactly its pages and the margin", 0, linked, 0600, std::nullopt},
        {"to be copied, with room for its bytes twice and 2 KiB", 0, 2 * size + 2048, 0666,
         no_room(copied, 2 * size + 2048)},
        {"to be copied, a byte short of its pages twice and the margin", 0, copied - 1, 0666,
         no_room(copied, copied - 1)},
        {"to be copied, exactly its pages twice and the margin", 0, copied, 0666, std::nullopt},
    };
    bool holes_skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restored = false;
        qm::testing::write_file(archive, bytes);
        ASSERT_EQ(::chmod(archive.c_str(), c.mode), 0);
        if (c.extend_by) {
            ASSERT_EQ(::truncate(archive.c_str(), static_cast<off_t>(bytes.size() + c.extend_by)), 0);
            const platform::UniqueFd probe(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
            // Only the hole rows need a file system that reports holes; the others run regardless.
            if (::lseek(probe.get(), 0, SEEK_HOLE) == static_cast<off_t>(bytes.size() + c.extend_by)) {
                holes_skipped = true;
                continue;
            }
        }
        free_space = c.free;
        const std::size_t asked = shell.driver.dialogs_shown().size();
        const auto statuses = shell.phases();
        if (!c.refusal) shell.driver.answer_dialog({.confirmed = true});
        const auto outcome = restore(archive.string());
        if (!c.refusal) {
            EXPECT_EQ(outcome, RestoreOutcome::restored);
            EXPECT_TRUE(restored);
        } else {
            EXPECT_EQ(outcome, std::unexpected(*c.refusal));
            EXPECT_EQ(shell.driver.dialogs_shown().size(), asked) << "asked about what cannot be restored";
            EXPECT_FALSE(restored) << "the runtime was called";
            EXPECT_EQ(shell.phases(), statuses) << "the home was stopped or claimed for it";
        }
    }
    // After the other rows, so that a failure among them still fails the test.
    if (holes_skipped) GTEST_SKIP() << "this file system reports no holes: the rows with a hole did not run";
}

// With the runtime installed: an archive of a home that is a link brings the
// home's files back when it is restored.
struct RuntimeRestore : ::testing::Test {
    ShellApp shell;
    void SetUp() override { shell.start_with_runtime(); }
    // A backup of the home as it is, copied into `copies` (made here), the
    // copy folder from now on; the archive's path.
    fs::path back_up_with_copy_in(const fs::path& copies) {
        const Reply made = shell.call("welcome", "local_server_backup");
        EXPECT_TRUE(made.ok) << made.json;
        const fs::path archive = nlohmann::json::parse(made.json).get<std::string>();
        fs::create_directories(copies);
        fs::copy_file(archive, copies / archive.filename());
        LocalState state;
        state.copy_to = copies.string();
        EXPECT_TRUE(places::save_local_state(shell.state_dir(), state));
        return archive;
    }
    void TearDown() override {
        shell.end_home();
        EXPECT_TRUE(qm::testing::children_of_self().empty()) << "a child was left behind";
    }
};

TEST_F(RuntimeRestore, AnArchiveOfALinkedHomeRestoresItsFiles) {
    const fs::path moved = shell.root / "disk" / "home";
    qm::testing::write_file(moved / "chat.db", "backed up");
    fs::create_directories(shell.data_dir());
    fs::create_symlink(moved, shell.data_dir() / "home");
    const Reply made = shell.call("welcome", "local_server_backup");
    ASSERT_TRUE(made.ok) << made.json;
    const std::string archive = nlohmann::json::parse(made.json);
    qm::testing::write_file(moved / "chat.db", "changed since");

    shell.driver.answer_dialog({.confirmed = true});
    EXPECT_EQ(shell.call("welcome", "local_server_restore", nlohmann::json{{"file", archive}}.dump()), answered("null"));
    EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "home" / "chat.db"), "backed up");
}

// A copy folder others can write without the sticky bit (a share mounted
// 0777, a group folder) lets anyone rename what is in it and put their own in
// its place: the runtime is never given a name there, but one in the data
// folder, in a folder the user's alone, and nothing is made beside the archive.
TEST_F(RuntimeRestore, ARestoreFromACopyFolderOthersCanWriteHandsTheRuntimeANameInTheDataFolder) {
    const fs::path log = shell.root / "restore-log.jsonl";
    qm::testing::write_file(shell.resource_dir() / "runtime" / "standin-faults.json",
                            nlohmann::json{{"desktop_home_restore_log", log.string()}}.dump());
    qm::testing::write_file(shell.data_dir() / "home" / "chat.db", "backed up");
    const fs::path copies = shell.root / "share";
    const fs::path archive = back_up_with_copy_in(copies);
    ASSERT_EQ(::chmod(copies.c_str(), 0777), 0);
    qm::testing::write_file(shell.data_dir() / "home" / "chat.db", "changed since");

    shell.driver.answer_dialog({.confirmed = true});
    EXPECT_EQ(shell.call("welcome", "local_server_restore",
                         nlohmann::json{{"file", (copies / archive.filename()).string()}}.dump()),
              answered("null"));
    EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "home" / "chat.db"), "backed up");
    const nlohmann::json received = nlohmann::json::parse(qm::testing::read_file(log));
    const fs::path handed = received["archive"].get<std::string>();
    EXPECT_EQ(handed.parent_path().parent_path(), fs::canonical(shell.data_dir())) << handed;
    EXPECT_EQ(received["folder_mode"], 0700) << handed;
    EXPECT_EQ(received["folder_uid"], ::geteuid()) << handed;
    for (const auto& entry : fs::directory_iterator(copies))
        EXPECT_EQ(entry.path().filename(), archive.filename()) << "made beside the archive";
}

// A runtime that unpacks through a helper program it starts (which closes
// every descriptor it was not told to keep) opens the archive by the name it
// was handed: from the backups folder, and from a copy folder on a drive
// where no link can be made (no writing there stands in for one).
TEST_F(RuntimeRestore, ARuntimeThatUnpacksInAHelperRestoresFromEitherFolder) {
    qm::testing::write_file(shell.resource_dir() / "runtime" / "standin-faults.json",
                            R"({"desktop_home_restore_unpack_in_child": true})");
    qm::testing::write_file(shell.data_dir() / "home" / "chat.db", "backed up");
    const fs::path copies = shell.root / "usb";
    const fs::path archive = back_up_with_copy_in(copies);
    std::optional<UnwritableFolder> unwritable(copies);
    if (!unwritable->unwritable()) GTEST_SKIP() << "no folder can be made unwritable for root here";
    for (const fs::path& file : {archive, copies / archive.filename()}) {
        SCOPED_TRACE(file);
        qm::testing::write_file(shell.data_dir() / "home" / "chat.db", "changed since");
        shell.driver.answer_dialog({.confirmed = true});
        EXPECT_EQ(shell.call("welcome", "local_server_restore", nlohmann::json{{"file", file}}.dump()), answered("null"));
        EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "home" / "chat.db"), "backed up");
        EXPECT_TRUE(shell.driver.pump_until([] { return bring_up::backend_threads_running() == 0; },
                                            std::chrono::seconds(60)));
    }
    unwritable.reset();
    for (const fs::path& folder : {shell.data_dir(), archive.parent_path(), copies})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".archive-for-restore-")) << entry.path();
}

}  // namespace
}  // namespace qm::shell::testing
