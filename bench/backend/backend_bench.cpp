// Launch to healthy against the runtime stand-in (healthy as soon as it
// listens), and the parts our side adds: the health poll interval, the spawn,
// one health request and the check of who holds the port.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "common/smallest.h"
#include "backend/backend_http.h"
#include "backend/launch.h"
#include "backend/socket_owner.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::backend::HealthWait;

const std::string kKey(64, 'b');

// A resource folder with the stand-in installed, made once and removed at exit.
struct ResourceDir {
    fs::path path;
    ResourceDir() {
        std::string pattern = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
        qm::platform::Command install(fs::path(QM_SOURCE_DIR) / "stand-ins/runtime/install-as-runtime");
        install.arg(pattern).stdout_to(qm::platform::Stdio::null());
        auto child = qm::platform::spawn(install);
        if (!child || !child->wait() || !fs::exists(path / "web/index.html")) std::abort();
    }
    ~ResourceDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& resource_dir() {
    static const ResourceDir dir;
    return dir.path;
}

std::expected<qm::backend::StartedBackend, qm::backend::LaunchError> launch(const HealthWait& wait) {
    const fs::path& dir = resource_dir();
    return qm::backend::start_installed_backend(dir / "runtime/peldacode-runtime.exe", std::nullopt,
                                                dir / "data/home", dir / "web", dir / "data/backend.log", kKey,
                                                "0.3.20", wait);
}

void stop(qm::backend::StartedBackend& started) {
    (void)started.child.kill();
    (void)started.child.wait();
}

// The shipped wait (25 ms doubling up to 300 ms), a fixed 300 ms and a fixed
// tight one: the differences are what the pauses cost a quick backend.
void BM_LaunchToHealthy(benchmark::State& state) {
    const HealthWait wait{.limit = 90'000ms,
                          .interval = std::chrono::milliseconds(state.range(0)),
                          .first_interval = std::chrono::milliseconds(state.range(1))};
    for (auto _ : state) {
        auto started = launch(wait);
        if (!started) {
            state.SkipWithError(started.error().text.c_str());
            return;
        }
        state.PauseTiming();
        stop(*started);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaunchToHealthy)
    ->Args({300, 25})
    ->Args({300, 300})
    ->Args({5, 5})
    ->ArgNames({"interval", "first"})
    ->Unit(benchmark::kMillisecond)->Iterations(qm::bench::iterations(10))->UseRealTime();

void BM_SpawnAndReap(benchmark::State& state) {
    for (auto _ : state) {
        auto child = qm::platform::spawn(qm::platform::Command("/bin/true"));
        benchmark::DoNotOptimize(child->wait());
    }
}
BENCHMARK(BM_SpawnAndReap)->Unit(benchmark::kMicrosecond);

// One health request and one ownership check against a running backend.
void BM_HealthProbe(benchmark::State& state) {
    auto started = launch(HealthWait{.limit = 90'000ms, .interval = 5ms});
    if (!started) {
        state.SkipWithError(started.error().text.c_str());
        return;
    }
    const auto pid = started->child.id();
    for (auto _ : state) {
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(
                qm::backend::backend_simple_request(started->port, "GET", "/api/health/quick", std::nullopt));
        } else {
            benchmark::DoNotOptimize(qm::backend::loopback_listener_owned_by(started->port, pid));
        }
    }
    stop(*started);
}
BENCHMARK(BM_HealthProbe)->Arg(0)->Arg(1)->ArgNames({"ownership_check"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
