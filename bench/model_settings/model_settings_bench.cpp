// The model settings window's commands, each against the plain operation it
// is built on, in the same run: "ratio" is ours divided by the plain one.
//
//   get:        model_settings_get's body on a file of 20 profiles
//               vs reading the same file's bytes
//   save_same:  a save that changes nothing (read, check, write, rename)
//               vs writing the same bytes to a temporary sibling and renaming it
//   list:       a model list from the loopback model service stand-in
//               (checks, request, status, parsing 100 ids)
//               vs the bare GET of the same address through the same client

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/smallest.h"
#include "model_settings/model_list.h"
#include "model_settings/model_settings_window.h"
#include "model_settings/save_model_settings.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace qm;

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "qm-model-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Three services, twenty models, the default in the first: what the window
// sends, and (after one save) the model.env it leads to.
records::Value twenty_models() {
    records::Value services = records::Value::array();
    const char* bases[] = {"https://api.example.test/v1", "https://other.example.test/v1", "http://127.0.0.1:11434/v1"};
    const char* keys[] = {"sk-0123456789abcdef0123456789abcdef", "sk-fedcba9876543210fedcba9876543210", ""};
    for (int s = 0; s < 3; ++s) {
        records::Value models = records::Value::array();
        for (int m = 0; m < (s == 2 ? 6 : 7); ++m) {
            const std::string id = "s" + std::to_string(s) + "m" + std::to_string(m);
            models.push(records::Value::object().set("id", id).set("model", "model-" + id));
        }
        services.push(records::Value::object()
                          .set("baseUrl", bases[s])
                          .set("apiKey", keys[s])
                          .set("clearKey", false)
                          .set("credentialProfileId", nullptr)
                          .set("models", std::move(models)));
    }
    return records::Value::object().set("services", std::move(services)).set("defaultId", "s0m0");
}

records::ModelInput input_of(const records::Value& input) {
    auto read = records::model_input_arg(records::CallArgs::from_value(records::Value::object().set("input", input)));
    if (!read) throw std::runtime_error(read.error());
    return *read;
}

// Times `ours` and `plain` back to back in each iteration.
void compare(benchmark::State& state, const std::function<bool()>& ours, const std::function<bool()>& plain) {
    double ours_total = 0, plain_total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ours_ok = ours();
        const auto middle = Clock::now();
        const bool plain_ok = plain();
        const auto end = Clock::now();
        if (!ours_ok || !plain_ok) {
            state.SkipWithError("an operation failed");
            return;
        }
        const double ours_s = std::chrono::duration<double>(middle - start).count();
        ours_total += ours_s;
        plain_total += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(ours_s);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = ours_total * 1e6 / n;
    state.counters["plain_us"] = plain_total * 1e6 / n;
    state.counters["ratio"] = ours_total / plain_total;
}

void BM_ModelSettingsGet(benchmark::State& state) {
    Folder folder;
    const model_settings::ModelDirs dirs{folder.path / "config", folder.path / "data"};
    model_settings::SaveLock lock;
    if (!model_settings::store_model_settings(dirs, input_of(twenty_models()), lock)) {
        state.SkipWithError("the fixture could not be saved");
        return;
    }
    const fs::path file = dirs.data / "model.env";
    compare(
        state,
        [&] {
            auto view = model_settings::load_model_settings(dirs);
            if (!view || view->profiles.size() != 20) return false;
            benchmark::DoNotOptimize(records::model_settings_view_to_json(std::move(*view)));
            return true;
        },
        [&] {
            auto bytes = platform::read_file(file, 1 << 20);
            benchmark::DoNotOptimize(bytes);
            return bytes.has_value();
        });
}

void BM_ModelSettingsSaveUnchanged(benchmark::State& state) {
    Folder folder;
    const model_settings::ModelDirs dirs{folder.path / "config", folder.path / "data"};
    model_settings::SaveLock lock;
    const records::Value input = twenty_models();
    if (!model_settings::store_model_settings(dirs, input_of(input), lock)) {
        state.SkipWithError("the fixture could not be saved");
        return;
    }
    const fs::path file = dirs.data / "model.env";
    const auto bytes = platform::read_file(file, 1 << 20).value_or("");
    const fs::path plain_target = dirs.data / "plain.env";
    compare(
        state,
        [&] {
            auto changed = model_settings::store_model_settings(dirs, input_of(input), lock);
            return changed.has_value() && !*changed;
        },
        [&] { return platform::write_file_atomically(plain_target, bytes).has_value(); });
}

// The model service stand-in on loopback, answering 100 ids.
class ModelService {
public:
    explicit ModelService(const fs::path& folder) {
        const fs::path scenario = folder / "scenario.json";
        json ids = json::array();
        for (int i = 0; i < 100; ++i) ids.push_back("model-" + std::to_string(i));
        std::ofstream(scenario) << json{{"routes", {{{"path", "/v1/models"}, {"response", {{"models", ids}}}}}}}.dump();
        platform::Command command(fs::path(QM_SOURCE_DIR) / "stand-ins" / "model-service" / "model-service");
        command.args({"--scenario", scenario.string()})
            .env_set("PYTHONDONTWRITEBYTECODE", "1")
            .stdin_to(platform::Stdio::pipe())
            .stdout_to(platform::Stdio::pipe());
        auto child = platform::spawn(command);
        if (!child) throw std::runtime_error(child.error());
        child_.emplace(std::move(*child));
        stdin_ = child_->take_stdin();
        const platform::UniqueFd out = child_->take_stdout();
        std::string line;
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
        port_ = json::parse(line).at("port").get<std::uint16_t>();
    }
    ~ModelService() {
        stdin_.reset();  // the stand-in ends at the end of its input
        (void)child_->wait();
    }
    std::uint16_t port() const { return port_; }

private:
    std::optional<platform::Child> child_;
    platform::UniqueFd stdin_;
    std::uint16_t port_ = 0;
};

void BM_ModelSettingsListModels(benchmark::State& state) {
    Folder folder;
    ModelService service(folder.path);
    const std::string base = "http://127.0.0.1:" + std::to_string(service.port()) + "/v1";
    const records::Input input{"svc", base, "sk-bench", false};
    auto bare = net::HttpsClient::build({});
    if (!bare) {
        state.SkipWithError("no HTTP client");
        return;
    }
    compare(
        state,
        [&] {
            auto request = model_settings::validate_model_service_input(input, {});
            if (!request) return false;
            auto models = model_settings::fetch_model_list(*request, {}, {});
            return models.has_value() && models->size() == 100;
        },
        [&] {
            net::HttpRequest get;
            get.url = base + "/models";
            get.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer sk-bench"}};
            auto answer = bare->send(get, 1 << 20);
            return answer.has_value() && answer->head.status == 200;
        });
}

BENCHMARK(BM_ModelSettingsGet)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelSettingsSaveUnchanged)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelSettingsListModels)->UseManualTime()->Iterations(qm::bench::iterations(200))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
