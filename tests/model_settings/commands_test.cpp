// The three model settings commands in the assembled application on the
// headless engine: who may call them, reading and saving through the
// dispatcher, the window closing after a save, the local home brought up
// again (the stand-in runtime) only when the stored profiles changed, and a
// model list fetched from the model service stand-in.

#include <gtest/gtest.h>

#include "bring_up/bring_up.h"
#include "net/https_client.h"
#include "net/standin_process.h"
#include "shell/shell_app.h"

namespace qm::model_settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::answered;
using shell::testing::refused;
using shell::testing::ShellApp;
using framework::headless::CallerSpec;

const std::string page = "app://localhost/model-settings.html";

// Builds the arguments of a save with a single service: its models share one address and one key.
// Without a credential the field is sent as an explicit null, not left out.
json save_args(const std::string& base, const std::string& key, const json& models, const std::string& default_id,
               std::optional<std::string> credential = std::nullopt) {
    json service = {{"baseUrl", base}, {"apiKey", key}, {"clearKey", false}, {"models", models}};
    service["credentialProfileId"] = credential ? json(*credential) : json(nullptr);
    return {{"input", {{"services", {service}}, {"defaultId", default_id}}}};
}

struct Commands : ::testing::Test {
    ShellApp shell;
    // An address in the tester's own environment could otherwise stand in for one missing from
    // model.env and change what the tests read.
    qm::testing::ScopedEnv no_base{"OPENAI_API_BASE", std::nullopt};

    // A failed ASSERT returns from this helper only; the calling test goes on to its next line.
    void open_window() {
        shell.driver.click_menu("models");
        ASSERT_TRUE(shell.driver.pump_until([&] { return shell.driver.window("model-settings").has_value(); }));
        ASSERT_EQ(shell.driver.window("model-settings")->url, page);
    }
    framework::headless::Reply from_window(const std::string& command, const json& args = json::object()) {
        return shell.call("model-settings", command, args.dump());
    }
    fs::path model_env() const { return shell.data_dir() / "model.env"; }
};

// Each caller tries all three commands. The label and the page both count: a window labelled
// model-settings is still refused once it shows another page, and one whose address cannot be read
// gets a message of its own.
TEST_F(Commands, OnlyTheModelSettingsWindowOnItsPage) {
    shell.start();
    const std::string refusal = "只有模型配置窗口可以使用此操作。";
    // The arguments are complete on purpose. They are read before the caller is checked, so a
    // missing field would give an argument error in place of the refusal this test is about.
    const json list_args = {{"input", {{"id", "a"}, {"baseUrl", "http://127.0.0.1:1/v1"}, {"apiKey", ""}, {"clearKey", false}}}};
    const json saves = save_args("http://127.0.0.1:1/v1", "", {{{"id", "a"}, {"model", "m"}}}, "a");
    struct Caller {
        const char* name;
        CallerSpec spec;
        std::string refusal;
    };
    const Caller callers[] = {
        {"the preferences window", {.label = "prefs", .url = "app://localhost/shell/index.html"}, refusal},
        {"the main window", {.label = "main", .url = "app://localhost/starting.html"}, refusal},
        {"the live window", {.label = "live", .url = "http://127.0.0.1:4100/onboarding/native-model-settings"}, refusal},
        {"the window after it went elsewhere", {.label = "model-settings", .url = "app://localhost/computers.html"},
         refusal},
        {"an unreadable page", {.label = "model-settings", .url_unreadable = true}, "无法验证配置窗口"},
    };
    for (const auto& caller : callers) {
        SCOPED_TRACE(caller.name);
        for (const auto& [command, args] : {std::pair{"model_settings_get", json::object()},
                                            std::pair{"model_settings_save", saves},
                                            std::pair{"model_settings_list_models", list_args}}) {
            SCOPED_TRACE(command);
            EXPECT_EQ(shell.driver.call(caller.spec, command, args.dump()), refused(caller.refusal));
        }
    }
    // Five callers have tried to save by now, and none of them may have left a file.
    EXPECT_FALSE(fs::exists(model_env()));
    // Arguments are read before the window is looked at.
    EXPECT_EQ(shell.driver.call({.label = "prefs", .url = "app://localhost/shell/index.html"}, "model_settings_save",
                                R"({"input":{"services":[]}})"),
              refused("invalid args `input` for command `model_settings_save`: missing field `defaultId`"));
}

// Goes through one life of the settings: nothing stored, a save refused, a save accepted, and the
// stored profiles read back in a newly opened window.
TEST_F(Commands, SaveClosesTheWindowAndGetReadsItBack) {
    shell.start();
    open_window();
    // With nothing stored the default is null, not an empty string.
    EXPECT_EQ(from_window("model_settings_get"), answered(R"({"profiles":[],"defaultId":null})"));

    // A refused save leaves the window open and writes nothing.
    EXPECT_EQ(from_window("model_settings_save", save_args("https://api.example.test/v1", "", {{{"id", "a"}, {"model", "m"}}}, "a")),
              refused("请填写 API Key。只有本机回环地址（localhost 或 127.0.0.1）允许留空。"));
    EXPECT_TRUE(shell.driver.window("model-settings").has_value());
    EXPECT_FALSE(fs::exists(model_env()));

    // One service with two models is stored as two profiles with the same address and key.
    EXPECT_EQ(from_window("model_settings_save",
                          save_args("https://api.example.test/v1", "sk-secret",
                                    {{{"id", "a"}, {"model", "gpt-a"}}, {{"id", "b"}, {"model", "gpt-b"}}}, "b")),
              answered("null"));
    // The reply to the save does not show that the window is gone yet, so the application is run
    // until it is.
    EXPECT_TRUE(shell.driver.pump_until([&] { return !shell.driver.window("model-settings").has_value(); }));
    ASSERT_TRUE(fs::exists(model_env()));

    open_window();
    const auto shown = from_window("model_settings_get");
    // The default b comes first although a was sent first. Both profiles name a as their
    // serviceId, which keeps them together as one service, and the key is reported only as hasKey.
    EXPECT_EQ(shown, answered(R"({"profiles":[)"
                              R"({"id":"b","baseUrl":"https://api.example.test/v1","model":"gpt-b","hasKey":true,"serviceId":"a"},)"
                              R"({"id":"a","baseUrl":"https://api.example.test/v1","model":"gpt-a","hasKey":true,"serviceId":"a"}],)"
                              R"("defaultId":"b"})"));
    EXPECT_EQ(shown.json.find("sk-secret"), std::string::npos);
}

TEST_F(Commands, ListsModelsFromTheService) {
    // Declared before the service so that it is destroyed after it: the service's files lie in
    // this folder.
    qm::testing::TempDir folder;
    qm::testing::StandIn service("model-service", folder / "s.json", std::nullopt, folder / "s.log");
    // Names are trimmed before duplicates are dropped, so " gpt-x " counts as a second "gpt-x" and
    // three entries come back as two.
    service.script({{"default", {{"models", {"gpt-x", " gpt-x ", "m2"}}}}});
    shell.start();
    open_window();
    const std::string base = "http://localhost:" + std::to_string(service.port()) + "/v1";
    const auto list = [&](const std::string& key) {
        return from_window("model_settings_list_models",
                           {{"input", {{"id", "a"}, {"baseUrl", base}, {"apiKey", key}, {"clearKey", false}}}});
    };
    // An empty key is accepted here because the address is on the loopback host.
    EXPECT_EQ(list(""), answered(R"({"models":["gpt-x","m2"]})"));
    service.script({{"default", {{"status", 401}}}});
    EXPECT_EQ(list("sk-wrong"), refused("服务拒绝访问模型列表，请确认 API Key 有效。"));
    // Two listings made two requests, so the answer 401 was not followed by another try.
    EXPECT_EQ(service.requests().size(), 2u);
    // Listing changes nothing and keeps the window.
    EXPECT_FALSE(fs::exists(model_env()));
    EXPECT_TRUE(shell.driver.window("model-settings").has_value());
}

// The local home runs the stand-in runtime, which reports the model settings
// it was started with.
struct Restart : Commands {
    void SetUp() override { shell.start_with_runtime(); }
    // GoogleTest runs this even after a failed ASSERT has ended the test body, so the home is
    // ended then too.
    void TearDown() override { shell.end_home(); }

    // Counts the bring-ups seen so far by their "starting" phase. Tests compare the count before
    // and after a step.
    std::size_t starts() const {
        const auto seen = shell.phases();
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "starting"));
    }
    // Runs the application until no bring-up is under way.
    void settle() {
        // Returns at once when no bring-up thread runs, so call it after the step that may start
        // one, not before.
        ASSERT_TRUE(shell.driver.pump_until([] { return bring_up::backend_threads_running() == 0; },
                                            std::chrono::seconds(60)));
    }
    // What the running home says it was given.
    json home_settings() {
        const auto statuses = shell.payloads("local-server://status");
        // The emptiness test must stay first, as back() on an empty list is undefined. The failure
        // is recorded without stopping the test, and the null value returned makes the caller's
        // comparisons fail as well.
        if (statuses.empty() || statuses.back()["phase"] != "running") {
            ADD_FAILURE() << "the home is not running";
            return json();
        }
        const json& running = statuses.back();
        auto client = net::HttpsClient::build({});
        net::HttpRequest request;
        request.url = running["url"].get<std::string>() + "/api/debug/model-settings";
        // The home's debug address is asked with the owner key, which is read from the data folder
        // at each call.
        request.headers = {{"Authorization", "Bearer " + qm::testing::read_file(shell.data_dir() / "owner-key")}};
        auto answer = client->send(request, 65536);
        // EXPECT and not ASSERT: a fatal assertion cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(answer.has_value());
        return answer ? json::parse(answer->body) : json();
    }
    // Opens the window each time, since the save before it closed it. On return the window is gone
    // but a bring-up may still be under way, so callers settle before they count starts.
    void save(const json& args) {
        open_window();
        ASSERT_EQ(from_window("model_settings_save", args), answered("null"));
        ASSERT_TRUE(shell.driver.pump_until([&] { return !shell.driver.window("model-settings").has_value(); }));
    }
};

// The count of starts tells the story: 1 after the first bring-up, 2 after the first save, still 2
// after the same save again, 3 after only the default changed.
TEST_F(Restart, TheHomeComesUpAgainOnlyWhenTheProfilesChanged) {
    const std::string local = "http://127.0.0.1:11434/v1";
    ASSERT_EQ(shell.call("welcome", "local_server_restart"), answered("null"));
    settle();
    ASSERT_TRUE(shell.wait_for_phase("running"));
    ASSERT_EQ(starts(), 1u);
    save(save_args(local, "", {{{"id", "a"}, {"model", "llama3"}}, {{"id", "b"}, {"model", "qwen"}}}, "a"));
    settle();
    ASSERT_EQ(starts(), 2u);
    const json first = home_settings();
    EXPECT_EQ(first["file"], model_env().string());
    EXPECT_EQ(first["default_model"], "llama3");
    // The default is reported apart, so of a and b only b is left here; with b as the default it
    // is a.
    EXPECT_EQ(first["additional"], json({"b"}));

    // The same again, as the window shows it: the file is written, the home left alone.
    save(save_args(local, "", {{{"id", "a"}, {"model", "llama3"}}, {{"id", "b"}, {"model", "qwen"}}}, "a", "a"));
    // Settling before the count matters most here: a start wrongly set off by the save would
    // otherwise be missed and the check would pass.
    settle();
    EXPECT_EQ(starts(), 2u);

    // Another default: the home starts again with the new file.
    save(save_args(local, "", {{{"id", "a"}, {"model", "llama3"}}, {{"id", "b"}, {"model", "qwen"}}}, "b", "a"));
    settle();
    ASSERT_EQ(starts(), 3u);
    const json second = home_settings();
    EXPECT_EQ(second["default_model"], "qwen");
    EXPECT_EQ(second["additional"], json({"a"}));
    // A new process id shows that the home was really started again and did not just read the file
    // anew.
    EXPECT_NE(second["pid"], first["pid"]);
    EXPECT_EQ(shell.phases().back(), "running");
}

// A home that is not in use keeps its state through a save: the new settings
// wait for its next start.
TEST_F(Restart, AHomeNotInUseIsNotStartedByASave) {
    struct Case {
        const char* name;
        const char* stop_command;  // none: the home never ran
        const char* args;
        const char* phase;
    };
    // The order counts, because all cases share one application. "never started" has to come
    // first: the cases after it bring the home up before they stop or erase it.
    const Case cases[] = {
        {"never started", nullptr, "{}", nullptr},
        {"held for an hour", "local_server_stop", R"({"forget":false,"minutes":60})", "stopped"},
        {"stopped", "local_server_stop", R"({"forget":true})", "stopped"},
        {"erased", "local_server_erase", "{}", "off"},
    };
    const std::string local = "http://127.0.0.1:11434/v1";
    // Gives each save a new model name, m1 to m4. The same profiles again would not restart a home
    // anyway, so they would prove nothing about its state.
    int model = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stop_command) {
            ASSERT_EQ(shell.call("welcome", "local_server_restart"), answered("null"));
            settle();
            ASSERT_TRUE(shell.wait_for_phase("running"));
            ASSERT_TRUE(shell.call("welcome", c.stop_command, c.args).ok);
            settle();
            // One more turn of the loop lets events still queued arrive before the counts below
            // are taken.
            shell.driver.pump();
        }
        // Taken after the home was stopped or erased, so that any later difference comes from the
        // save.
        const std::string state_before = qm::testing::read_file(shell.state_dir() / "local-server.json");
        const std::size_t before = starts();
        const std::size_t events_before = shell.phases().size();
        save(save_args(local, "", {{{"id", "a"}, {"model", "m" + std::to_string(++model)}}}, "a"));
        settle();
        shell.driver.pump();
        EXPECT_EQ(starts(), before) << "the save started a home that was not in use";
        // Stricter than the count of starts: the save may not bring about a phase event of any
        // kind.
        EXPECT_EQ(shell.phases().size(), events_before);
        if (c.phase) {
            EXPECT_EQ(shell.phases().back(), c.phase);
        }
        EXPECT_EQ(qm::testing::read_file(shell.state_dir() / "local-server.json"), state_before);
        // Only the erased case is held to this. c.phase is tested before the std::string is built
        // because it is null for the home that never ran.
        EXPECT_FALSE(fs::exists(shell.data_dir() / "home") && c.phase && std::string(c.phase) == "off")
            << "the save made a new home after the erase";
    }
}

}  // namespace
}  // namespace qm::model_settings
