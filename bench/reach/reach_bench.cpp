// What reach costs against the Tailscale stand-in, each beside the plain
// alternative in the same run:
// - the tailnet query that the local server status makes on the main thread
//   for a shared home, against starting the same program and reading its
//   output with nothing else around it;
// - from a stop request to the answer of a publishing run whose client hangs,
//   against killing and reaping a hanging program directly.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/smallest.h"
#include "platform/child_output.h"
#include "platform/process.h"
#include "reach/serve_publish.h"
#include "reach/tailscale_status.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kStandIn = fs::path(QM_SOURCE_DIR) / "stand-ins/tailscale";

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

// A scenario folder with a healthy client whose publishing run hangs, put in
// place once for the whole run and removed at exit.
class Scenario {
public:
    Scenario() {
        std::string pattern = (fs::temp_directory_path() / "qm-bench-reach-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir_ = pattern;
        write(dir_ / "status.json",
              R"({"stdout_json": {"BackendState": "Running", "Self": {"DNSName": "desk.tail1234.ts.net."},)"
              R"( "CurrentTailnet": {"MagicDNSSuffix": "tail1234.ts.net"}, "Peer": {}}})");
        write(dir_ / "serve-status.json", R"({"stdout_json": {}})");
        write(dir_ / "serve-bg.json", R"({"then": "hang"})");
        ::setenv("QUILLMAR_TAILSCALE_SCENARIO", pattern.c_str(), 1);
        ::setenv("PATH", (kStandIn.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~Scenario() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_;
};

void scenario() { static const Scenario once; }

void BM_TailnetQueryOfASharedHome(benchmark::State& state) {
    scenario();
    const qm::reach::TailscaleAccess access;
    for (auto _ : state) {
        if (qm::reach::tailnet_down("https://desk.tail1234.ts.net", access)) {
            state.SkipWithError("the stand-in did not report itself on");
            return;
        }
    }
}
BENCHMARK(BM_TailnetQueryOfASharedHome)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(qm::bench::min_time(2.0));

void BM_PlainRunOfTheSameProgram(benchmark::State& state) {
    scenario();
    for (auto _ : state) {
        qm::platform::Command command(kStandIn / "tailscale");
        command.args({"status", "--json"})
            .stdin_to(qm::platform::Stdio::null())
            .stdout_to(qm::platform::Stdio::pipe())
            .stderr_to(qm::platform::Stdio::pipe());
        auto child = qm::platform::spawn(command);
        std::string out;
        (void)qm::platform::drain_child_output(*child, [&](std::string_view piece) { out += piece; });
        benchmark::DoNotOptimize(child->wait());
    }
}
BENCHMARK(BM_PlainRunOfTheSameProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(qm::bench::min_time(2.0));

// The shipped poll interval of a publishing run (200 ms) and a tight one.
void BM_StopToAnswerOfAHangingPublish(benchmark::State& state) {
    scenario();
    qm::reach::TailscaleAccess access;
    access.timings.publish_poll = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<Clock::time_point> asked{};
        std::thread stopper([&] {
            // Well after the client has started and gone quiet.
            std::this_thread::sleep_for(600ms);
            asked = Clock::now();
            stop = true;
        });
        const auto outcome = qm::reach::enable_tailscale_serve(access, 5000, {}, [&] { return stop.load(); });
        const auto answered = Clock::now();
        stopper.join();
        if (outcome || outcome.error().kind != qm::reach::ServeError::Kind::stopped) {
            state.SkipWithError("the run did not end as stopped");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(answered - asked.load()).count());
    }
}
BENCHMARK(BM_StopToAnswerOfAHangingPublish)->Arg(200)->Arg(5)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(qm::bench::iterations(10));

void BM_KillAndReapAHangingProgram(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto child = qm::platform::spawn(qm::platform::Command("/usr/bin/sleep").arg("3600"));
        state.ResumeTiming();
        (void)child->kill();
        benchmark::DoNotOptimize(child->wait());
    }
}
BENCHMARK(BM_KillAndReapAHangingProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qm::bench::iterations(10));

}  // namespace

BENCHMARK_MAIN();
