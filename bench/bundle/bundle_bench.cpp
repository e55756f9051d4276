// Answer time of the app origin: a page (policy header built per answer), a
// script, the largest file of the bundle, and an image the size of the shell's
// character image (about 1.5 MB, decompressed on every request). Each has a
// plain counterpart (BM_Plain...): handing out a copy of the same answer made
// beforehand, what an origin serving uncompressed, ready answers would cost.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <sstream>

#include "bundle-pack/pack.h"
#include "bundle/app_origin.h"
#include "bundle/embedded_bundle.h"

namespace {

using qm::bundle::answer_app_request;
using qm::bundle::embedded_bundle;

const std::string& policy() {
    static const std::string text = [] {
        std::ifstream in(QM_SOURCE_DIR "/tests/bundle/fixture/security-policy.txt");
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }();
    return text;
}

void answer(benchmark::State& state, const qm::bundle::AssetBundle& bundle, const std::string& key) {
    const std::string url = "app://localhost" + key;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = answer_app_request(bundle, policy(), url);
        if (r.status != 200) {
            state.SkipWithError(("no answer for " + key).c_str());
            return;
        }
        bytes += r.body.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(key);
}

void plain(benchmark::State& state, const qm::bundle::AssetBundle& bundle, const std::string& key) {
    const auto ready = answer_app_request(bundle, policy(), "app://localhost" + key);
    if (ready.status != 200) {
        state.SkipWithError(("no answer for " + key).c_str());
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = ready;
        bytes += r.body.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(key);
}

std::string first_script() {
    std::string key;
    for (const auto& [k, content] : embedded_bundle().entries())
        if (k.ends_with(".js") && (key.empty() || k < key)) key = k;
    return key;
}

std::string largest_file() {
    std::string key;
    std::size_t largest = 0;
    for (const auto& [k, content] : embedded_bundle().entries()) {
        if (content.size() > largest) {
            largest = content.size();
            key = k;
        }
    }
    return key;
}

void BM_AnswerPage(benchmark::State& state) { answer(state, embedded_bundle(), "/starting.html"); }
BENCHMARK(BM_AnswerPage);
void BM_PlainPage(benchmark::State& state) { plain(state, embedded_bundle(), "/starting.html"); }
BENCHMARK(BM_PlainPage);

void BM_AnswerScript(benchmark::State& state) { answer(state, embedded_bundle(), first_script()); }
BENCHMARK(BM_AnswerScript);
void BM_PlainScript(benchmark::State& state) { plain(state, embedded_bundle(), first_script()); }
BENCHMARK(BM_PlainScript);

void BM_AnswerLargestFile(benchmark::State& state) { answer(state, embedded_bundle(), largest_file()); }
BENCHMARK(BM_AnswerLargestFile);
void BM_PlainLargestFile(benchmark::State& state) { plain(state, embedded_bundle(), largest_file()); }
BENCHMARK(BM_PlainLargestFile);

// A PNG's pixel data is already deflated, so brotli gains little: random bytes
// behind a PNG signature stand in for the character image.
const qm::bundle::AssetBundle& image_bundle() {
    static const qm::bundle_pack::PackedBundle packed = [] {
        std::mt19937 gen(1);
        std::string image = "\x89PNG\r\n\x1a\n";
        image.resize(1'500'000);
        for (std::size_t i = 8; i < image.size(); ++i) image[i] = static_cast<char>(gen());
        std::vector<qm::bundle_pack::SourceFile> files{{"/shell/quillmar/character-family.png", image}};
        return std::move(qm::bundle_pack::pack_bundle(files).value());
    }();
    static const qm::bundle::AssetBundle bundle = packed.view();
    return bundle;
}

void BM_AnswerImage1_5MB(benchmark::State& state) { answer(state, image_bundle(), "/shell/quillmar/character-family.png"); }
BENCHMARK(BM_AnswerImage1_5MB)->Unit(benchmark::kMicrosecond);
void BM_PlainImage1_5MB(benchmark::State& state) { plain(state, image_bundle(), "/shell/quillmar/character-family.png"); }
BENCHMARK(BM_PlainImage1_5MB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
