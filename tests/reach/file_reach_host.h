#pragma once
// Reach's view of the program backed by real state files in a temporary
// folder: local-server.json under one lock, public-url in the data folder,
// the phase and the events kept for the test, and a backend restart that
// records, like the real bring-up, the address it started on.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "net/server_url.h"
#include "places/temp_dir.h"
#include "places/state_files.h"
#include "reach/reach_host.h"

namespace qm::testing {

namespace fs = std::filesystem;

class FileReachHost : public reach::ReachHost {
public:
    FileReachHost(fs::path state, fs::path data) : state_(std::move(state)), data_(std::move(data)) {
        fs::create_directories(state_);
        fs::create_directories(data_);
    }

    std::expected<fs::path, std::string> data_dir() override {
        if (!folders_known) return std::unexpected(std::string("no application folders"));
        return data_;
    }

    records::LocalState load_local_state() override { return places::load_local_state(state_, data_); }

    std::expected<void, std::string> update_local_state(
        const std::function<bool(records::LocalState&)>& change) override {
        std::lock_guard lock(file_mutex_);
        records::LocalState state = places::load_local_state(state_, data_);
        if (!change(state)) return {};
        return places::save_local_state(state_, state);
    }

    places::HomePhase phase() override {
        std::lock_guard lock(mutex_);
        return phase_;
    }

    void emit_reach(const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back(payload);
    }

    std::expected<void, std::string> restart_backend() override {
        ++restarts;
        {
            std::lock_guard lock(mutex_);
            public_url_at_restart_ = read_if_present(data_ / "public-url");
        }
        if (fail_restart) return std::unexpected(std::string("后端已退出"));
        const std::uint16_t port = restart_port.load();
        (void)update_local_state([&](records::LocalState& state) {
            state.url = net::local_origin(port);
            return true;
        });
        if (on_restarted) on_restarted(port);
        return {};
    }

    bool exiting() override { return exiting_flag.load(); }

    // ---- for the test

    void set_phase(places::HomePhase phase) {
        std::lock_guard lock(mutex_);
        phase_ = phase;
    }
    std::vector<nlohmann::json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::optional<std::string> public_url_at_restart() {
        std::lock_guard lock(mutex_);
        return public_url_at_restart_;
    }
    void save(const records::LocalState& state) { ASSERT_TRUE(places::save_local_state(state_, state).has_value()); }
    const fs::path& state_dir() const { return state_; }
    const fs::path& data() const { return data_; }

    std::atomic<bool> folders_known{true};
    std::atomic<bool> fail_restart{false};
    std::atomic<std::uint16_t> restart_port{5000};
    std::atomic<int> restarts{0};
    std::atomic<bool> exiting_flag{false};
    // Called after a successful restart with its port, as the bring-up would
    // report a running backend.
    std::function<void(std::uint16_t)> on_restarted;

private:
    static std::optional<std::string> read_if_present(const fs::path& file) {
        if (!fs::exists(file)) return std::nullopt;
        return read_file(file);
    }

    fs::path state_;
    fs::path data_;
    std::mutex file_mutex_;
    std::mutex mutex_;
    places::HomePhase phase_ = places::HomePhase::running;
    std::vector<nlohmann::json> events_;
    std::optional<std::string> public_url_at_restart_;
};

}  // namespace qm::testing
