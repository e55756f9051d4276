// model.env as the model settings window shows it and as a real backend child
// is started with it: for each file, what the window shows as set is what the
// backend gets, and what the backend is not given the window does not show.

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/launch.h"
#include "backend/model_env.h"
#include "backend/test_support.h"
#include "model_settings/model_settings_window.h"

namespace qm::model_settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using qm::testing::write_file;

const std::string kOwnerKey(64, 'c');
const std::string read_error = "无法读取模型配置。";

std::string header(const std::string& additional = "") {
    return "# Quillmar model profiles: {\"version\":1,\"default_id\":\"a\",\"additional\":[" + additional + "]}\n";
}

std::string key_lines(const std::string& key) {
    return "DEFAULT_MODEL=\"gpt-a\"\nOPENAI_API_BASE=\"https://a.test/v1\"\nOPENAI_API_KEY=\"" + key + "\"\n";
}

// Further profiles with keys as long as a save takes: together well over 64 KiB.
std::string long_profiles(int count) {
    std::string json;
    for (int i = 0; i < count; ++i) {
        if (i) json += ",";
        json += R"({"id":"p)" + std::to_string(i) + R"(","base_url":"https://b.test/v1","model":"m","api_key":")" +
                std::string(16384, 'k') + "\"}";
    }
    return json;
}

class Readers : public ::testing::Test {
protected:
    TempDir dir;
    fs::path config = dir / "config";
    fs::path data = dir / "data";
    fs::path resource = dir / "resource";
    fs::path runtime = resource / "runtime" / "peldacode-runtime.exe";
    fs::path web = resource / "web";
    fs::path home = data / "home";
    // The model settings this test process may have been given never reach the child.
    ScopedEnv no_key{"OPENAI_API_KEY", std::nullopt}, no_base{"OPENAI_API_BASE", std::nullopt},
        no_model{"DEFAULT_MODEL", std::nullopt};

    void SetUp() override {
        qm::testing::install_fixture("echo_runtime.py", runtime);
        write_file(web / "index.html", "<!doctype html>");
    }
    void TearDown() override { EXPECT_TRUE(qm::testing::children_of_self().empty()) << "a child was left behind"; }

    // The environment a backend started from this data folder was given.
    nlohmann::json backend_env() {
        fs::remove(home / "observed.json");
        auto started = backend::start_installed_backend(runtime, backend::model_env_path(config, data), home, web,
                                                        data / "backend.log", kOwnerKey, "0.3.20",
                                                        {.limit = 60'000ms, .interval = 50ms});
        if (!started) {
            ADD_FAILURE() << started.error().text;
            return nlohmann::json::object();
        }
        (void)started->child.kill();
        (void)started->child.wait();
        return nlohmann::json::parse(qm::testing::read_file(home / "observed.json"))["env"];
    }
};

TEST_F(Readers, TheWindowShowsAsSetWhatTheBackendGets) {
    struct Case {
        const char* name;
        std::string content;
        bool window_reads;
        std::optional<std::string> key;  // the OPENAI_API_KEY the backend gets
    };
    const Case cases[] = {
        {"a saved file", header() + key_lines("sk-a"), true, "sk-a"},
        {"a saved file over 64 KiB", header(long_profiles(5)) + key_lines("sk-a"), true, "sk-a"},
        {"U+2028 inside the key", header() + key_lines("sk-a\u2028OPENAI_API_BASE=http://evil.test"), true,
         std::nullopt},
        {"a control character inside the key", header() + key_lines("sk-a\x01"), true, std::nullopt},
        {"a file over the cap",
         header() + key_lines("sk-a") + "LLM_MODEL_CHEAP=\"" + std::string(backend::model_env_max_bytes, 'm') + "\"\n",
         false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(data / "model.env", c.content);
        const auto env = backend_env();
        const auto given = [&env](const char* name) { return env.value(name, std::string()); };
        EXPECT_EQ(env.contains("OPENAI_API_KEY") ? std::optional(given("OPENAI_API_KEY")) : std::nullopt, c.key);

        const auto view = load_model_settings(ModelDirs{config, data});
        if (!c.window_reads) {
            EXPECT_EQ(view, std::unexpected(read_error));
            for (const char* name : {"OPENAI_API_KEY", "OPENAI_API_BASE", "DEFAULT_MODEL"})
                EXPECT_FALSE(env.contains(name)) << name;
            continue;
        }
        ASSERT_TRUE(view.has_value()) << view.error();
        ASSERT_FALSE(view->profiles.empty());
        const auto& shown = view->profiles.front();
        EXPECT_EQ(shown.has_key, c.key.has_value());
        EXPECT_EQ(shown.base_url, given("OPENAI_API_BASE"));
        EXPECT_EQ(shown.model, given("DEFAULT_MODEL"));
    }
}

}  // namespace
}  // namespace qm::model_settings
