#pragma once
// The Tailscale stand-in as the tests use it: first on PATH, a temporary HOME,
// and a scenario folder that says, per sub-command, what the program prints,
// how long it takes and how it ends. Every call is logged there. The fixture
// fails a test that leaves a child, or any process started from its scenario
// folder, behind.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/test_support.h"
#include "platform/files.h"
#include "reach/tailscale_cli.h"

namespace qm::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path tailscale_standin_dir() { return source_dir() / "stand-ins" / "tailscale"; }

// The processes still alive whose environment names this scenario folder.
inline std::set<pid_t> processes_of_scenario(const fs::path& scenario) {
    const std::string marker = "QUILLMAR_TAILSCALE_SCENARIO=" + scenario.string();
    std::set<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Nothing to read when the process ended meanwhile (or is not ours).
        std::istringstream entries(qm::platform::read_file(it->path() / "environ", 1 << 20).value_or(""));
        for (std::string entry; std::getline(entries, entry, '\0');) {
            if (entry == marker) {
                found.insert(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

class TailscaleStandIn {
public:
    TailscaleStandIn()
        : path_("PATH", tailscale_standin_dir().string() + ":/usr/bin:/bin"),
          home_("HOME", (dir_ / "home").string()),
          scenario_env_("QUILLMAR_TAILSCALE_SCENARIO", (dir_ / "scenario").string()) {
        fs::create_directories(dir_ / "scenario");
        fs::create_directories(dir_ / "home");
    }

    ~TailscaleStandIn() {
        // A helper that left the program's group is the test's to end.
        for (const auto& call : log()) {
            if (call.contains("grandchild") && call.value("escape", false))
                ::kill(call["grandchild"].get<pid_t>(), SIGKILL);
        }
        EXPECT_TRUE(children_of_self().empty()) << "a child was left behind";
        std::set<pid_t> left = processes_of_scenario(scenario());
        // A killed process may take a moment to leave /proc.
        for (int i = 0; i < 200 && !left.empty(); ++i) {
            std::this_thread::sleep_for(10ms);
            left = processes_of_scenario(scenario());
        }
        EXPECT_TRUE(left.empty()) << "a tailscale stand-in process was left behind";
    }

    TailscaleStandIn(const TailscaleStandIn&) = delete;
    TailscaleStandIn& operator=(const TailscaleStandIn&) = delete;

    fs::path root() const { return dir_.path(); }
    fs::path scenario() const { return dir_ / "scenario"; }

    // What the program does for one key: "status", "serve-status",
    // "serve-bg", "serve-off".
    void set(const std::string& key, const nlohmann::json& spec) {
        std::ofstream out(scenario() / (key + ".json"), std::ios::trunc);
        out << spec.dump();
    }

    // Takes the program off PATH for the rest of the test: no client at all.
    void hide_program() { path_hidden_.emplace("PATH", (dir_ / "home").string()); }

    // Answers `key` with `spec`, or, without one, hides the program.
    void set_or_hide(const std::string& key, const std::optional<nlohmann::json>& spec) {
        if (spec)
            set(key, *spec);
        else
            hide_program();
    }

    // Every logged entry: calls ({"argv", "key", "be_cli", "pid", "own_group",
    // "stdin"}) and helpers started ({"grandchild", "of", "escape"}).
    std::vector<nlohmann::json> log() const {
        std::vector<nlohmann::json> entries;
        std::ifstream in(scenario() / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
        }
        return entries;
    }

    // The argument vectors of the calls, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> found;
        for (const auto& entry : log()) {
            if (entry.contains("argv")) found.push_back(entry["argv"].get<std::vector<std::string>>());
        }
        return found;
    }

    // Limits for runs that are meant to end by themselves: room for a slow
    // start of the program on a busy machine. A test that wants a run to time
    // out shortens the limit in question.
    static reach::TailscaleTimings patient() {
        reach::TailscaleTimings timings;
        timings.status_limit = 20s;
        timings.serve_status_limit = 20s;
        timings.off_limit = 20s;
        return timings;
    }

    // How the tests reach the stand-in: no app folder, limits as given.
    reach::TailscaleAccess access(reach::TailscaleTimings timings = patient()) const {
        return reach::TailscaleAccess{.app_folder = dir_ / "no-app", .timings = timings};
    }

private:
    TempDir dir_;  // first: the variables below name folders in it
    ScopedEnv path_;
    ScopedEnv home_;
    ScopedEnv scenario_env_;
    std::optional<ScopedEnv> path_hidden_;
};

// A status document of a running client named `device`.
inline nlohmann::json running_status(const std::string& device = "desk.tail1234.ts.net.") {
    return {{"BackendState", "Running"},
            {"Self", {{"DNSName", device}, {"HostName", "desk"}, {"Online", true}}},
            {"CurrentTailnet", {{"MagicDNSSuffix", "tail1234.ts.net"}}},
            {"Peer", nlohmann::json::object()}};
}

}  // namespace qm::testing
