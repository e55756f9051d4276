// From start_connector to the first "online" status against a stand-in child
// that reports it at once, next to a plain spawn of the same child that
// reads its first line; and the cost of one computers_get body.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/smallest.h"
#include "connector/computers_window.h"
#include "connector/connector_child.h"
#include "connector/connector_manager.h"
#include "connector/connector_runtime.h"
#include "connector/credentials.h"
#include "connector/registrations.h"
#include "connector/supervision.h"
#include "framework/headless/driver.h"
#include "main/app_main.h"
#include "main/configuration.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace connector = qm::connector;

std::string hex32_of(int n) {
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%032x", n);
    return buffer;
}

qm::records::Registration registration(int n) {
    return {.origin = "https://home.example",
            .home_instance_id = hex32_of(n),
            .connector_id = std::string(32, 'c'),
            .name = "书房电脑",
            .paired_principal_id = std::string(32, '1'),
            .credential_epoch = std::string(32, '2'),
            .trust_epoch = std::string(32, '3'),
            .storage = qm::records::CredentialStorage::private_file,
            .enabled = true};
}

// The application on the headless engine in a private folder, the stand-in
// installed as its runtime, and `count` pairings with their credentials.
struct Bench {
    fs::path root;
    qm::framework::headless::Driver driver;
    std::optional<qm::framework::App> app;
    fs::path connections;

    explicit Bench(int count) {
        std::string pattern = (fs::temp_directory_path() / "qm-bench-connector-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        qm::platform::Command install(fs::path(QM_SOURCE_DIR) / "stand-ins/runtime/install-as-runtime");
        install.arg((root / "resources").string()).arg("--no-web").stdout_to(qm::platform::Stdio::null());
        if (!qm::platform::spawn(install)->wait()) std::abort();
        // The program's own assembly; its setup hook does nothing, so that
        // no start-up of the connectors races the pairings made below.
        qm::main::StartOptions options;
        options.identifier = std::string(qm::main::dev_identifier);
        options.resource_dir = root / "resources";
        options.setup = [](qm::framework::App&) -> std::expected<void, std::string> { return {}; };
        app.emplace(qm::main::build_app(qm::main::build_context_config(options.identifier), options, driver.engine())
                        .value());
        driver.start(*app, qm::main::on_run_event);
        connections = connector::connections_dir(*app).value();
        auto& manager = app->state<connector::ConnectorManager>();
        if (!connector::load_registrations(manager, connections)) std::abort();
        auto state = manager.state.lock();
        for (int i = 0; i < count; ++i) {
            const auto r = registration(i);
            if (!connector::add_registration(connections, *state->configuration, r)) std::abort();
            if (!connector::store_computer_credential(*manager.secret_store, connector::secrets_dir_of(connections),
                                                      connector::credential_identity(r), r.storage,
                                                      std::string(40, 'k')))
                std::abort();
        }
    }
    ~Bench() {
        connector::stop_all_connectors(manager());
        manager().wait_for_threads(10s);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    connector::ConnectorManager& manager() { return app->state<connector::ConnectorManager>(); }
};

bool online(connector::ConnectorManager& manager, const std::string& home) {
    auto state = manager.state.lock();
    const auto found = state->connectors.find(home);
    return found != state->connectors.end() && found->second.status == connector::ConnectorStatus::online;
}

// Each iteration times both: the connector's start to "online", and a plain
// spawn of the same child that writes the same request and reads its first
// line. The ratio is what the connector adds over the child itself.
void BM_StartToOnline(benchmark::State& state) {
    Bench bench(1);
    auto& manager = bench.manager();
    const auto r = registration(0);
    const auto runtime = connector::locate_connector_runtime(*bench.app).value();
    const auto request = connector::connect_request(r, false, std::string(40, 'k'));
    double connector_seconds = 0, plain_seconds = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        {
            auto operation = manager.operation.lock();
            if (!connector::start_connector(*bench.app, r, runtime, bench.connections)) {
                state.SkipWithError("start failed");
                return;
            }
        }
        while (!online(manager, r.home_instance_id)) std::this_thread::yield();
        const auto reached = Clock::now();

        auto command = connector::runtime_command(runtime, bench.connections);
        command.arg("computer-connector");
        const auto plain_started = Clock::now();
        auto child = connector::spawn_connector_child(command, request, connector::connector_line_cap).value();
        auto output = child->take_output();
        (void)output->receive_for(30s);
        const auto plain_reached = Clock::now();

        state.PauseTiming();
        connector_seconds += std::chrono::duration<double>(reached - started).count();
        plain_seconds += std::chrono::duration<double>(plain_reached - plain_started).count();
        child.reset();
        connector::stop_all_connectors(manager);
        manager.wait_for_threads(10s);
        manager.exiting = false;
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["connector_ms"] = connector_seconds / n * 1000;
    state.counters["plain_spawn_ms"] = plain_seconds / n * 1000;
    state.counters["ratio"] = connector_seconds / plain_seconds;
}
BENCHMARK(BM_StartToOnline)->Unit(benchmark::kMillisecond)->Iterations(qm::bench::iterations(10))->UseRealTime();

// The body of computers_get with 16 pairings loaded, its reply written.
void BM_ComputersGet(benchmark::State& state) {
    Bench bench(16);
    for (auto _ : state) {
        auto view = connector::computers_get_task(*bench.app);
        benchmark::DoNotOptimize(qm::records::computers_view_to_json(view.value()));
    }
}
BENCHMARK(BM_ComputersGet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
