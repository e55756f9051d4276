// What a start does with what an earlier, killed run of the program left on
// the data folder: the backend and the work child its records name, ended
// only when they are ours and orphaned; a restore cut between its renames;
// backup archives cut short. The processes are real orphans (their parent
// is gone, as a killed program's children are), each tracked by a pidfd, so
// a test that fails leaves none of them running.

#include "backend/backend_group.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/backend_texts.h"
#include "backend/earlier_run.h"
#include "backend/test_support.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/text.h"
#include "work/child_work.h"

namespace qm::backend {
namespace {

using namespace std::chrono_literals;
using platform::testing::ended_or_zombie;
using platform::testing::ends_soon;
using qm::testing::children_of_self;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

const fs::path python = "/usr/bin/python3";
const fs::path setpriv = "/usr/bin/setpriv";
const EarlierRunLimits quick{.finish = 10s, .term = 300ms, .kill = 5s};

// What the orphans below run: python, whatever they were started as.
const platform::Executable& python_program() {
    static const platform::Executable program = [] {
        auto told = platform::executable_run_for(python);
        if (!told) throw std::runtime_error("python cannot be run: " + told.error().text());
        return *told;
    }();
    return program;
}

// Forks the program given after the folder as the leader of a group of its
// own working in that folder, names it, and exits: the program's parent is
// gone, as a killed program's children's is.
constexpr const char* launcher = R"py(
import os, sys
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.chdir(sys.argv[1])
    os.execv(sys.argv[2], sys.argv[2:])
print("orphan", pid, flush=True)
)py";

// A backend or a work child: leaves a helper in its group and names it,
// then runs until it is killed (ten minutes at most). "ignore": it and its
// helper ignore SIGTERM. "exit": it ends once `go` is in its folder, its
// helper stays.
// "again": it runs itself again as another program. "finish": once `go` is
// in its folder, it writes `finished` there a second on and ends (its second
// counts from then, so a slow start of the test does not end it first).
constexpr const char* child_script = R"py(
import os, signal, subprocess, sys, time
mode = sys.argv[1]
if mode == "again":
    print("ready", flush=True)
    os.execv("/bin/sleep", ["sleep", "600"])
if mode == "ignore":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
print("helper", helper.pid, flush=True)
if mode == "exit":
    for _ in range(2000):
        if os.path.exists("go"):
            sys.exit(0)
        time.sleep(0.01)
if mode == "finish":
    while not os.path.exists("go"):
        time.sleep(0.01)
    time.sleep(1)
    open("finished", "w").close()
    sys.exit(0)
time.sleep(600)
)py";

struct Orphan {
    pid_t pid = 0;
    pid_t helper = 0;  // none: 0
};

// Starts orphans and ends, at the end of the test, whichever still runs:
// a failing check leaves nothing behind, and one left behind fails the test.
class OrphanTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& [pid, pidfd] : watched_) {
            pollfd watch{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
            if (::poll(&watch, 1, 0) > 0) continue;
            ADD_FAILURE() << "process " << pid << " was left running";
            (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        }
        EXPECT_TRUE(children_of_self().empty()) << "a child was left behind";
    }

    // `argv` (the program first) as an orphan working in `folder`.
    Orphan start_orphan(const fs::path& folder, std::vector<std::string> argv) {
        platform::Command command(python);
        command.args({"-c", launcher, folder.string()});
        command.args(argv);
        command.stdin_to(platform::Stdio::null()).stdout_to(platform::Stdio::pipe());
        auto child = platform::spawn(command);
        if (!child) throw std::runtime_error(child.error());
        platform::UniqueFd out = child->take_stdout();
        Orphan orphan;
        bool ready = false;
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((orphan.pid == 0 || !ready) && std::chrono::steady_clock::now() < deadline) {
            pollfd watch{.fd = out.get(), .events = POLLIN, .revents = 0};
            if (::poll(&watch, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(out.get(), &c, 1) != 1) break;
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line.starts_with("orphan ")) orphan.pid = std::stoi(line.substr(7));
            if (line.starts_with("helper ")) orphan.helper = std::stoi(line.substr(7));
            ready = ready || line.starts_with("helper ") || line == "ready";
            line.clear();
        }
        (void)child->wait();
        if (orphan.pid) watch(orphan.pid);
        if (orphan.helper) watch(orphan.helper);
        if (orphan.pid == 0 || !ready) throw std::runtime_error("the orphan did not start");
        return orphan;
    }

    // The child script in `mode`, started by `prefix` (setpriv and its options) when given, with `after` as
    // its further arguments.
    Orphan start_child_script(const fs::path& folder, const std::string& mode, std::vector<std::string> prefix = {},
                              const std::vector<std::string>& after = {}) {
        prefix.insert(prefix.end(), {python.string(), "-c", child_script, mode});
        prefix.insert(prefix.end(), after.begin(), after.end());
        return start_orphan(folder, prefix);
    }

    void watch(pid_t pid) {
        platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (pidfd) watched_.emplace(pid, std::move(pidfd));
    }

    // Ends a process the test started and left alone, once it was checked.
    void end(pid_t pid) {
        if (auto found = watched_.find(pid); found != watched_.end())
            (void)::syscall(SYS_pidfd_send_signal, found->second.get(), SIGKILL, nullptr, 0);
        EXPECT_TRUE(ends_soon(pid));
    }

    void end(const Orphan& orphan) {
        if (orphan.helper) end(orphan.helper);
        end(orphan.pid);
    }

private:
    std::map<pid_t, platform::UniqueFd> watched_;
};

using EarlierBackend = OrphanTest;

// Sets the working folder of this test for a scope.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before_); }

private:
    fs::path before_;
};

TEST_F(EarlierBackend, OnlyABackendThatIsOursAndOrphanedIsEndedWithItsGroup) {
    using Change = std::function<void(nlohmann::json&, const Orphan&)>;
    const Change as_recorded = [](nlohmann::json&, const Orphan&) {};
    enum class Where { home, other_profile, elsewhere };
    enum class Verdict { ended, left };
    struct Case {
        const char* name;
        const char* mode;
        Where where;
        std::vector<std::string> prefix;  // how it is started
        Change change;                    // made to the record before the start looks at it
        Verdict verdict;                  // the backend and its helper: ended, or left running
    };
    const std::vector<std::string> as_nobody{setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups"};
    const Case cases[] = {
        {"left by a killed run, ends on SIGTERM", "term", Where::home, {}, as_recorded, Verdict::ended},
        {"left by a killed run, ignores SIGTERM", "ignore", Where::home, {}, as_recorded, Verdict::ended},
        {"ran itself again as another program", "again", Where::home, {}, as_recorded, Verdict::ended},
        {"ended on its own, its helper stays in its group", "exit", Where::home, {}, as_recorded, Verdict::ended},
        {"another profile's backend, its record copied with its data folder", "term", Where::other_profile, {},
         as_recorded, Verdict::left},
        {"another user's process", "term", Where::home, as_nobody, as_recorded, Verdict::left},
        {"working elsewhere, the runtime's path its last argument", "term", Where::elsewhere, {}, as_recorded,
         Verdict::left},
        {"its id given to another process since", "term", Where::home, {},
         [](nlohmann::json& r, const Orphan&) { r["start"] = r["start"].get<std::uint64_t>() + 1; }, Verdict::left},
        {"its group's processes older than its recorded leader (a group id given out again)", "exit", Where::home,
         {}, [](nlohmann::json& r, const Orphan&) { r["start"] = r["start"].get<std::uint64_t>() + 1'000'000; },
         Verdict::left},
        {"recorded in an earlier boot", "term", Where::home, {},
         [](nlohmann::json& r, const Orphan&) { r["boot"] = "an-earlier-boot"; }, Verdict::left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.prefix.empty() && !fs::exists(setpriv)) {
            // No way here to run a process as another user.
            std::cout << "[  SKIPPED ] row \"" << c.name << "\": no " << setpriv << '\n';
            continue;
        }
        TempDir dir;
        const places::HomeLayout layout{dir / "data"}, other{dir / "other"};
        fs::create_directories(layout.home());
        fs::create_directories(other.home());
        const fs::path folder = c.where == Where::home            ? layout.home()
                                : c.where == Where::other_profile ? other.home()
                                                                  : dir.path();
        // Elsewhere, it ends as a command line of this home's runtime would.
        const std::vector<std::string> after =
            c.where == Where::elsewhere
                ? std::vector<std::string>{"server", (dir / "resources" / "runtime" / "peldacode-runtime.exe").string()}
                : std::vector<std::string>{};
        const Orphan backend = start_child_script(folder, c.mode, c.prefix, after);
        {
            const auto record = record_backend_group(layout.backend_group(), backend.pid);
            ASSERT_NE(record, nullptr);
            auto json = nlohmann::json::parse(read_file(layout.backend_group()));
            c.change(json, backend);
            // The record outlives the program that was killed: written back as it was left.
            write_file(dir / "left", json.dump());
        }
        fs::rename(dir / "left", layout.backend_group());
        if (std::string_view(c.mode) == "exit") {
            write_file(folder / "go", "");
            ASSERT_TRUE(ends_soon(backend.pid));
        }

        const auto ended = settle_data_folder(layout, {}, {}, quick);
        ASSERT_TRUE(ended.has_value()) << ended.error();
        EXPECT_FALSE(fs::exists(layout.backend_group())) << "the record stays after it was looked at";
        if (c.verdict == Verdict::ended) {
            EXPECT_TRUE(ends_soon(backend.pid)) << "the backend still runs";
            if (backend.helper) {
                EXPECT_TRUE(ends_soon(backend.helper)) << "the helper in its group still runs";
            }
        } else {
            if (std::string_view(c.mode) != "exit") {
                EXPECT_FALSE(ended_or_zombie(backend.pid)) << "a process that is not an orphaned backend of ours was ended";
            }
            EXPECT_FALSE(ended_or_zombie(backend.helper)) << "its helper was ended";
            end(backend);
        }
    }
}

TEST_F(EarlierBackend, ThisProgramAndItsChildrenAreNeverEnded) {
    TempDir dir;
    const places::HomeLayout layout{dir / "data"};
    fs::create_directories(layout.home());
    {
        // This program, as if it worked in the home.
        const InFolder in_home(layout.home());
        ASSERT_NE(record_backend_group(layout.backend_group(), ::getpid()), nullptr);
        write_file(dir / "left", read_file(layout.backend_group()));
        fs::rename(dir / "left", layout.backend_group());
        EXPECT_TRUE(settle_data_folder(layout, {}, {}, quick).has_value());
        EXPECT_FALSE(fs::exists(layout.backend_group()));
    }
    // A backend this program runs: not left by anyone.
    platform::Command command(python);
    command.args({"-c", "import time; time.sleep(600)"}).current_dir(layout.home()).new_session();
    auto child = platform::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    {
        const auto record = record_backend_group(layout.backend_group(), child->id());
        write_file(dir / "left", read_file(layout.backend_group()));
    }
    fs::rename(dir / "left", layout.backend_group());
    EXPECT_TRUE(settle_data_folder(layout, {}, {}, quick).has_value());
    EXPECT_FALSE(ended_or_zombie(child->id())) << "this program's own backend was ended";
    EXPECT_TRUE(fs::exists(layout.backend_group())) << "the record of a running backend went";
    (void)child->kill();
    (void)child->wait();
}

TEST_F(EarlierBackend, ARecordOfNothingOfOursIsDropped) {
    const std::pair<const char*, std::string> cases[] = {
        {"not a record", "{\"pid\": \"12\""},
        {"an id no process can have", R"({"pid": 1, "start": 1, "boot": "b"})"},
        {"a process that has ended", R"({"pid": 4194304, "start": 1, "boot": "b"})"},
        {"a work child the start should let finish, given as text", R"({"pid": 12, "start": 1, "boot": "b", "finish": "yes"})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const places::HomeLayout layout{dir / "data"};
        write_file(layout.backend_group(), text);
        write_file(layout.work_group(), text);
        EXPECT_TRUE(settle_data_folder(layout, {}, {}, quick).has_value());
        EXPECT_FALSE(fs::exists(layout.backend_group()));
        EXPECT_FALSE(fs::exists(layout.work_group()));
    }
}

TEST_F(EarlierBackend, AGroupWhoseOwnerLivesIsItsOwnersAndTheFolderStaysAsItIs) {
    // The first owner: another program that stays alive (this test's own pid would prove nothing).
    platform::Command command(python);
    command.args({"-c", "import time; time.sleep(600)"}).new_session();
    auto first = platform::spawn(command);
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto first_facts = platform::read_process_stat(first->id());
    ASSERT_TRUE(first_facts.has_value());
    const auto owned_by = [](pid_t pid, std::uint64_t start) {
        return [pid, start](nlohmann::json& r) { r["owner"] = {{"pid", pid}, {"start", start}}; };
    };
    using Change = std::function<void(nlohmann::json&)>;
    enum class Record { backend, work };
    struct Case {
        const char* name;
        Record record;
        Change owner;
        bool owner_lives;  // then nothing is ended or removed
    };
    const Case cases[] = {
        {"a backend whose owner lives", Record::backend, owned_by(first->id(), first_facts->start), true},
        {"a backup's tar whose owner lives", Record::work, owned_by(first->id(), first_facts->start), true},
        {"a backend whose owner's id was given to another process since", Record::backend,
         owned_by(first->id(), first_facts->start + 1), false},
        {"a backend whose owner is gone", Record::backend, owned_by(4194304, 1), false},
        {"a tar whose owner is gone", Record::work, owned_by(4194304, 1), false},
        {"a backend recorded without an owner", Record::backend, [](nlohmann::json& r) { r.erase("owner"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const places::HomeLayout layout{dir / "data"};
        fs::create_directories(layout.home());
        // What a backup of the first owner's and a restore are making meanwhile.
        write_file(layout.backups() / ".partial-quillmar-1700000000.tar.gz", "partial");
        write_file(layout.data / ".restore-1a2b3c" / "home" / "restored.txt", "unpacked");
        const bool work = c.record == Record::work;
        const Orphan child = start_child_script(work ? layout.data : layout.home(), "term");
        const fs::path file = work ? layout.work_group() : layout.backend_group();
        {
            std::shared_ptr<GroupRecord> record;
            if (work) {
                auto recorded = record_work_group(layout, child.pid, python_program(), WorkKind::archive);
                ASSERT_TRUE(recorded.has_value()) << recorded.error();
                record = *recorded;
            } else {
                record = record_backend_group(file, child.pid);
            }
            ASSERT_NE(record, nullptr);
            auto json = nlohmann::json::parse(read_file(file));
            c.owner(json);
            write_file(dir / "left", json.dump());
        }
        fs::rename(dir / "left", file);
        const std::string recorded = read_file(file);

        EXPECT_EQ(recorded_owner_lives(layout), c.owner_lives);
        const auto settled = settle_data_folder(layout, {}, {}, quick);
        if (c.owner_lives) {
            ASSERT_FALSE(settled.has_value());
            EXPECT_EQ(settled.error(), folder_owned_elsewhere);
            EXPECT_FALSE(ended_or_zombie(child.pid) || ended_or_zombie(child.helper)) << "the owner's child was ended";
            EXPECT_EQ(read_file(file), recorded) << "the owner's record changed";
            EXPECT_TRUE(fs::exists(layout.backups() / ".partial-quillmar-1700000000.tar.gz"));
            EXPECT_TRUE(fs::exists(layout.data / ".restore-1a2b3c" / "home" / "restored.txt"));
            end(child);
        } else {
            ASSERT_TRUE(settled.has_value()) << settled.error();
            EXPECT_TRUE(ends_soon(child.pid) && ends_soon(child.helper)) << "a leftover still runs";
            EXPECT_FALSE(fs::exists(file));
            EXPECT_FALSE(fs::exists(layout.backups() / ".partial-quillmar-1700000000.tar.gz"));
            EXPECT_FALSE(fs::exists(layout.data / ".restore-1a2b3c"));
        }
    }
    (void)first->kill();
    (void)first->wait();
}

// A claim names the program whose work stopped the home, and no group: while
// that program lives elsewhere the folder is its (nothing is ended, nothing
// settled); once it is gone the claim is forgotten, and this program's own
// claim stays.
TEST_F(EarlierBackend, AClaimKeepsTheFolderItsOwnersWhileItLivesAndIsForgottenOnceItIsGone) {
    platform::Command command(python);
    command.args({"-c", "import time; time.sleep(600)"}).new_session();
    auto first = platform::spawn(command);
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto first_facts = platform::read_process_stat(first->id());
    const auto self_facts = platform::read_process_stat(::getpid());
    ASSERT_TRUE(first_facts.has_value() && self_facts.has_value());
    const std::string boot(platform::trim_white_space(read_file("/proc/sys/kernel/random/boot_id")));
    const auto claim = [&](std::uint64_t pid, std::uint64_t start, const std::string& in_boot) {
        return nlohmann::json{{"boot", in_boot}, {"owner", {{"pid", pid}, {"start", start}}}}.dump();
    };
    const auto first_pid = static_cast<std::uint64_t>(first->id());
    struct Case {
        const char* name;
        std::string record;
        bool owner_lives;  // nothing is ended or removed
        bool stays;
    };
    const Case cases[] = {
        {"another program that lives", claim(first_pid, first_facts->start, boot), true, true},
        {"its owner's id given to another process since", claim(first_pid, first_facts->start + 1, boot), false,
         false},
        {"its owner gone", claim(4194304, 1, boot), false, false},
        {"written in another boot", claim(first_pid, first_facts->start, "another boot"), false, false},
        {"this program's own", claim(static_cast<std::uint64_t>(::getpid()), self_facts->start, boot), false, true},
        {"not a record", "{\"owner\": ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const places::HomeLayout layout{dir / "data"};
        fs::create_directories(layout.home());
        // The record's name is what every program of ours reads.
        const fs::path file = layout.data / "claim.pid";
        write_file(file, c.record);
        write_file(layout.backups() / ".partial-quillmar-1700000000.tar.gz", "partial");
        // A backend recorded without an owner: a leftover unless the claim's owner lives.
        const Orphan child = start_child_script(layout.home(), "term");
        {
            const auto record = record_backend_group(layout.backend_group(), child.pid);
            ASSERT_NE(record, nullptr);
            auto json = nlohmann::json::parse(read_file(layout.backend_group()));
            json.erase("owner");
            write_file(dir / "left", json.dump());
        }
        fs::rename(dir / "left", layout.backend_group());

        EXPECT_EQ(recorded_owner_lives(layout), c.owner_lives);
        const auto settled = settle_data_folder(layout, {}, {}, quick);
        if (c.owner_lives) {
            ASSERT_FALSE(settled.has_value());
            EXPECT_EQ(settled.error(), folder_owned_elsewhere);
            EXPECT_FALSE(ended_or_zombie(child.pid)) << "a backend was ended while the claim's owner lives";
            EXPECT_TRUE(fs::exists(layout.backups() / ".partial-quillmar-1700000000.tar.gz"));
            end(child);
        } else {
            ASSERT_TRUE(settled.has_value()) << settled.error();
            EXPECT_TRUE(ends_soon(child.pid)) << "the leftover backend still runs";
            EXPECT_FALSE(fs::exists(layout.backups() / ".partial-quillmar-1700000000.tar.gz"));
        }
        EXPECT_EQ(fs::exists(file), c.stays);
        if (c.stays) {
            EXPECT_EQ(read_file(file), c.record) << "the claim was changed";
        }
    }
    (void)first->kill();
    (void)first->wait();
}

// The claim names this program (and no group), is private, and goes with its
// last copy, unless another program claimed the home since.
TEST(ClaimRecord, NamesThisProgramAndGoesWithItsLastCopyUnlessAnotherClaimedSince) {
    TempDir dir;
    const places::HomeLayout layout{dir / "data"};
    fs::create_directories(layout.data);
    auto claimed = record_claim(layout);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text();
    struct stat info {};
    ASSERT_EQ(::stat(layout.claim().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto json = nlohmann::json::parse(read_file(layout.claim()));
    EXPECT_EQ(json["owner"]["pid"], ::getpid());
    EXPECT_EQ(json["owner"]["start"], platform::read_process_stat(::getpid())->start);
    EXPECT_FALSE(json.contains("pid")) << "a claim names no group to end";
    auto copy = *claimed;
    claimed->reset();
    EXPECT_TRUE(fs::exists(layout.claim())) << "removed while a copy is left";
    copy.reset();
    EXPECT_FALSE(fs::exists(layout.claim()));

    // Another program's claim written over this one's stays when this one's goes.
    auto mine = record_claim(layout);
    ASSERT_TRUE(mine.has_value());
    const std::string other = R"({"boot":"b","owner":{"pid":4194304,"start":1}})";
    write_file(layout.claim(), other);
    mine->reset();
    EXPECT_EQ(read_file(layout.claim()), other);

    // So does a later claim of this program's own (the next piece of work's,
    // while a start that follows the last one still holds its claim).
    fs::remove(layout.claim());
    auto earlier = record_claim(layout);
    ASSERT_TRUE(earlier.has_value());
    auto later = record_claim(layout);
    ASSERT_TRUE(later.has_value());
    earlier->reset();
    EXPECT_TRUE(fs::exists(layout.claim())) << "an earlier claim took the later one's record with it";
    later->reset();
    EXPECT_FALSE(fs::exists(layout.claim()));

    // Where the disk takes no record, the errno says why.
    fs::remove(layout.claim());
    fs::create_directories(layout.claim() / "in-the-way");
    const auto refused = record_claim(layout);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().code, 0);
}

using EarlierWork = OrphanTest;

TEST_F(EarlierWork, ASubCommandFinishesATarIsEndedAndBothBeforeTheBackend) {
    enum class Where { data, home, elsewhere };
    enum class Verdict { finished, ended, left };
    struct Case {
        const char* name;
        const char* mode;
        Where where;
        WorkKind kind;
        std::chrono::milliseconds finish;
        Verdict verdict;
    };
    const Case cases[] = {
        {"a restore, in the data folder, finishes", "finish", Where::data, WorkKind::restore, 20s,
         Verdict::finished},
        {"an import, in the home, finishes", "finish", Where::home, WorkKind::move, 20s, Verdict::finished},
        {"a sub-command that outlasts its time is ended", "term", Where::data, WorkKind::move, 300ms,
         Verdict::ended},
        {"a tar is ended, not waited for", "finish", Where::data, WorkKind::archive, 20s, Verdict::ended},
        {"a process working elsewhere is left alone", "term", Where::elsewhere, WorkKind::archive, 20s,
         Verdict::left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const places::HomeLayout layout{dir / "data"};
        fs::create_directories(layout.home());
        const fs::path folder = c.where == Where::data ? layout.data : c.where == Where::home ? layout.home() : dir.path();
        // The work ran while the backend was stopped; a start left since is ended after the work.
        const Orphan backend = start_child_script(layout.home(), "term");
        const Orphan work = start_child_script(folder, c.mode);
        {
            const auto work_record = record_work_group(layout, work.pid, python_program(), c.kind);
            const auto backend_record = record_backend_group(layout.backend_group(), backend.pid);
            ASSERT_TRUE(work_record.has_value()) << work_record.error();
            ASSERT_NE(backend_record, nullptr);
            write_file(dir / "work", read_file(layout.work_group()));
            write_file(dir / "backend", read_file(layout.backend_group()));
        }
        fs::rename(dir / "work", layout.work_group());
        fs::rename(dir / "backend", layout.backend_group());
        // Recorded as it runs: a work child that finishes does so from now on.
        write_file(folder / "go", "");

        const auto settled = settle_data_folder(layout, {}, {}, {.finish = c.finish, .term = 300ms, .kill = 5s});
        ASSERT_TRUE(settled.has_value()) << settled.error();
        EXPECT_FALSE(fs::exists(layout.work_group()));
        EXPECT_TRUE(ends_soon(backend.pid) && ends_soon(backend.helper));
        switch (c.verdict) {
            case Verdict::finished:
                EXPECT_TRUE(fs::exists(folder / "finished")) << "the work was cut";
                EXPECT_TRUE(ends_soon(work.pid) && ends_soon(work.helper));
                break;
            case Verdict::ended:
                EXPECT_TRUE(ends_soon(work.pid) && ends_soon(work.helper));
                EXPECT_FALSE(fs::exists(folder / "finished")) << "the tar was waited for";
                break;
            case Verdict::left:
                EXPECT_FALSE(ended_or_zombie(work.pid) || ended_or_zombie(work.helper));
                end(work);
                break;
        }
    }
}

TEST_F(EarlierWork, AStopWhileASubCommandFinishesEndsTheWaitAndLeavesItRecorded) {
    TempDir dir;
    const places::HomeLayout layout{dir / "data"};
    fs::create_directories(layout.home());
    const Orphan work = start_child_script(layout.data, "term");
    {
        const auto record = record_work_group(layout, work.pid, python_program(), WorkKind::move);
        write_file(dir / "left", read_file(layout.work_group()));
    }
    fs::rename(dir / "left", layout.work_group());
    int asked = 0;
    const auto settled = settle_data_folder(layout, {}, [&] { return ++asked > 2; }, quick);
    EXPECT_EQ(settled, std::unexpected(std::string(start_called_off)));
    EXPECT_FALSE(ended_or_zombie(work.pid));
    EXPECT_TRUE(fs::exists(layout.work_group())) << "the next start would not find it";
    end(work);
}

TEST_F(EarlierWork, ARecordIsBelievedOnlyForTheProgramItNamesAndAnythingElseIsDroppedAtOnce) {
    using Change = std::function<void(nlohmann::json&)>;
    const auto shell = platform::executable_run_for("/bin/sh");
    ASSERT_TRUE(shell.has_value());
    const Change names_the_shell = [&](nlohmann::json& r) {
        r["exe"] = {{"dev", shell->identity.device}, {"ino", shell->identity.inode}, {"path", shell->path}};
    };
    struct Case {
        const char* name;
        const char* mode;  // of the process in the data folder the record names
        Change change;
    };
    const Case cases[] = {
        {"a record naming no program (as one planted in the old form)", "term",
         [](nlohmann::json& r) { r.erase("exe"); }},
        {"a process that runs another program than the one named", "term", names_the_shell},
        {"its leader gone, what is left in its group runs another program", "exit", names_the_shell},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const places::HomeLayout layout{dir / "data"};
        fs::create_directories(layout.home());
        // A job of this user's that works in the data folder, as a terminal's might.
        const Orphan job = start_child_script(layout.data, c.mode);
        {
            const auto record = record_work_group(layout, job.pid, python_program(), WorkKind::move);
            ASSERT_TRUE(record.has_value()) << record.error();
            auto json = nlohmann::json::parse(read_file(layout.work_group()));
            c.change(json);
            write_file(dir / "left", json.dump());
        }
        fs::rename(dir / "left", layout.work_group());
        if (std::string_view(c.mode) == "exit") {
            write_file(layout.data / "go", "");
            ASSERT_TRUE(ends_soon(job.pid));
        }

        int asked = 0;
        const auto settled = settle_data_folder(layout, {}, [&] { return ++asked > 0; }, quick);
        EXPECT_TRUE(settled.has_value()) << settled.error();
        EXPECT_EQ(asked, 0) << "the start waited for it";
        EXPECT_FALSE(fs::exists(layout.work_group()));
        if (std::string_view(c.mode) != "exit") {
            EXPECT_FALSE(ended_or_zombie(job.pid)) << "it was ended";
        }
        EXPECT_FALSE(ended_or_zombie(job.helper)) << "what it left in its group was ended";
        end(job);
    }
}

TEST(WorkChild, ItsRecordIsOnDiskBeforeItMayActAndWithoutOneItNeverRuns) {
    enum class Folder { ready, record_blocked };
    struct Case {
        const char* name;
        Folder folder;
        bool runs;
    };
    const Case cases[] = {
        {"recorded by the time it is let go", Folder::ready, true},
        {"its record cannot be written: it never runs", Folder::record_blocked, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const places::HomeLayout layout{dir / "data"};
        fs::create_directories(layout.home());
        // A folder where the record goes: it cannot be put there.
        if (c.folder == Folder::record_blocked) fs::create_directories(layout.work_group() / "in-the-way");
        platform::Command command("/bin/sh");
        command.args({"-c", "echo acted > acted"})
            .current_dir(layout.data)
            .stdin_to(platform::Stdio::null())
            .new_session();
        // The record as it is at each moment the work could be held (and the program killed).
        work::ChildWork children;
        std::vector<std::pair<work::ChildMoment, nlohmann::json>> seen;
        children.hold_children([&](work::ChildMoment moment, pid_t) {
            seen.emplace_back(moment, nlohmann::json::parse(platform::read_file(layout.work_group(), 1 << 16)
                                                                .value_or(""),
                                                            nullptr, false));
        });
        pid_t pid = 0;
        {
            auto run = children.begin();
            ASSERT_TRUE(run.has_value());
            auto started = spawn_work(*run, layout, command, WorkKind::move);
            EXPECT_EQ(started.has_value(), c.runs);
            if (started) {
                pid = started->child.id();
                EXPECT_TRUE(started->child.wait()->success());
            }
        }
        EXPECT_TRUE(children_of_self().empty()) << "it was left behind";
        EXPECT_EQ(fs::exists(layout.data / "acted"), c.runs);
        if (!c.runs) {
            EXPECT_TRUE(seen.empty()) << "held with no record";
            continue;
        }
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_TRUE(!seen.empty() && seen.back().first == work::ChildMoment::let_go);
        for (const auto& [moment, record] : seen) {
            if (!record.is_object()) {
                ADD_FAILURE() << "no record at a moment it could be killed";
                continue;
            }
            EXPECT_EQ(record["pid"], pid);
            EXPECT_EQ(record["exe"]["path"], fs::canonical("/bin/sh").string());
        }
        EXPECT_FALSE(fs::exists(layout.work_group())) << "the record stays after its child";
    }
}

// One change to a data folder, made in a layout's table below.
struct Step {
    enum Kind { folder, file, link, rename, restore_record };
    Kind kind;
    std::string path;     // in the data folder
    std::string to = {};  // rename: the new name
};

// The record a restore leaves when the program is killed as it runs: written
// as the restore starts, so it keeps the home found then. Its child is gone by
// the time a start looks (it never ran: it was let go unreleased).
void leave_restore_record(const places::HomeLayout& layout) {
    auto held = platform::spawn_held(platform::Command("/bin/true"));
    ASSERT_TRUE(held.has_value()) << held.error();
    const auto program = platform::executable_run_for("/bin/true");
    ASSERT_TRUE(program.has_value());
    const fs::path left = layout.data / "left";
    {
        const auto record = record_work_group(layout, held->id(), *program, WorkKind::restore);
        ASSERT_TRUE(record.has_value()) << record.error();
        write_file(left, read_file(layout.work_group()));
    }
    fs::rename(left, layout.work_group());
}

void apply(const places::HomeLayout& layout, const fs::path& elsewhere, const Step& step) {
    const fs::path path = layout.data / step.path;
    switch (step.kind) {
        // A folder holds a file named after its first part, to tell it apart wherever it goes.
        case Step::folder: write_file(path / fs::path(step.path).begin()->string(), ""); break;
        case Step::file: write_file(path, "a file"); break;
        case Step::link: fs::create_directory_symlink(elsewhere, path); break;
        case Step::rename: fs::rename(path, layout.data / step.to); break;
        case Step::restore_record: leave_restore_record(layout); break;
    }
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(EarlierRestore, OnlyACutRestoresOwnSetAsideHomeComesBackAndNothingHalfMadeStays) {
    using S = Step;
    const S record{S::restore_record, ""};
    const S cut_unpacking{S::folder, ".restore-1a2b/home"};
    const S set_aside{S::rename, "home", "home-before-restore-100"};
    struct Case {
        const char* name;
        std::vector<Step> steps;         // in order; a restore's record where it began
        std::vector<std::string> after;  // the data folder's entries afterwards
        std::string home_file;           // the file in `home` afterwards; none: no home
        std::string put_back;            // the set-aside moved back as `home`; none: nothing
    };
    const Case cases[] = {
        {"cut between its renames: its own set-aside comes back, an earlier (newer by name) one stays",
         {{S::folder, "home"}, {S::folder, "home-before-restore-200"}, record, cut_unpacking, set_aside},
         {"backups", "home", "home-before-restore-200"},
         "home",
         "home-before-restore-100"},
        {"a restore onto a folder with no home (an erase), cut while unpacking: an earlier set-aside stays",
         {{S::folder, "home-before-restore-100"}, record, cut_unpacking},
         {"backups", "home-before-restore-100"},
         "",
         ""},
        {"its set-aside a link: nothing comes back, an earlier one stays",
         {{S::link, "home"}, {S::folder, "home-before-restore-90"}, record, cut_unpacking, set_aside},
         {"backups", "home-before-restore-100", "home-before-restore-90"},
         "",
         ""},
        {"its set-aside a file: nothing comes back, an earlier one stays",
         {{S::file, "home"}, {S::folder, "home-before-restore-90"}, record, cut_unpacking, set_aside},
         {"backups", "home-before-restore-100", "home-before-restore-90"},
         "",
         ""},
        {"no set-aside at all: the unpacked copy goes, nothing comes back",
         {record, cut_unpacking},
         {"backups"},
         "",
         ""},
        {"home present, cut while unpacking: it stays as it is",
         {{S::folder, "home"}, {S::folder, "home-before-restore-90"}, record, cut_unpacking},
         {"backups", "home", "home-before-restore-90"},
         "home",
         ""},
        {"finished: its set-aside stays",
         {{S::folder, "home"}, record, set_aside, {S::folder, "home"}},
         {"backups", "home", "home-before-restore-100"},
         "home",
         ""},
        {"a set-aside and an unpacked home, but no restore's record: nothing comes back",
         {{S::folder, "home-before-restore-100"}, cut_unpacking},
         {"backups", "home-before-restore-100"},
         "",
         ""},
        {"an import cut while it unpacked: its staging goes",
         {{S::folder, "home"}, {S::folder, ".home-import-0123456789ab/home"}},
         {"backups", "home"},
         "home",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const places::HomeLayout layout{dir / "data"};
        const fs::path elsewhere = dir / "elsewhere";
        write_file(elsewhere / "elsewhere", "");
        fs::create_directories(layout.backups());
        for (const Step& step : c.steps) apply(layout, elsewhere, step);
        write_file(layout.backups() / ".partial-quillmar-100.tar.gz", "cut");
        write_file(layout.backups() / "quillmar-90.tar.gz", "made");

        ::testing::internal::CaptureStderr();
        const auto settled = settle_data_folder(layout, {});
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(settled.has_value()) << settled.error();
        EXPECT_EQ(entries_of(layout.data), c.after);
        if (c.home_file.empty()) {
            EXPECT_FALSE(fs::exists(layout.home()));
        } else {
            EXPECT_TRUE(fs::exists(layout.home() / c.home_file));
        }
        if (c.put_back.empty()) {
            EXPECT_FALSE(settled->put_back.has_value());
            EXPECT_EQ(said, "");
        } else {
            ASSERT_TRUE(settled->put_back.has_value());
            EXPECT_EQ(settled->put_back->from, layout.data / c.put_back);
            EXPECT_EQ(said, std::string(restore_put_back_line) + c.put_back + "\n");
        }
        EXPECT_EQ(entries_of(layout.backups()), std::vector<std::string>{"quillmar-90.tar.gz"});
        EXPECT_TRUE(fs::exists(elsewhere / "elsewhere")) << "what a link named went";
    }
}

TEST(EarlierBackup, OnlyThisProfilesCopiesCutShortGoFromTheCopyFolder) {
    TempDir dir;
    const places::HomeLayout layout{dir / "data"};
    // Another profile copying to the same folder: another user of this
    // computer, or the same folder name on another computer sharing the drive.
    const places::HomeLayout other{dir / "other-user" / "data"};
    const fs::path copies = dir / "usb";
    fs::create_directories(layout.home());
    write_file(dir / "target", "a file a link names");
    const std::string own = partial_copy_prefix(layout);
    ASSERT_NE(own, partial_copy_prefix(other));
    EXPECT_EQ(own, partial_copy_prefix(places::HomeLayout{dir / "data"})) << "the mark changes between calls";
    // The entries of the copy folder, and whether each stays.
    const std::vector<std::pair<std::string, bool>> entries{
        {own + "100.tar.gz.0a1b2c3d", false},
        {partial_copy_prefix(other) + "100.tar.gz.0a1b2c3d", true},
        {".partial-0123456789abcdef-quillmar-100.tar.gz.0a1b2c3d", true},
        // Unmarked: whose it is cannot be told, so it is nobody's to remove.
        {".partial-quillmar-100.tar.gz.0a1b2c3d", true},
        {"quillmar-90.tar.gz", true},
        {own + "link", true},
        {own + "folder", true},
        {".partial-other.tar.gz", true},
        {"notes.txt", true},
    };
    for (const auto& [name, stays] : entries) {
        if (name.ends_with("link")) {
            fs::create_symlink(dir / "target", copies / name);
        } else if (name.ends_with("folder")) {
            write_file(copies / name / "inside", "");
        } else {
            write_file(copies / name, "bytes");
        }
    }
    const auto settled = settle_data_folder(layout, copies);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    std::vector<std::string> expected;
    for (const auto& [name, stays] : entries)
        if (stays) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(copies), expected);
    EXPECT_EQ(read_file(dir / "target"), "a file a link names");
    // No copy folder, or one that is not there (a drive taken out): nothing to do.
    EXPECT_TRUE(settle_data_folder(layout, std::nullopt).has_value());
    EXPECT_TRUE(settle_data_folder(layout, dir / "absent").has_value());
}

// A restore killed while the runtime read its archive leaves the private
// folder the archive was handed over in, in the data folder: the next launch
// removes it by its one file and then the folder, and only a folder of this
// profile's exact shape there. A folder of a like name (the user's, another
// profile's, one an earlier version left beside an archive), or one that
// holds more than its one file, stays whole, and nothing a link leads to is
// touched.
TEST(EarlierRestore, OnlyThisProfilesFolderAnArchiveWasHandedOverInGoesAtTheNextLaunch) {
    TempDir dir;
    const places::HomeLayout layout{dir / "data"};
    const places::HomeLayout other{dir / "other-user" / "data"};
    const fs::path copies = dir / "usb";
    fs::create_directories(layout.home());
    write_file(dir / "target" / "kept", "a folder a link names");
    const std::string own = handing_folder_prefix(layout);
    ASSERT_NE(own, handing_folder_prefix(other));
    ASSERT_TRUE(own.starts_with(".archive-for-restore-")) << own;
    const std::string digits = "0a1b2c3d4e5f6789";
    enum class Holds { archive, two_archives, archive_and_folder, folder, nothing, link_to_file, is_link };
    struct Entry {
        fs::path folder;
        std::string name;
        Holds holds;
        bool stays;
    };
    const std::vector<Entry> entries{
        {layout.data, own + digits, Holds::archive, false},
        {layout.data, own + "1a1b2c3d4e5f6789", Holds::nothing, false},
        {layout.data, own + "2a1b2c3d4e5f6789", Holds::archive_and_folder, true},
        {layout.data, own + "6a1b2c3d4e5f6789", Holds::two_archives, true},
        {layout.data, own + "3a1b2c3d4e5f6789", Holds::folder, true},
        {layout.data, own + "4a1b2c3d4e5f6789", Holds::link_to_file, true},
        {layout.data, own + "5a1b2c3d4e5f6789", Holds::is_link, true},
        {layout.data, handing_folder_prefix(other) + digits, Holds::archive, true},
        {layout.data, ".archive-for-restore-" + digits, Holds::archive, true},
        {layout.data, own + digits.substr(1), Holds::archive, true},
        {layout.data, own + "0A1B2C3D4E5F6789", Holds::archive, true},
        {layout.data, own + digits + "-mine", Holds::archive, true},
        {layout.data, own + "notes", Holds::archive, true},
        {layout.backups(), own + digits, Holds::archive, true},
        {copies, own + digits, Holds::archive, true},
        {copies, ".archive-for-restore-" + digits, Holds::archive, true},
    };
    for (const Entry& e : entries) {
        const fs::path path = e.folder / e.name;
        fs::create_directories(e.folder);
        switch (e.holds) {
            case Holds::archive: write_file(path / "quillmar-90.tar.gz", "bytes"); break;
            case Holds::two_archives:
                write_file(path / "quillmar-90.tar.gz", "bytes");
                write_file(path / "quillmar-91.tar.gz", "the user's");
                break;
            case Holds::archive_and_folder:
                write_file(path / "quillmar-90.tar.gz", "bytes");
                write_file(path / "notes" / "kept", "the user's");
                break;
            case Holds::folder: write_file(path / "notes" / "kept", "the user's"); break;
            case Holds::nothing: fs::create_directories(path); break;
            case Holds::link_to_file:
                fs::create_directories(path);
                fs::create_symlink(dir / "target" / "kept", path / "quillmar-90.tar.gz");
                break;
            case Holds::is_link: fs::create_symlink(dir / "target", path); break;
        }
    }
    const auto settled = settle_data_folder(layout, copies);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.folder / e.name);
        EXPECT_EQ(platform::exists_no_follow(e.folder / e.name), e.stays);
        if (!e.stays) continue;
        if (e.holds == Holds::archive || e.holds == Holds::two_archives || e.holds == Holds::archive_and_folder) {
            EXPECT_EQ(read_file(e.folder / e.name / "quillmar-90.tar.gz"), "bytes");
        }
        if (e.holds == Holds::two_archives) {
            EXPECT_EQ(read_file(e.folder / e.name / "quillmar-91.tar.gz"), "the user's");
        }
        if (e.holds == Holds::folder || e.holds == Holds::archive_and_folder) {
            EXPECT_EQ(read_file(e.folder / e.name / "notes" / "kept"), "the user's");
        }
    }
    EXPECT_EQ(read_file(dir / "target" / "kept"), "a folder a link names");
}

TEST(EarlierRecords, TheTemporariesOfRecordsCutShortGoAndNothingElse) {
    TempDir dir;
    const places::HomeLayout layout{dir / "data"};
    fs::create_directories(layout.home());
    write_file(dir / "target", "a file a link names");
    const std::string hex = "0123456789abcdef";
    // The entries of the data folder besides `home`, and whether each stays.
    const std::vector<std::pair<std::string, bool>> entries{
        {".work.pgid." + hex + ".tmp", false},
        {".backend.pgid." + hex + ".tmp", false},
        {".erase-pending." + hex + ".tmp", false},
        {".claim.pid." + hex + ".tmp", false},
        {".backend.pgid.0123.tmp", true},           // not a temporary's name
        {".backend.pgid." + hex + ".tmp.link", true},
        {".backend.port." + hex + ".tmp", true},    // not a record of a run
        {".local-server.json." + hex + ".tmp", true},
    };
    for (const auto& [name, stays] : entries) write_file(layout.data / name, "{\"pid\":");
    // A link and a folder named as a temporary are nobody's write.
    fs::create_symlink(dir / "target", layout.data / (".work.pgid.fedcba9876543210.tmp"));
    fs::create_directories(layout.data / (".erase-pending.fedcba9876543210.tmp"));
    const auto settled = settle_data_folder(layout, {});
    ASSERT_TRUE(settled.has_value()) << settled.error();
    std::vector<std::string> expected{"home", ".work.pgid.fedcba9876543210.tmp", ".erase-pending.fedcba9876543210.tmp"};
    for (const auto& [name, stays] : entries)
        if (stays) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(layout.data), expected);
    EXPECT_EQ(read_file(dir / "target"), "a file a link names");
}

TEST_F(EarlierBackend, ARecordIsPrivateAndGoesWithItsLastCopyUnlessALaterChildWasRecorded) {
    TempDir dir;
    const places::HomeLayout layout{dir / "data"};
    fs::create_directories(layout.home());
    const Orphan first = start_child_script(layout.home(), "term");
    auto recorded = record_work_group(layout, first.pid, python_program(), WorkKind::move);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    auto record = std::move(*recorded);
    struct stat info {};
    ASSERT_EQ(::stat(layout.work_group().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto json = nlohmann::json::parse(read_file(layout.work_group()));
    EXPECT_EQ(json["pid"], first.pid);
    EXPECT_EQ(json["finish"], true);

    auto copy = record;
    record.reset();
    EXPECT_TRUE(fs::exists(layout.work_group())) << "removed while a copy is left";
    copy.reset();
    EXPECT_FALSE(fs::exists(layout.work_group()));

    const Orphan second = start_child_script(layout.home(), "term");
    auto old_record = record_backend_group(layout.backend_group(), first.pid);
    auto new_record = record_backend_group(layout.backend_group(), second.pid);
    old_record.reset();
    EXPECT_TRUE(fs::exists(layout.backend_group())) << "the record of a later child went with an earlier one's";
    new_record.reset();
    EXPECT_FALSE(fs::exists(layout.backend_group()));
    end(first);
    end(second);
}

}  // namespace
}  // namespace qm::backend
