#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/line_reader.h"
#include "platform/pipe_release.h"
#include "platform/probe.h"
#include "platform/scratch_dir.h"
#include "support/rows_not_run.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using testing::probe;
using testing::ScratchDir;
using testing::slurp;

mode_t file_mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWrite, CreatesAndReplacesLeavingNoTemporaryFile) {
    ScratchDir dir;
    const auto target = dir / "state.json";
    ASSERT_TRUE(write_file_atomically(target, "first").has_value());
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(file_mode_of(target), 0600u);

    ASSERT_TRUE(write_file_atomically(target, "second, longer than the first", 0644).has_value());
    EXPECT_EQ(slurp(target), "second, longer than the first");
    EXPECT_EQ(file_mode_of(target), 0644u & ~current_umask());

    ASSERT_TRUE(write_file_atomically(target, "").has_value());
    EXPECT_EQ(slurp(target), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// Two writers of one file at once (two programs saving the same record):
// each writes through a temporary of its own, so both saves go through and
// the file is one of them, whole, with no temporary left.
TEST(AtomicWrite, TwoWritersOfOneFileBothSucceedAndTheFileIsOneOfThemWhole) {
    ScratchDir dir;
    const auto target = dir / "state.json";
    const std::string first(64 * 1024, 'a'), second(64 * 1024, 'b');
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> ready{0};
        std::expected<void, std::string> results[2];
        auto writer = [&](int which, const std::string& text) {
            ++ready;
            while (ready.load() < 2) {
            }
            results[which] = write_file_atomically(target, text);
        };
        std::thread a(writer, 0, std::cref(first)), b(writer, 1, std::cref(second));
        a.join();
        b.join();
        EXPECT_TRUE(results[0].has_value()) << results[0].error();
        EXPECT_TRUE(results[1].has_value()) << results[1].error();
        const std::string now = slurp(target);
        EXPECT_TRUE(now == first || now == second) << "a torn file";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    }
}

TEST(AtomicWrite, FailureLeavesTheOldContentAndNoTemporaryFile) {
    ScratchDir dir;
    // The rename cannot replace a folder: the write itself succeeds first.
    const auto folder_target = dir / "occupied";
    fs::create_directory(folder_target);
    std::ofstream(folder_target / "inside") << "kept";
    auto refused = write_file_atomically(folder_target, "new");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
    EXPECT_EQ(slurp(folder_target / "inside"), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});

    auto no_folder = write_file_atomically(dir / "absent" / "state.json", "new");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
}

TEST(AtomicWrite, ReplacesALinkItselfNotWhatItPointsTo) {
    ScratchDir dir;
    std::ofstream(dir / "elsewhere") << "untouched";
    fs::create_symlink(dir / "elsewhere", dir / "state.json");
    ASSERT_TRUE(write_file_atomically(dir / "state.json", "new").has_value());
    EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
    EXPECT_EQ(slurp(dir / "state.json"), "new");
    EXPECT_EQ(slurp(dir / "elsewhere"), "untouched");
}

TEST(PrivateDir, CreatesMissingFoldersWith0700AndLeavesExistingOnes) {
    ScratchDir dir;
    fs::create_directory(dir / "existing");
    fs::permissions(dir / "existing", fs::perms(0755));
    const auto deep = dir / "existing" / "a" / "b";
    ASSERT_TRUE(create_private_dir(deep).has_value());
    EXPECT_EQ(file_mode_of(dir / "existing"), 0755u);
    EXPECT_EQ(file_mode_of(dir / "existing" / "a"), 0700u);
    EXPECT_EQ(file_mode_of(deep), 0700u);
    EXPECT_TRUE(create_private_dir(deep).has_value());  // again: nothing to do

    std::ofstream(dir / "file") << "x";
    auto through_file = create_private_dir(dir / "file" / "sub");
    ASSERT_FALSE(through_file.has_value());
    EXPECT_EQ(through_file.error(), "Not a directory (os error 20)");
}

TEST(PrivateFile, CreatesOnlyWhereNothingExists) {
    ScratchDir dir;
    const auto key = dir / "owner-key";
    auto created = create_private_file(key);
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_TRUE(write_all(created->get(), "secret").has_value());
    created->reset();
    EXPECT_EQ(file_mode_of(key), 0600u);

    auto again = create_private_file(key);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "File exists (os error 17)");
    EXPECT_EQ(slurp(key), "secret");

    // A dangling link is not followed to create its target.
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_FALSE(create_private_file(dir / "link").has_value());
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(ReadFile, ReadsRegularFilesUpToTheCap) {
    ScratchDir dir;
    std::ofstream(dir / "ten") << "0123456789";
    fs::create_symlink(dir / "ten", dir / "link");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    struct Case {
        fs::path path;
        std::size_t cap;
        std::expected<std::string, std::string> expected;
    };
    const std::vector<Case> cases{
        {dir / "ten", 10, "0123456789"},
        {dir / "ten", 9, std::unexpected("file is larger than 9 bytes")},
        {dir / "link", 100, "0123456789"},
        {dir.path(), 100, std::unexpected("not a regular file")},
        {dir / "fifo", 100, std::unexpected("not a regular file")},  // and no blocking on it
        {"/dev/null", 100, std::unexpected("not a regular file")},
        {dir / "absent", 100, std::unexpected("No such file or directory (os error 2)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(read_file(c.path, c.cap), c.expected);
    }
}

// Files of /proc report no size and fail their reads (ESRCH) once their
// process is gone; such a file is read like any other, and a process that
// ended after its file was opened is an error, never an exception.
TEST(ReadFile, ReadsTheFilesOfAProcessAndFailsOnceItIsGone) {
    const auto own = read_file("/proc/self/stat", 64 * 1024);
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_TRUE(own->starts_with(std::to_string(::getpid()) + " (")) << *own;

    for (const char* name : {"stat", "cmdline", "status"}) {
        SCOPED_TRACE(name);
        const pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        const UniqueFd opened(::open(("/proc/" + std::to_string(child) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(opened);
        // The link in /proc/self/fd opens the file of the ended process again.
        EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(opened.get()), 64 * 1024),
                  std::unexpected("No such process (os error 3)"));
    }
}

TEST(ExistsNoFollow, SeesLinksEvenDanglingOnes) {
    ScratchDir dir;
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_TRUE(exists_no_follow(dir / "dangling"));
    EXPECT_TRUE(exists_no_follow(dir.path()));
    EXPECT_FALSE(exists_no_follow(dir / "nowhere"));
}

// Appends on a thread of its own and says whether it came back within a
// bound that only keeps a broken append from hanging the test: one stuck in
// the open of a pipe nobody reads is let go by a reader opened there then.
bool append_comes_back(const fs::path& file, std::string_view text) {
    std::promise<void> done;
    auto returned = done.get_future();
    std::thread appending([&] {
        append_to_file(file, text);
        done.set_value();
    });
    const bool in_time = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const UniqueFd release(in_time ? -1 : ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    appending.join();
    return in_time;
}

// What reaches a pipe's reader without waiting.
std::string waiting_in(int reader) {
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

// The program's own log takes a line wherever the user keeps it (a link is
// followed), only when it is a regular file, and never waits on what is there.
TEST(AppendToFile, OnlyARegularFileTakesTheTextAndNothingWaits) {
    struct Case {
        const char* name;
        // Puts what is at `at`; a pipe's reader, when the row opens one, is given back.
        std::function<int(const fs::path& dir, const fs::path& at)> make;
        // Where the text then is, and what that file holds (none: nowhere).
        std::optional<std::string> in_file;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"missing: made", [](const fs::path&, const fs::path&) { return -1; }, "log", "line\n"},
        {"a file: appended",
         [](const fs::path&, const fs::path& at) {
             std::ofstream(at) << "before\n";
             return -1;
         },
         "log", "before\nline\n"},
        {"a link to a file elsewhere: followed",
         [](const fs::path& dir, const fs::path& at) {
             std::ofstream(dir / "elsewhere") << "before\n";
             fs::create_symlink(dir / "elsewhere", at);
             return -1;
         },
         "elsewhere", "before\nline\n"},
        {"a pipe nobody reads",
         [](const fs::path&, const fs::path& at) {
             EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
             return -1;
         },
         std::nullopt, std::nullopt},
        {"a pipe someone reads",
         [](const fs::path&, const fs::path& at) {
             EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
             return ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         std::nullopt, std::nullopt},
        {"a folder",
         [](const fs::path&, const fs::path& at) {
             fs::create_directory(at);
             return -1;
         },
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path at = dir / "log";
        const UniqueFd reader(c.make(dir.path(), at));
        EXPECT_TRUE(append_comes_back(at, "line\n")) << "the append waited on what is there";
        if (c.in_file) {
            EXPECT_EQ(slurp(dir / *c.in_file), *c.expected);
            // One it makes is the user's alone.
            if (std::string_view(c.name).starts_with("missing")) {
                EXPECT_EQ(file_mode_of(dir / *c.in_file), 0600u & ~current_umask());
            }
        }
        if (reader) {
            EXPECT_EQ(waiting_in(reader.get()), "") << "the pipe was written to";
        }
        // Whatever was there is there still, as it was.
        if (!c.in_file) {
            EXPECT_TRUE(fs::is_fifo(at) || fs::is_directory(at));
        }
    }
}

// The one door to a file the user or another program can put in place: a
// regular file opens, as a descriptor that blocks as usual; anything else is
// refused by kind, at once, and is left as it was.
TEST(OpenRegularFile, OnlyARegularFileOpensAndNothingWaits) {
    using Kind = RegularFileError::Kind;
    constexpr auto bound = std::chrono::seconds(10);
    const int read = O_RDONLY;
    const int append = O_WRONLY | O_APPEND | O_CREAT;
    struct Case {
        const char* name;
        // Puts what is at `at`; a pipe's other end, when the row keeps one open, is given back.
        std::function<int(const fs::path& dir, const fs::path& at)> make;
        int flags;
        Links links;
        // None: it opens, and the file then holds `holds`.
        std::optional<RegularFileError> refused;
        const char* holds = "kept";
    };
    const auto nothing = [](const fs::path&, const fs::path&) { return -1; };
    const auto file = [](const fs::path&, const fs::path& at) {
        std::ofstream(at) << "kept";
        return -1;
    };
    const auto pipe = [](const fs::path&, const fs::path& at) {
        EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
        return -1;
    };
    const auto read_pipe = [](const fs::path&, const fs::path& at) {
        EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
        return ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    };
    const auto folder = [](const fs::path&, const fs::path& at) {
        fs::create_directory(at);
        return -1;
    };
    // A relative target is made, as a file, in the row's folder.
    const auto link_to = [](const fs::path& target) {
        return [target](const fs::path& dir, const fs::path& at) {
            if (target.is_relative()) std::ofstream(dir / target) << "kept";
            fs::create_symlink(target.is_relative() ? dir / target : target, at);
            return -1;
        };
    };
    const Case cases[] = {
        {"a file, read", file, read, Links::refuse, std::nullopt},
        {"a file, appended to", file, append, Links::refuse, std::nullopt},
        {"missing, read", nothing, read, Links::follow, RegularFileError{Kind::missing, ENOENT}},
        {"missing, made", nothing, append, Links::refuse, std::nullopt, ""},
        {"a pipe nobody writes, read", pipe, read, Links::follow, RegularFileError{Kind::not_regular, 0}},
        {"a pipe nobody reads, appended to", pipe, append, Links::follow, RegularFileError{Kind::not_regular, ENXIO}},
        {"a pipe someone reads, appended to", read_pipe, append, Links::follow, RegularFileError{Kind::not_regular, 0}},
        {"a folder, read", folder, read, Links::follow, RegularFileError{Kind::not_regular, 0}},
        {"a folder, appended to", folder, append, Links::follow, RegularFileError{Kind::not_regular, EISDIR}},
        {"a link to a file, followed", link_to("elsewhere"), append, Links::follow, std::nullopt},
        {"a link to a file, refused", link_to("elsewhere"), read, Links::refuse, RegularFileError{Kind::link, ELOOP}},
        {"a link to nothing, refused", link_to("/nonexistent-quillmar-target"), append, Links::refuse,
         RegularFileError{Kind::link, ELOOP}},
        {"a link into a missing folder, followed", link_to("/nonexistent-quillmar-folder/log"), append, Links::follow,
         RegularFileError{Kind::missing, ENOENT}},
        {"a device (a link to /dev/null), read", link_to("/dev/null"), read, Links::follow,
         RegularFileError{Kind::not_regular, 0}},
        {"a device (a link to /dev/null), appended to", link_to("/dev/null"), append, Links::follow,
         RegularFileError{Kind::not_regular, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path at = dir / "file";
        const UniqueFd other_end(c.make(dir.path(), at));
        std::optional<std::expected<RegularFile, RegularFileError>> opened;
        EXPECT_TRUE(qm::testing::returns_within(at, bound, [&] { opened = open_regular_file(at, c.flags, c.links); }))
            << "the open waited on what is there";
        ASSERT_TRUE(opened.has_value());
        if (c.refused) {
            EXPECT_EQ(opened->has_value() ? std::optional<RegularFileError>() : opened->error(), c.refused);
            if (c.refused->kind != Kind::missing) {
                EXPECT_TRUE(exists_no_follow(at)) << "what was there went";
            }
            if (other_end) {
                EXPECT_EQ(waiting_in(other_end.get()), "") << "the pipe was written to";
            }
            continue;
        }
        ASSERT_TRUE(opened->has_value()) << opened->error().text();
        EXPECT_TRUE(S_ISREG((*opened)->info.st_mode));
        EXPECT_EQ(::fcntl((*opened)->fd.get(), F_GETFL) & O_NONBLOCK, 0) << "the descriptor does not block";
        EXPECT_NE(::fcntl((*opened)->fd.get(), F_GETFD) & FD_CLOEXEC, 0) << "the descriptor is inherited";
        // What the file held is there still: the door changes nothing.
        EXPECT_EQ(slurp(fs::canonical(at)), c.holds);
        if (std::string_view(c.name).starts_with("missing")) {
            EXPECT_EQ(file_mode_of(at), 0600u & ~current_umask());
        }
    }
}

TEST(FileLockTest, ExcludesASecondHolderInThisProcessOrAnother) {
    ScratchDir dir;
    const auto path = dir / "machine.lock";
    std::ofstream(path) << "content";
    {
        auto held = FileLock::try_lock(path);
        ASSERT_TRUE(held.has_value()) << held.error().text;
        auto second = FileLock::try_lock(path);
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(second.error().held_elsewhere);
    }
    EXPECT_TRUE(FileLock::try_lock(path).has_value());  // released with its holder
    EXPECT_EQ(slurp(path), "content");                  // never truncated

    Command holder = probe({"lock", path.string()});
    holder.stdin_to(Stdio::pipe()).stdout_to(Stdio::pipe());
    auto child = spawn(holder);
    ASSERT_TRUE(child.has_value());
    UniqueFd input = child->take_stdin();
    LineReader lines(child->take_stdout(), 64);
    ASSERT_EQ(lines.next().value(), std::optional<std::string>("locked"));
    auto refused = FileLock::try_lock(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().held_elsewhere);
    input.reset();
    ASSERT_TRUE(child->wait()->success());
    EXPECT_TRUE(FileLock::try_lock(path).has_value());

    auto unopenable = FileLock::try_lock(dir / "absent" / "machine.lock");
    ASSERT_FALSE(unopenable.has_value());
    EXPECT_FALSE(unopenable.error().held_elsewhere);
}

TEST(FileLockTest, KnowsWhetherItsPathStillNamesTheFileItLocked) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool still_named;
    };
    const Case cases[] = {
        {"left as it is", [](const fs::path&) {}, true},
        {"written to", [](const fs::path& path) { std::ofstream(path, std::ios::app) << "more"; }, true},
        {"removed", [](const fs::path& path) { fs::remove(path); }, false},
        {"removed and made again",
         [](const fs::path& path) {
             fs::remove(path);
             std::ofstream(path) << "made again";
         },
         false},
        {"replaced by another regular file",
         [](const fs::path& path) {
             std::ofstream(path.string() + ".new") << "another file";
             fs::rename(path.string() + ".new", path);
         },
         false},
        {"replaced by a link to it",
         [](const fs::path& path) {
             fs::rename(path, path.string() + ".moved");
             fs::create_symlink(path.string() + ".moved", path);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir / "backend.lock";
        auto held = FileLock::try_lock(path);
        ASSERT_TRUE(held.has_value()) << held.error().text;
        c.change(path);
        EXPECT_EQ(held->still_named(), c.still_named);
    }
}

// A lock is a file's: a path that comes to name a file of the same inode
// number on another disk (a second disk mounted over the folder) names
// another file.
TEST(FileLockTest, APathNamingTheSameInodeOnAnotherDiskNamesAnotherFile) {
    ScratchDir dir;
    const fs::path folder = dir / "folder";
    fs::create_directories(folder);
    qm::testing::RowsNotRun not_run;
    std::optional<std::string> why_not;
    std::string failure;
    std::optional<bool> still_named;
    // On a thread of its own: the mounts are in its own namespace, seen by no one else.
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("quillmar-test", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
            why_not = "no mount namespace of the thread's own can be made here";
            return;
        }
        const fs::path path = folder / "backend.lock";
        auto held = FileLock::try_lock(path);
        struct stat locked {};
        if (!held || ::stat(path.c_str(), &locked) != 0) {
            failure = held ? "the locked file cannot be read" : held.error().text;
            return;
        }
        if (::mount("quillmar-test", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
            why_not = "no second disk can be mounted over the folder here";
            return;
        }
        // Files are made on the new disk until one has the locked file's inode number.
        for (int i = 0; i < 256; ++i) {
            const fs::path made = folder / ("file-" + std::to_string(i));
            std::ofstream(made) << "";
            struct stat info {};
            if (::stat(made.c_str(), &info) == 0 && info.st_ino == locked.st_ino) {
                fs::rename(made, path);
                still_named = held->still_named();
                return;
            }
        }
        why_not = "the second disk gave no file the locked file's inode number";
    }).join();
    ASSERT_EQ(failure, "");
    if (why_not) {
        not_run.add("the path names a file of the locked one's inode number on another disk", *why_not);
        GTEST_SKIP() << not_run;
    }
    ASSERT_TRUE(still_named.has_value());
    EXPECT_FALSE(*still_named) << "a file of another disk taken for the one locked";
}

}  // namespace
}  // namespace qm::platform
