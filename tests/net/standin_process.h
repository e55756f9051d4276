#pragma once
// Service stand-ins as real processes on loopback for the C++ tests: a test CA
// made with stand-ins/tls/make-test-ca, and the scripted servers
// (update-service, model-service) started with a scenario file, read back
// through their request logs.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "places/temp_dir.h"
#include "platform/process.h"

namespace qm::testing {

namespace fs = std::filesystem;

inline fs::path source_dir() { return QM_SOURCE_DIR; }
inline fs::path standins_dir() { return source_dir() / "stand-ins"; }

// Runs a program to its end (argv only) and returns its exit code. Its error
// output goes to the test's log unless `quiet`.
inline int run_program(const fs::path& program, const std::vector<std::string>& args, bool quiet = false) {
    platform::Command command(program);
    command.args(args).stdin_to(platform::Stdio::null()).stdout_to(platform::Stdio::null());
    if (quiet) command.stderr_to(platform::Stdio::null());
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error());
    auto status = child->wait();
    if (!status) throw std::runtime_error(status.error().text());
    return status->code().value_or(-1);
}

// A CA made at test time and a server certificate for the given names.
class TestCa {
public:
    explicit TestCa(const fs::path& dir, const std::vector<std::string>& names = {"localhost"},
                    const std::vector<std::string>& ips = {"127.0.0.1"})
        : dir_(dir) {
        std::vector<std::string> args{dir.string()};
        for (const auto& name : names) args.insert(args.end(), {"--name", name});
        for (const auto& ip : ips) args.insert(args.end(), {"--ip", ip});
        if (run_program(standins_dir() / "tls" / "make-test-ca", args) != 0)
            throw std::runtime_error("make-test-ca failed");
    }
    const fs::path& dir() const { return dir_; }
    fs::path ca_file() const { return dir_ / "ca.pem"; }

private:
    fs::path dir_;
};

// One stand-in process; it ends when this object closes its standard input.
class StandIn {
public:
    // program: "update-service", "model-service" or "proxy". tls_dir: a TestCa folder, or none for
    // plain http. extra: further arguments ("--host", "::1").
    StandIn(const std::string& program, fs::path scenario, const std::optional<fs::path>& tls_dir, fs::path log,
            const std::vector<std::string>& extra = {})
        : scenario_(std::move(scenario)), log_(std::move(log)) {
        platform::Command command(standins_dir() / program / program);
        command.args({"--scenario", scenario_.string(), "--log", log_.string()});
        command.args(extra);
        if (tls_dir) command.args({"--tls-dir", tls_dir->string()});
        else if (program == "update-service") command.arg("--plain");
        command.env_set("PYTHONDONTWRITEBYTECODE", "1")
            .stdin_to(platform::Stdio::pipe())
            .stdout_to(platform::Stdio::pipe());
        if (!fs::exists(scenario_)) write_file(scenario_, "{}");
        auto child = platform::spawn(command);
        if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
        child_.emplace(std::move(*child));
        stdin_ = child_->take_stdin();
        stdout_ = child_->take_stdout();
        const auto line = read_ready_line();
        port_ = nlohmann::json::parse(line).at("port").get<std::uint16_t>();
    }

    ~StandIn() {
        stdin_.reset();  // the stand-in ends at the end of its input
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            auto done = child_->try_wait();
            if (!done || *done) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        child_.reset();  // the handle kills and reaps it
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::uint16_t port() const { return port_; }

    // Replaces the scenario; the stand-in reads it again for the next request.
    void script(const nlohmann::json& scenario) const { write_file(scenario_, scenario.dump()); }

    // Every request received so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> entries;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
        return entries;
    }
    void clear_log() const { write_file(log_, ""); }

private:
    std::string read_ready_line() {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char c = 0;
        while (std::chrono::steady_clock::now() < end) {
            pollfd entry{.fd = stdout_.get(), .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            const ssize_t got = ::read(stdout_.get(), &c, 1);
            if (got <= 0) throw std::runtime_error("the stand-in ended before it listened");
            if (c == '\n') return line;
            line.push_back(c);
        }
        throw std::runtime_error("the stand-in did not start listening");
    }

    fs::path scenario_;
    fs::path log_;
    std::optional<platform::Child> child_;
    platform::UniqueFd stdin_;
    platform::UniqueFd stdout_;
    std::uint16_t port_ = 0;
};

// The value of the first request header with this name (any case), or none.
inline std::optional<std::string> request_header(const nlohmann::json& request, const std::string& name) {
    for (const auto& header : request.at("headers")) {
        std::string key = header.at(0).get<std::string>();
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i) same = std::tolower(key[i]) == std::tolower(name[i]);
        if (same) return header.at(1).get<std::string>();
    }
    return std::nullopt;
}

}  // namespace qm::testing
