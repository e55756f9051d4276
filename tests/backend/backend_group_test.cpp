// The backend's process group recorded beside the data folder's lock: what a
// start does with a backend that an earlier, killed run of the program left
// running, and with records that no longer name such a backend.

#include "backend/backend_group.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/test_support.h"
#include "platform/process.h"

namespace qm::backend {
namespace {

using namespace std::chrono_literals;
using platform::testing::ended_or_zombie;
using platform::testing::ends_soon;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

const fs::path python = "/usr/bin/python3";

// A backend stand-in: leaves a helper in its group, prints the helper's id
// and serves until it is killed (ten minutes at most). With "ignore" it and
// its helper ignore SIGTERM.
constexpr const char* backend_script = R"py(
import signal, subprocess, sys, time
if sys.argv[1] == "ignore":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
print(helper.pid, flush=True)
time.sleep(600)
)py";

struct Started {
    platform::Child child;
    pid_t helper;
    std::vector<std::string> argv;
};

Started start_backend(const std::string& mode) {
    std::vector<std::string> argv{python.string(), "-c", backend_script, mode, "server", "--port", "1"};
    platform::Command command(python);
    command.args({argv.begin() + 1, argv.end()});
    command.stdin_to(platform::Stdio::null()).stdout_to(platform::Stdio::pipe()).new_process_group();
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    platform::UniqueFd out = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return Started{std::move(*child), static_cast<pid_t>(std::stol(line)), argv};
}

TEST(EarlierBackend, OnlyTheRecordedBackendOfThisRuntimeIsEndedWithItsGroup) {
    using Change = std::function<void(nlohmann::json&)>;
    struct Case {
        const char* name;
        const char* mode;
        Change change;              // made to the record before the start looks at it
        fs::path program;           // what the start would run
        bool ended;                 // the backend and its helper are gone afterwards
        std::optional<int> signal;  // the signal that ended it
    };
    const Change as_recorded = [](nlohmann::json&) {};
    const Case cases[] = {
        {"recorded, ends on SIGTERM", "term", as_recorded, python, true, SIGTERM},
        {"recorded, ignores SIGTERM", "ignore", as_recorded, python, true, SIGKILL},
        {"another runtime than this start runs", "term", as_recorded, "/opt/other/runtime", false, std::nullopt},
        {"its id belongs to another process since",
         "term", [](nlohmann::json& r) { r["start"] = r["start"].get<std::uint64_t>() + 1; }, python, false,
         std::nullopt},
        {"started with other arguments", "term", [](nlohmann::json& r) { r["argv"].back() = "2"; }, python, false,
         std::nullopt},
        {"recorded in an earlier boot", "term", [](nlohmann::json& r) { r["boot"] = "an-earlier-boot"; }, python,
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "backend.pgid";
        Started backend = start_backend(c.mode);
        {
            const auto record = record_backend_group(file, backend.child.id(), backend.argv);
            ASSERT_NE(record, nullptr);
            const std::string kept = read_file(file);
            auto json = nlohmann::json::parse(kept);
            c.change(json);
            // The record outlives the program that was killed: written back as it was left.
            write_file(dir / "left", json.dump());
        }
        fs::rename(dir / "left", file);

        const auto ended = end_earlier_backend(file, c.program, {.term = 300ms, .kill = 5s});
        ASSERT_TRUE(ended.has_value()) << ended.error();
        EXPECT_FALSE(fs::exists(file)) << "the record stays after it was looked at";
        if (c.ended) {
            EXPECT_EQ(backend.child.wait()->signal(), c.signal);
            EXPECT_TRUE(ends_soon(backend.helper)) << "the helper in the backend's group was left running";
        } else {
            EXPECT_FALSE(ended_or_zombie(backend.child.id())) << "a process that is not the recorded backend was ended";
            EXPECT_FALSE(ended_or_zombie(backend.helper));
            ASSERT_TRUE(backend.child.kill().has_value());
            (void)backend.child.wait();
            EXPECT_TRUE(ends_soon(backend.helper));
        }
    }
}

TEST(EarlierBackend, ARecordOfNothingRunningIsDropped) {
    struct Case {
        const char* name;
        std::function<std::string()> record;
    };
    const Case cases[] = {
        {"the backend has ended",
         [] {
             Started gone = start_backend("term");
             const nlohmann::json record = {{"pid", gone.child.id()}, {"start", 1}, {"boot", "b"}, {"argv", gone.argv}};
             (void)gone.child.kill();
             (void)gone.child.wait();
             EXPECT_TRUE(ends_soon(gone.helper));
             return record.dump();
         }},
        {"not a record", [] { return std::string("{\"pid\": \"12\""); }},
        {"no arguments", [] { return nlohmann::json({{"pid", 12}, {"start", 1}, {"boot", "b"}, {"argv", nlohmann::json::array()}}).dump(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "backend.pgid";
        write_file(file, c.record());
        EXPECT_TRUE(end_earlier_backend(file, python).has_value());
        EXPECT_FALSE(fs::exists(file));
    }
    TempDir dir;
    EXPECT_TRUE(end_earlier_backend(dir / "backend.pgid", python).has_value()) << "no record at all";
}

TEST(BackendGroupRecord, IsPrivateAndGoesWithItsLastCopyUnlessALaterStartRecordedItsOwn) {
    TempDir dir;
    const fs::path file = dir / "backend.pgid";
    Started first = start_backend("term");
    auto record = record_backend_group(file, first.child.id(), first.argv);
    ASSERT_NE(record, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto json = nlohmann::json::parse(read_file(file));
    EXPECT_EQ(json["pid"], first.child.id());
    EXPECT_EQ(json["argv"], first.argv);

    auto copy = record;
    record.reset();
    EXPECT_TRUE(fs::exists(file)) << "removed while a copy is left";
    copy.reset();
    EXPECT_FALSE(fs::exists(file));

    Started second = start_backend("term");
    auto old_record = record_backend_group(file, first.child.id(), first.argv);
    auto new_record = record_backend_group(file, second.child.id(), second.argv);
    old_record.reset();
    EXPECT_TRUE(fs::exists(file)) << "the record of a later backend went with an earlier one's";
    new_record.reset();
    EXPECT_FALSE(fs::exists(file));
    for (Started* s : {&first, &second}) {
        (void)s->child.kill();
        (void)s->child.wait();
        EXPECT_TRUE(ends_soon(s->helper));
    }
}

}  // namespace
}  // namespace qm::backend
