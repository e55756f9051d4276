// Signature verification of a 100 MB installer, in both minisign forms,
// against the minisign tool's own `-V` on the same file in the same run. Each
// iteration times ours and the tool's back to back; "ratio" is ours divided
// by the tool's (below 1: faster). "rss_growth_MiB" is how far this process's
// peak resident size rose during the benchmark: the prehashed form streams
// the file through the hash, the legacy form maps it (its pages count in the
// resident size but are the file's own, not a copy).

#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/smallest.h"
#include "platform/process.h"
#include "updater/minisign.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 4 MB in the smallest form (QM_BENCH_SMALLEST=1).
const std::size_t kPayloadBytes = qm::bench::size(100 * 1000 * 1000, 4 * 1000 * 1000);
const fs::path kMinisign = "/usr/bin/minisign";

int run(const std::vector<std::string>& args) {
    qm::platform::Command command(kMinisign);
    command.args(args)
        .stdin_to(qm::platform::Stdio::null())
        .stdout_to(qm::platform::Stdio::null())
        .stderr_to(qm::platform::Stdio::null());
    auto child = qm::platform::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    auto status = child->wait();
    return status ? status->code().value_or(-1) : -1;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The payload, a key pair and both signatures, made once in a folder removed at exit.
struct Fixture {
    fs::path dir;
    fs::path payload, pub, key, prehashed, legacy;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "qm-verify-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        payload = dir / "Quillmar_0.3.21_windows-x64.exe";
        pub = dir / "release.pub";
        key = dir / "release.key";
        prehashed = dir / "prehashed.minisig";
        legacy = dir / "legacy.minisig";
        {
            std::ofstream out(payload, std::ios::binary);
            std::mt19937_64 random(3);
            std::vector<std::uint64_t> block(1 << 17);
            for (std::size_t written = 0; written < kPayloadBytes;) {
                for (auto& word : block) word = random();
                const auto take = std::min(block.size() * 8, kPayloadBytes - written);
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
                written += take;
            }
        }
        const std::string comment = "version:0.3.21";
        if (run({"-G", "-W", "-f", "-p", pub.string(), "-s", key.string()}) != 0 ||
            run({"-S", "-s", key.string(), "-m", payload.string(), "-x", prehashed.string(), "-t", comment}) != 0 ||
            run({"-S", "-l", "-s", key.string(), "-m", payload.string(), "-x", legacy.string(), "-t", comment}) != 0)
            throw std::runtime_error("minisign could not make the fixture");
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void verify(benchmark::State& state, bool legacy) {
    Fixture& f = fixture();
    const fs::path& signature_file = legacy ? f.legacy : f.prehashed;
    auto key = qm::updater::MinisignPublicKey::parse(read_text(f.pub));
    auto signature = qm::updater::MinisignSignature::parse(read_text(signature_file));
    if (!key || !signature) {
        state.SkipWithError("the fixture does not parse");
        return;
    }
    const long rss_before = peak_rss_kib();
    double ours_total = 0, tool_total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto verified = qm::updater::minisign_verify_file(*key, *signature, f.payload);
        const auto middle = Clock::now();
        const int tool = run({"-V", "-q", "-p", f.pub.string(), "-m", f.payload.string(), "-x", signature_file.string()});
        const auto end = Clock::now();
        if (!verified || tool != 0) {
            state.SkipWithError("a verification failed");
            return;
        }
        const double ours = std::chrono::duration<double>(middle - start).count();
        ours_total += ours;
        tool_total += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(ours);
    }
    state.counters["ours_ms"] = ours_total * 1000 / static_cast<double>(state.iterations());
    state.counters["minisign_ms"] = tool_total * 1000 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_total / tool_total;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

void BM_VerifyPrehashed100MB(benchmark::State& state) { verify(state, false); }
void BM_VerifyLegacy100MB(benchmark::State& state) { verify(state, true); }

// The prehashed form first, so that its peak is not hidden by the mapped file.
BENCHMARK(BM_VerifyPrehashed100MB)->UseManualTime()->Iterations(qm::bench::iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyLegacy100MB)->UseManualTime()->Iterations(qm::bench::iterations(5))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
