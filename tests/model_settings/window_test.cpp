// The model settings window: which caller may use its commands, and what
// model_settings_get shows of the stored profiles (services, never keys).

#include <gtest/gtest.h>

#include "model_settings/model_settings_window.h"
#include "places/temp_dir.h"

namespace qm::model_settings {
namespace {

using records::Profile;

// An unreadable address is reported before the label is looked at: "prefs" without an address gets
// the message about verification, not the one about the wrong window.
TEST(ModelSettingsWindow, OnlyItsOwnPageInItsOwnWindow) {
    const std::string refused = "只有模型配置窗口可以使用此操作。";
    struct Case {
        const char* label;
        std::optional<std::string> url;  // none: unreadable
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"model-settings", "app://localhost/model-settings.html", std::nullopt},
        {"model-settings", "app://localhost/model-settings.html?x=1#top", std::nullopt},
        {"model-settings", "http://app.localhost/model-settings.html", std::nullopt},
        {"model-settings", "app://localhost:1430/model-settings.html", std::nullopt},
        {"Model-Settings", "app://localhost/model-settings.html", refused},
        {"model-settings ", "app://localhost/model-settings.html", refused},
        {"prefs", "app://localhost/model-settings.html", refused},
        {"main", "app://localhost/model-settings.html", refused},
        {"computers", "app://localhost/model-settings.html", refused},
        {"model-settings", "app://localhost/computers.html", refused},
        {"model-settings", "app://localhost/model-settings.htm", refused},
        {"model-settings", "app://localhost/Model-Settings.html", refused},
        {"model-settings", "app://localhost/pages/model-settings.html", refused},
        {"model-settings", "about:blank", refused},
        {"model-settings", "http://127.0.0.1:4100/model-settings.html", refused},
        {"model-settings", "https://app.localhost/model-settings.html", refused},
        {"live", "http://127.0.0.1:4100/onboarding/native-model-settings", refused},
        {"model-settings", std::nullopt, "无法验证配置窗口"},
        {"prefs", std::nullopt, "无法验证配置窗口"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.url.value_or("(unreadable)"));
        framework::Caller caller;
        caller.label = c.label;
        // Without an address in the row, caller.url stays as constructed, which is how an
        // unreadable one looks to the check.
        if (c.url) {
            auto parsed = net::Url::parse(*c.url);
            ASSERT_TRUE(parsed.has_value());
            caller.url = *parsed;
        }
        const auto verdict = check_model_settings_window(caller);
        if (c.refusal) {
            EXPECT_EQ(verdict, std::unexpected(*c.refusal));
        } else {
            EXPECT_TRUE(verdict.has_value());
        }
    }
}

// There is one view per profile, in the order given, and grouping shows only in the shared service
// id. "b", "a" and "B2" agree in address, key and headers, so all three are named "B2", the
// smallest by bytes. "h1" and "h2" differ only in their headers and stay apart. "s" and "t" both
// count as having no key, yet their blank keys differ as text, so they are two services.
TEST(GroupProfiles, OneServicePerAddressKeyAndHeadersNamedByItsSmallestId) {
    const std::string remote = "https://api.example.test/v1";
    const std::vector<Profile> profiles = {
        {"b", remote, "gpt-b", "sk-1", std::nullopt},
        {"a", remote, "gpt-a", "sk-1", std::nullopt},
        {"c", remote, "gpt-c", "sk-2", std::nullopt},
        {"B2", remote, "gpt-d", "sk-1", std::nullopt},  // "B2" sorts before "a" by bytes
        {"h1", remote, "gpt-e", "sk-1", "X: 1"},
        {"h2", remote, "gpt-f", "sk-1", "X: 2"},
        {"s", "http://127.0.0.1:1234/v1", "qwen", "   ", std::nullopt},
        {"t", "http://127.0.0.1:1234/v1", "phi", "", std::nullopt},
    };
    std::vector<std::pair<std::string, bool>> seen;  // serviceId, hasKey
    for (const auto& view : group_profiles_into_services(profiles)) seen.emplace_back(view.service_id, view.has_key);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"B2", true},
                                                               {"B2", true},
                                                               {"c", true},
                                                               {"B2", true},
                                                               {"h1", true},
                                                               {"h2", true},
                                                               {"s", false},
                                                               {"t", false}}));
}

// Each test gets an empty folder of its own. The order of the members matters: dirs is built from
// root, so root must be declared before it.
class LoadModelSettings : public ::testing::Test {
protected:
    qm::testing::TempDir root;
    // Keeps a value from the surrounding environment from standing in for the service address; the
    // second reply in the test below expects the built-in one.
    qm::testing::ScopedEnv no_base{"OPENAI_API_BASE", std::nullopt};
    ModelDirs dirs{root / "config", root / "data"};

    // Gives the whole answer as one text, with refusals marked by a prefix. Tests compare it in
    // full, so a field added to the view fails them.
    std::string reply() const {
        auto view = load_model_settings(dirs);
        if (!view) return "refused: " + view.error();
        return records::model_settings_view_to_json(std::move(*view));
    }
};

TEST_F(LoadModelSettings, ShowsServicesAndWhetherAKeyIsSetButNeverTheKey) {
    // No file at all is a valid state: an empty list and no default, not a refusal.
    EXPECT_EQ(reply(), R"({"profiles":[],"defaultId":null})");

    // A file with a key but no list of profiles becomes a single profile named "existing", with
    // the standard address and an empty model.
    qm::testing::write_file(dirs.data / "model.env", "OPENAI_API_KEY=\"sk-secret\"\n");
    EXPECT_EQ(reply(), R"({"profiles":[{"id":"existing","baseUrl":"https://api.openai.com/v1","model":"",)"
                       R"("hasKey":true,"serviceId":"existing"}],"defaultId":"existing"})");

    // The profiles come from two places. The JSON in the first line holds the additional ones and
    // the id of the default, while the default's own address, model, key and headers are the plain
    // settings below it. So "d" is listed first, and because "a" has the same address, key and
    // headers, both carry the service id "a".
    qm::testing::write_file(
        dirs.data / "model.env",
        "# Quillmar model profiles: "
        R"({"version":1,"default_id":"d","additional":[{"id":"a","base_url":"https://x.test/v1","model":"m2",)"
        R"("api_key":"sk-secret","custom_headers":"X-Org: hidden"}]})"
        "\nOPENAI_API_BASE=\"https://x.test/v1\"\nDEFAULT_MODEL=\"m1\"\nOPENAI_API_KEY=\"sk-secret\"\n"
        "OPENAI_CUSTOM_HEADERS=\"X-Org: hidden\"\n");
    const std::string shown = reply();
    EXPECT_EQ(shown, R"({"profiles":[{"id":"d","baseUrl":"https://x.test/v1","model":"m1","hasKey":true,"serviceId":"a"},)"
                     R"({"id":"a","baseUrl":"https://x.test/v1","model":"m2","hasKey":true,"serviceId":"a"}],)"
                     R"("defaultId":"d"})");
    // The exact comparison above already rules these out; the two searches keep the promise in
    // force if the expected text is ever edited.
    EXPECT_EQ(shown.find("sk-secret"), std::string::npos);
    EXPECT_EQ(shown.find("hidden"), std::string::npos);

    // An empty object is valid JSON but not a valid list. It is refused as a whole instead of
    // being shown as no profiles, which would look like the first state of this test.
    qm::testing::write_file(dirs.data / "model.env", "# Quillmar model profiles: {}\n");
    EXPECT_EQ(reply(), "refused: 已保存的模型列表无法读取。请恢复配置后再试。");
}

}  // namespace
}  // namespace qm::model_settings
