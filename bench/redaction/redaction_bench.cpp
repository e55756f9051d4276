// The redaction alone on a megabyte of lines made against it (every line
// scanned in full) against copying the same lines: the counter "ratio" is
// ours / plain.
//
//   build/release/bin/bench_redaction [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/log_redaction.h"

namespace {

using Clock = std::chrono::steady_clock;

// A megabyte of lines just short of the cut, each made of one form the
// redaction reads over and over: colour escapes around names and values and
// unfinished ones, names whose value is on the next line, a YAML block,
// flags without values and unclosed quotes, lists of pairs, Basic before
// words that are not credentials, query marks and runs of separators,
// tuples and calls that never close, user flags, netrc words, escapes
// that never end inside the start of a known value, runs of JWT starts,
// names lent to values, setters, challenges, header maps, "=>" pairs,
// settings of a file's line read to the line's end, assignments before
// pairs, commands and words, counts before more counts, words judged as a
// sentence, doubled quotes and webhook secrets.
std::string adversarial_log() {
    const auto line_of = [](std::string_view piece) {
        std::string line;
        while (line.size() + piece.size() < 2000) line += piece;
        return line;
    };
    const std::string lines[] = {
        line_of("\x1b[1mpassword\x1b[0m=\x1b[33mv\x1b[0m "),
        line_of("\x1b[1;2;3;4;5;6;7;8;9;10;11;12"),
        line_of("--password --api-key '"),
        line_of("['--token', ["),
        line_of("[[\"authorization\", \"Token x\"], "),
        line_of("plan: Basic tier Basic dGllcg Basic "),
        line_of("?sig=&#code=&code;sig#"),
        line_of("key_id=1 max_tokens=2 keyboard: 3 monkey=4 "),
        line_of("api_key=\\u0022%22\\\\\\\"x "),
        line_of(" = : = : %3D %20 "),
        "  \"apiKey\":",
        "    " + line_of("\"pretty-value"),
        "Authorization: Bearer",
        " " + line_of("folded "),
        "  private_key: |",
        "    " + line_of("yaml "),
        "  token:",
        "",
        "    " + line_of("token: "),
        line_of("auth=('a', 'b' + "),
        line_of("auth=(HTTPBasicAuth(\"x\", "),
        line_of("-u --user= -u a:b "),
        line_of("machine h password "),
        "machine h",
        line_of("password "),
        line_of("default-\x1b[1;2;3;4;5;6;7;8;9"),
        line_of("default-\\u001b[1;2;3;4;5;6;7;8;9"),
        line_of("eyJ-eyJ_eyJ-"),
        line_of("eyJa.eyJb.eyJc."),
        line_of("token: Some(Some(x "),
        line_of("{\"name\": \"password\", \"name\": \"value\", \"value\": "),
        line_of("setx setx API_KEY set configure set "),
        line_of("Bearer realm= Bearer error=\" "),
        line_of("map[Authorization:[Bearer "),
        line_of("[password] => :token=>'=> "),
        "- " + line_of("sort_key: created at "),
        line_of("password: off 'it''s '' whsec_AAAAAAAAAAAAAAAA+whsec_ # "),
        "export API_TOKEN=x " + line_of("a=b ./c d -e f "),
        "DB_PASSWORD=x " + line_of("word "),
        "completion_tokens=" + line_of("88 prompt_tokens: 1024 "),
        "api_key: " + line_of("revoked by the 3 "),
    };
    std::string log;
    for (std::size_t i = 0; log.size() < 1024 * 1024; ++i) log += lines[i % std::size(lines)] + "\n";
    return log;
}

void BM_RedactionOnAdversarialMegabyteAgainstCopyingIt(benchmark::State& state) {
    const std::string log = adversarial_log();
    const std::vector<std::string> known = {std::string(64, 'c'), "second-profile-key-2222", "default-profile-key-1111",
                                            "X-Route: default-header-value-6666"};
    double ours_total = 0, plain_total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string shown = qm::redaction::redact_secrets(log, known);
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(shown);
        // A redaction that hides nothing: the same lines copied one by one.
        start = Clock::now();
        std::string copied;
        copied.reserve(log.size());
        for (std::size_t at = 0; at <= log.size();) {
            const std::size_t end = std::min(log.find('\n', at), log.size());
            if (at > 0) copied += '\n';
            copied.append(log, at, end - at);
            at = end + 1;
        }
        const double plain = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(copied);
        if (copied != log) state.SkipWithError("copying the lines failed");
        state.SetIterationTime(ours);
        ours_total += ours;
        plain_total += plain;
    }
    state.counters["plain_ms"] = 1000 * plain_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_total / plain_total;
}
BENCHMARK(BM_RedactionOnAdversarialMegabyteAgainstCopyingIt)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
