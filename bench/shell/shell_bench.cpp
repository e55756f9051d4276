// A backup of a home of some hundreds of megabytes through local_server_backup
// against plain `tar -czf` of the same folder in the same run (the counter
// "ratio" is ours / plain), local_server_status when no public address is
// saved (no Tailscale query is made then), and local_server_diagnostics on a
// backend.log whose last megabyte is made of hostile lines (tokens and values
// of tens of thousands of bytes, long runs of letters and digits, credentials
// in every form it hides) against reading the same bytes.
//
//   build/release/bin/bench_shell [--benchmark_filter=...]
//   QM_BENCH_HOME_MB=300 sets the home's size (default 300; 4 in the smallest
//   form, QM_BENCH_SMALLEST=1).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "common/smallest.h"
#include "framework/headless/driver.h"
#include "framework/opener.h"
#include "main/app_main.h"
#include "main/configuration.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "work/detached_thread.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A private folder with XDG folders pointing into it, removed at the end.
struct Scratch {
    fs::path root;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "qm-bench-shell-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path data() const { return root / "data" / "com.pelda.quillmar" / "desktop-home"; }
    fs::path state() const { return root / "config" / "com.pelda.quillmar" / "desktop-home"; }
};

// A home like a used one: a database-like file of mixed text and noise, and
// many small files.
void fill_home(const fs::path& home, std::size_t megabytes) {
    fs::create_directories(home / "files");
    std::mt19937_64 random(42);
    std::string chunk(1 << 20, '\0');
    std::ofstream db(home / "home.db", std::ios::binary);
    for (std::size_t mb = 0; mb < megabytes; ++mb) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            const std::uint64_t word = random();
            // Half the bytes are text-like, half are noise: roughly 2:1 under gzip.
            for (std::size_t b = 0; b < 8; ++b)
                chunk[i + b] = (i / 4096) % 2 ? static_cast<char>(word >> (8 * b)) : static_cast<char>('a' + (word >> (8 * b)) % 16);
        }
        db.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    for (int i = 0; i < 2000; ++i) std::ofstream(home / "files" / ("note-" + std::to_string(i) + ".md")) << "note " << i << "\n";
    std::ofstream(home.parent_path() / "owner-key") << std::string(64, 'a');
}

double plain_tar_seconds(const fs::path& data, const fs::path& out) {
    const auto tar = qm::framework::find_on_path("tar");
    if (!tar) std::abort();
    qm::platform::Command command(*tar);
    command.args({"-czf", out.string(), "-C", data.string(), "home", "owner-key"});
    const auto start = Clock::now();
    auto child = qm::platform::spawn(command);
    if (!child || !child->wait()) std::abort();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove(out);
    return seconds;
}

// Work nobody joins (the connectors' start-up the setup hook begins, ...)
// ends before the folder it writes in goes, as the program waits for it at exit.
struct DrainDetached {
    ~DrainDetached() { (void)qm::work::drain_detached(std::chrono::seconds(10)); }
};

struct BenchApp {
    Scratch scratch;
    DrainDetached drained;
    std::shared_ptr<qm::platform::FakeClock> clock =
        std::make_shared<qm::platform::FakeClock>(qm::platform::FakeClock::SleepMode::advance);
    qm::framework::headless::Driver driver;
    std::optional<qm::framework::App> app;

    BenchApp() {
        qm::main::StartOptions options;
        options.identifier = std::string(qm::main::dev_identifier);
        options.resource_dir = scratch.root / "resources";
        options.clock = clock;
        fs::create_directories(*options.resource_dir);
        auto built = qm::main::build_app(qm::main::build_context_config(options.identifier), options, driver.engine());
        if (!built) std::abort();
        app.emplace(*built);
        driver.start(*app, qm::main::on_run_event);
    }
    bool call(const char* command) {
        auto reply = driver.call(qm::framework::headless::CallerSpec{.label = "welcome"}, command, "{}",
                                 std::chrono::minutes(10));
        return reply && reply->ok;
    }
};

// A megabyte and a half of the lines a backend may log from what its
// clients send, cycling through long and credential-bearing kinds.
std::string hostile_log() {
    const std::string kinds[] = {
        "POST /v1 Authorization: Bearer " + std::string(30'000, 'T') + " done",
        "saved session_token=" + std::string(60'000, 'v'),
        "blob " + std::string(32'000, 'q'),
        "id " + std::string(32'000, '7'),
        "apikey" + std::string(24'000, 'k') + " end",
        std::string(8'000, 'a') + "=" + std::string(8'000, 'b'),
        "{\"body\":\"{\\\"api_key\\\":\\\"nested-key-secret-3333\\\",\\\"model\\\":\\\"small\\\"}\"}",
        "GET /app Cookie: theme=dark; session=cookie-secret-7777 Authorization: Digest response=\"5f4dcc3b\"",
        "cloning https://ada:url-pass-secret-5555@git.example/repo.git?code=oauth-code-4444&state=x",
        "retrying with second-profile-key-2222 and " + std::string(64, 'c') + " password=\"correct horse\"",
    };
    std::string log;
    for (std::size_t i = 0; log.size() < 1536 * 1024; ++i) log += kinds[i % std::size(kinds)] + "\n";
    return log;
}

void BM_DiagnosticsOnHostileLogAgainstReadingIt(benchmark::State& state) {
    BenchApp bench;
    const fs::path data = bench.scratch.data();
    fs::create_directories(data / "home");
    std::ofstream(data / "owner-key") << std::string(64, 'c');
    std::ofstream(data / "model.env")
        << "# Quillmar model profiles: {\"version\":1,\"default_id\":\"main\",\"additional\":["
           "{\"id\":\"second\",\"base_url\":\"https://two.example/v1\",\"model\":\"m2\","
           "\"api_key\":\"second-profile-key-2222\",\"custom_headers\":\"X-Team-Token: second-header-value-3333\"}]}\n"
           "DEFAULT_MODEL=\"small\"\nOPENAI_API_BASE=\"https://one.example/v1\"\n"
           "OPENAI_API_KEY=\"default-profile-key-1111\"\nOPENAI_CUSTOM_HEADERS=\"X-Route: default-header-value-6666\"\n";
    const std::string log = hostile_log();
    constexpr std::size_t tail_bytes = 1024 * 1024;
    std::ofstream(data / "backend.log", std::ios::binary) << log;
    double ours_total = 0, plain_total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!bench.call("local_server_diagnostics")) state.SkipWithError("diagnostics failed");
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        // What the report reads: the log's last megabyte.
        start = Clock::now();
        qm::platform::UniqueFd fd(::open((data / "backend.log").c_str(), O_RDONLY | O_CLOEXEC));
        ::lseek(fd.get(), static_cast<off_t>(log.size() - tail_bytes), SEEK_SET);
        auto bytes = qm::platform::read_to_end(fd.get(), tail_bytes);
        const double plain = std::chrono::duration<double>(Clock::now() - start).count();
        if (!bytes || bytes->size() != tail_bytes) state.SkipWithError("reading the log failed");
        benchmark::DoNotOptimize(bytes);
        state.SetIterationTime(ours);
        ours_total += ours;
        plain_total += plain;
    }
    state.counters["plain_ms"] = 1000 * plain_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_total / plain_total;
}
BENCHMARK(BM_DiagnosticsOnHostileLogAgainstReadingIt)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BackupAgainstPlainTar(benchmark::State& state) {
    BenchApp bench;
    const char* size = std::getenv("QM_BENCH_HOME_MB");
    fill_home(bench.scratch.data() / "home", size ? std::strtoul(size, nullptr, 10) : qm::bench::size(300, 4));
    double ours_total = 0, plain_total = 0;
    for (auto _ : state) {
        bench.clock->advance(std::chrono::seconds(1));  // a new archive name each time
        const auto start = Clock::now();
        if (!bench.call("local_server_backup")) state.SkipWithError("backup failed");
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        const double plain = plain_tar_seconds(bench.scratch.data(), bench.scratch.root / "plain.tar.gz");
        state.SetIterationTime(ours);
        ours_total += ours;
        plain_total += plain;
    }
    state.counters["plain_s"] = plain_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_total / plain_total;
}
BENCHMARK(BM_BackupAgainstPlainTar)->UseManualTime()->Iterations(qm::bench::iterations(3))->Unit(benchmark::kMillisecond);

void BM_StatusWithoutPublicAddress(benchmark::State& state) {
    BenchApp bench;
    fs::create_directories(bench.scratch.data() / "home");
    for (auto _ : state) {
        if (!bench.call("local_server_status")) state.SkipWithError("status failed");
    }
}
BENCHMARK(BM_StatusWithoutPublicAddress)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
