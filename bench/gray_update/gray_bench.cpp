// The time of gray_update_status through the real dispatcher, next to the
// same call refused by the window guard (the dispatch alone); and of a gray
// check that finds nothing against the loopback rollout stand-in, next to the
// same request sent and read without the check's rules.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "common/smallest.h"
#include "framework/harness.h"
#include "gray_update/rollout_fixture.h"
#include "main/app_main.h"
#include "main/configuration.h"

namespace {

using Clock = std::chrono::steady_clock;
using qm::framework::headless::CallerSpec;
namespace gray = qm::gray_update;

const CallerSpec versions_page{.label = "versions", .url = "app://localhost/versions.html"};
// Same label as versions_page and a URL that differs only in its query; the loop below counts on
// this caller being refused, so the query has to stay.
const CallerSpec other_page{.label = "versions", .url = "app://localhost/versions.html?tab=1"};

// Reads the monotonic clock, so a change of the system time during a run cannot distort a span.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times both calls by hand inside one iteration, so a slow spell of the machine falls on both
// sums. The temporary folder is declared first and so is destroyed last, after the driver and the
// app.
void BM_GrayStatus(benchmark::State& state) {
    qm::testing::TempDir temp;
    // Both variables are set before build_app runs, so paths that the assembly derives from them
    // fall inside the temporary folder.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", (temp / "data").string()};
    qm::testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (temp / "config").string()};
    qm::framework::headless::Driver driver;
    // The update-capable program's own assembly; its setup hook does
    // nothing, so that no update check goes out at start-up.
    qm::main::StartOptions options;
    options.identifier = "com.pelda.quillmar";
    options.bundle_type_known = true;
    options.resource_dir = temp / "resources";
    options.setup = [](qm::framework::App&) -> std::expected<void, std::string> { return {}; };
    auto app = qm::main::build_app(qm::main::build_context_config(options.identifier), options, driver.engine()).value();
    driver.start(app, qm::main::on_run_event);

    double status_seconds = 0, refused_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto status = driver.call(versions_page, "gray_update_status");
        status_seconds += seconds_since(start);
        start = Clock::now();
        auto refused = driver.call(other_page, "gray_update_status");
        refused_seconds += seconds_since(start);
        // The second call must be answered, but with ok false: were it let through, the body would
        // run in both spans and the ratio would no longer isolate the dispatch.
        if (!status || !status->ok || !refused || refused->ok) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    // Sum in seconds to microseconds per call: 0.03 s over 300 iterations gives 100.
    state.counters["status_us"] = status_seconds / n * 1e6;
    state.counters["dispatch_only_us"] = refused_seconds / n * 1e6;
    // Both sums cover the same iterations, so the count cancels out; 1 would mean that the body
    // adds nothing to the dispatch.
    state.counters["ratio"] = status_seconds / refused_seconds;
}
// The benchmark's own time column spans both calls and the check of their answers; the separate
// figures are in the counters.
BENCHMARK(BM_GrayStatus)->Iterations(qm::bench::iterations(300))->Unit(benchmark::kMicrosecond);

void BM_CheckFindsNothing(benchmark::State& state) {
    qm::testing::TempDir temp;
    gray::testing::RolloutStandIn service(temp);
    service.script(gray::testing::json::array(
        {gray::testing::route("POST", gray::testing::api + "/check",
                              {{"status", 204}, {"headers", {{"X-Quillmar-Rollout-Status", "up_to_date"}}}})}));
    // One client and one token serve both timed requests, so neither side gains from a different
    // set-up.
    gray::RolloutAccess access{std::string(40, 'E'), gray::build_rollout_client(service.transport()).value()};

    double check_seconds = 0, plain_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto outcome = gray::rollout_check(access, "0.3.20");
        check_seconds += seconds_since(start);
        start = Clock::now();
        // Goes through the same client with the same body cap, but its callback accepts everything
        // and the reply is not interpreted within the timed span.
        auto plain = access.client.send(
            gray::rollout_request("/check", gray::check_limit, access.token, R"({"platform":"windows-x86_64-nsis"})"),
            gray::json_body_cap, [](int) { return true; });
        plain_seconds += seconds_since(start);
        if (!outcome || !std::holds_alternative<qm::records::RolloutStatus>(*outcome) || !plain ||
            plain->head.status != 204) {
            state.SkipWithError("unexpected answer");
            return;
        }
        // Runs after both spans have closed, so its cost enters neither sum.
        service.clear_log();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["check_ms"] = check_seconds / n * 1e3;
    state.counters["plain_request_ms"] = plain_seconds / n * 1e3;
    state.counters["ratio"] = check_seconds / plain_seconds;
}
BENCHMARK(BM_CheckFindsNothing)->Iterations(qm::bench::iterations(50))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
