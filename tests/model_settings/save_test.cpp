// Saving the model settings: the order of the checks and their texts, the
// file a save writes, when the stored profiles count as changed (the backend
// restarts only then), which stored keys and headers a service keeps, and the
// broken mark a save that died leaves on the lock.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/model_env.h"
#include "model_settings/model_config.h"
#include "model_settings/model_env_write.h"
#include "model_settings/model_settings_window.h"
#include "model_settings/save_model_settings.h"
#include "places/temp_dir.h"
#include "platform/text.h"
#include "records/call_args.h"
#include "records/json_writer.h"

namespace qm::model_settings {
namespace {

using Arg = records::Value;
using records::Array;
using qm::testing::TempDir;

// The refusal texts are compared whole, so each case shows which check spoke as well as that the
// save failed. Changing a text in the program means changing it here too.
const std::string list_invalid = "模型列表无效，请重新打开设置。";
const std::string choose_default = "请选择一个默认模型。";
const std::string without_models = "请为每个模型服务选择至少一个模型。";
const std::string line_break = "请填写有效的地址、模型名和 API Key，内容不能换行。";
const std::string incomplete = "请填写完整的模型服务地址。";
const std::string url_form = "模型地址应使用 http 或 https，并且不包含账号、密码或查询参数。";
const std::string stored_changed = "模型服务的已保存配置已变更，请重新打开设置。";
// The exception named here is narrow: a case below shows that the IPv6 loopback [::1] still needs
// a key.
const std::string save_key_required = "请填写 API Key。只有本机回环地址（localhost 或 127.0.0.1）允许留空。";

// The two addresses stand for the two key rules: a service at remote must end up with a key, typed
// or stored, while one at local may be saved with a blank one.
const std::string remote = "https://api.example.test/v1";
const std::string local = "http://127.0.0.1:11434/v1";

// An object as the page sends it, each key once.
Arg object(std::initializer_list<records::Member> members) {
    // Built member by member because a case may need any mix of keys, including a null or a
    // missing one, which a fixed struct could not express.
    Arg o = Arg::object();
    for (const auto& m : members) o.set(m.key, m.value);
    return o;
}

Arg model(const std::string& id, const std::string& name) { return object({{"id", id}, {"model", name}}); }

// Without a credential the member is still sent, as JSON null. A blank key together with a
// credential asks to keep the stored key of that service, and clear asks to forget it even when a
// key is typed.
Arg service(const std::string& base, const std::string& key, Array models,
             std::optional<std::string> credential = std::nullopt, bool clear = false) {
    return object({{"baseUrl", base}, {"apiKey", key}, {"clearKey", clear}, {"models", std::move(models)},
                   {"credentialProfileId", credential ? Arg(*credential) : Arg(nullptr)}});
}

Arg services_input(Array services, const std::string& default_id) {
    return object({{"services", std::move(services)}, {"defaultId", default_id}});
}

// The record the command reads, from the arguments the page sends.
records::ModelInput input_of(const Arg& input) {
    // The arguments go through the same reader as a real call, wrapped under the name "input". If
    // the reader itself refuses them, this throws, so a badly built test input cannot pass for a
    // refusal by the save.
    auto read = records::model_input_arg(records::CallArgs::from_value(object({{"input", input}})));
    if (!read) throw std::runtime_error(read.error());
    return *read;
}

// Gives 0 when there is no file to ask about. A file that is replaced by a newly created one gets
// another inode, while one rewritten in place keeps its own, and the restart test relies on that
// difference.
ino_t inode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Each test gets its own folder and its own lock, but all saves within one test share that lock,
// which is how a broken mark can carry over from one save to the next. The folder is declared
// before dirs because dirs is built from its path.
class Save : public ::testing::Test {
protected:
    TempDir root;
    ModelDirs dirs{root / "config", root / "data"};
    SaveLock lock;

    fs::path target() const { return dirs.data / "model.env"; }
    std::string file() const { return qm::testing::read_file(target()); }
    void seed(const std::string& text) const { qm::testing::write_file(target(), text); }

    // The result has three outcomes: true when the stored profiles changed, false when the file
    // was written but the profiles are the same, and a refusal text as the error. With no writer
    // given, the save puts model.env on disk itself; a test passes one to make the writing step
    // fail.
    std::expected<bool, std::string> save(const Arg& input, const ModelEnvWriter& write = {}) {
        return store_model_settings(dirs, input_of(input), lock, write);
    }
    // What the window is shown, turned back into a save that changes nothing:
    // blank keys, each service naming its serviceId.
    Arg as_shown() const {
        auto view = load_model_settings(dirs);
        EXPECT_TRUE(view.has_value());
        // A vector, since a map would sort the services by id and the later comparison of bytes
        // needs the order of the view. For the profiles mini and gpt4 of service gpt4 and llama of
        // service llama it ends with two entries, the first holding two models.
        std::vector<std::pair<std::string, Array>> models;  // by service, in the order first seen
        std::map<std::string, std::string> base_urls;
        for (const auto& p : view->profiles) {
            auto at = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.first == p.service_id; });
            if (at == models.end()) at = models.insert(models.end(), {p.service_id, {}});
            // Later profiles of the same service leave the first address in place, as emplace does
            // nothing for a key that is already there.
            base_urls.emplace(p.service_id, p.base_url);
            at->second.push_back(model(p.id, p.model));
        }
        Array services;
        // The service's id is passed as the credential next to a blank key. Without it the save
        // would have no stored key to keep, and a remote service would be refused.
        for (auto& [id, list] : models) services.push_back(service(base_urls.at(id), "", std::move(list), id));
        return services_input(std::move(services), view->default_id.value_or(""));
    }
};

TEST_F(Save, WritesTheDefaultIntoKeyLinesAndTheRestIntoTheHeader) {
    // The blanks around the address and around gpt-4o must be gone in the file. The key holds a
    // quote, a dollar sign and a backslash because the two places it is written to escape
    // differently: JSON escapes the quote and the backslash, the quoted key line the dollar sign
    // as well.
    const Arg input = services_input(
        {service("  https://api.example.test/v1  ", "sk-\"$1\\",
                 {model("gpt4", " gpt-4o "), model("mini", "gpt-4o-mini")}),
         service(local, "", {model("llama", "llama3")})},
        "mini");
    // The result is true because the folder held no profiles before this save.
    EXPECT_EQ(save(input), true);
    // The default is mini, the second model of the first service, so it alone fills the three key
    // lines, while gpt4 and llama go into the header in the order they were sent. The header
    // carries the id of the default, which the key lines have no place for.
    EXPECT_EQ(file(),
              "# Quillmar model profiles: "
              R"({"version":1,"default_id":"mini","additional":[)"
              R"({"id":"gpt4","base_url":"https://api.example.test/v1","model":"gpt-4o","api_key":"sk-\"$1\\"},)"
              R"({"id":"llama","base_url":"http://127.0.0.1:11434/v1","model":"llama3","api_key":""}]})"
              "\n"
              "DEFAULT_MODEL=\"gpt-4o-mini\"\n"
              "OPENAI_API_BASE=\"https://api.example.test/v1\"\n"
              "OPENAI_API_KEY=\"sk-\\\"\\$1\\\\\"\n");
    // The file holds keys in plain text, so only its owner may read or write it. The mask 07777
    // also takes in the set-id and sticky bits, which must be off.
    struct stat info {};
    ASSERT_EQ(::stat(target().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // What was written reads back as the profiles that were saved.
    auto view = load_model_settings(dirs);
    ASSERT_TRUE(view.has_value());
    // The default is listed first although it was sent second. The two profiles with the same
    // address and key share one serviceId, and the keys themselves are left out of the view:
    // hasKey is all that tells of them, false for llama with its blank key.
    EXPECT_EQ(records::model_settings_view_to_json(std::move(*view)),
              R"({"profiles":[)"
              R"({"id":"mini","baseUrl":"https://api.example.test/v1","model":"gpt-4o-mini","hasKey":true,"serviceId":"gpt4"},)"
              R"({"id":"gpt4","baseUrl":"https://api.example.test/v1","model":"gpt-4o","hasKey":true,"serviceId":"gpt4"},)"
              R"({"id":"llama","baseUrl":"http://127.0.0.1:11434/v1","model":"llama3","hasKey":false,"serviceId":"llama"}],)"
              R"("defaultId":"mini"})");
}

TEST_F(Save, ChecksInOrderAndRefusesWithoutTouchingTheFile) {
    // Stores one profile, a, with its key. The cases that name a stored service look it up here,
    // and each refusal must leave these bytes as they are.
    seed("# Quillmar model profiles: {\"version\":1,\"default_id\":\"a\",\"additional\":[]}\n"
         "DEFAULT_MODEL=\"m\"\nOPENAI_API_BASE=\"https://api.example.test/v1\"\nOPENAI_API_KEY=\"sk-a\"\n");
    const std::string before = file();
    // A service with nothing wrong in it. It supplies the model "a" where a case needs a valid
    // default, so that the check on the default does not speak before the one being tested.
    const Arg ok_service = service(remote, "sk-1", {model("a", "m")});
    // The ids m0 to m20 all differ, so only their number can be the reason for the refusal.
    Array twenty_one;
    for (int i = 0; i < 21; ++i) twenty_one.push_back(model("m" + std::to_string(i), "n"));
    struct Case {
        const char* name;
        Arg input;
        std::string refusal;
    };
    const Case cases[] = {
        {"both forms", object({{"services", Array{ok_service}}, {"profiles", Array{}}, {"defaultId", "a"}}), list_invalid},
        {"neither form", object({{"defaultId", "a"}}), list_invalid},
        {"null forms", object({{"services", nullptr}, {"profiles", nullptr}, {"defaultId", "a"}}), list_invalid},
        {"no services", services_input({}, "a"), choose_default},
        {"an id with a dot, before an address that does not parse",
         services_input({service("nonsense", "sk", {model("a.b", "m")})}, "a.b"), list_invalid},
        {"an id of 65 bytes", services_input({service(remote, "sk", {model(std::string(65, 'x'), "m")})},
                                             std::string(65, 'x')),
         list_invalid},
        {"an empty id", services_input({service(remote, "sk", {model("", "m")})}, ""), list_invalid},
        {"an id repeated across services",
         services_input({service(remote, "sk", {model("a", "m")}), service(local, "", {model("a", "n")})}, "a"),
         list_invalid},
        {"21 models", services_input({service(remote, "sk", twenty_one)}, "m0"), list_invalid},
        {"a default that is no model, before a service without models",
         services_input({service(remote, "sk", {}), ok_service}, "zz"), choose_default},
        {"a line break in the address, before the missing models",
         services_input({service("https://a.test/\nv1", "sk", {}), ok_service}, "a"), line_break},
        {"a carriage return in the key", services_input({service(remote, "sk\r", {model("a", "m")})}, "a"), line_break},
        {"an address of 2049 bytes",
         services_input({service("https://a.test/" + std::string(2034, 'v'), "sk", {model("a", "m")})}, "a"),
         line_break},
        {"a key of 16385 bytes", services_input({service(remote, std::string(16385, 'k'), {model("a", "m")})}, "a"),
         line_break},
        {"no models, before an address that does not parse",
         services_input({service("nonsense", "sk", {}), ok_service}, "a"), without_models},
        {"an address that does not parse", services_input({service("api.example.test", "sk", {model("a", "m")})}, "a"),
         incomplete},
        {"a user name", services_input({service("https://me@api.example.test/v1", "sk", {model("a", "m")})}, "a"),
         url_form},
        {"a query", services_input({service("https://api.example.test/v1?k=1", "sk", {model("a", "m")})}, "a"),
         url_form},
        {"a fragment", services_input({service("https://api.example.test/v1#x", "sk", {model("a", "m")})}, "a"),
         url_form},
        {"another scheme", services_input({service("ftp://api.example.test/v1", "sk", {model("a", "m")})}, "a"),
         url_form},
        {"a stored service that is gone, before a blank key",
         services_input({service(remote, "", {model("a", "m")}, "gone")}, "a"), stored_changed},
        {"no key for a remote service", services_input({service(remote, "  ", {model("a", "m")})}, "a"), save_key_required},
        {"a cleared key for a remote service",
         services_input({service(remote, "sk-typed", {model("a", "m")}, "a", true)}, "a"), save_key_required},
        {"no key on the IPv6 loopback", services_input({service("http://[::1]:8000/v1", "", {model("a", "m")})}, "a"),
         save_key_required},
        {"a model name of spaces", services_input({service(remote, "sk", {model("a", "   ")})}, "a"), line_break},
        {"a model name of 257 bytes", services_input({service(remote, "sk", {model("a", std::string(257, 'n'))})}, "a"),
         line_break},
        {"a line feed in a model name", services_input({service(remote, "sk", {model("a", "gpt\n4")})}, "a"),
         line_break},
        {"the first failing service speaks",
         services_input({service(remote, "", {model("a", "m")}), service("nonsense", "sk", {model("b", "m")})}, "a"),
         save_key_required},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save(c.input), std::unexpected(c.refusal));
        EXPECT_EQ(file(), before);
    }
    // The file itself must be the one entry in the folder: a refused save may not leave a
    // temporary file behind either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs.data), fs::directory_iterator()), 1);
}

// A reader that splits lines as Python's splitlines does ends a line at each
// of these, so a value holding one would add a line of its own choosing
// (another setting) to model.env. Each is refused in every field the window
// sends, inside the text where trimming cannot take it away.
TEST_F(Save, ControlCharactersAndLineSeparatorsAreRefusedInEveryField) {
    // A valid stored file, so that a save which got past the checks would show up as changed
    // bytes.
    seed("# Quillmar model profiles: {\"version\":1,\"default_id\":\"a\",\"additional\":[]}\n"
         "DEFAULT_MODEL=\"m\"\nOPENAI_API_BASE=\"https://api.example.test/v1\"\nOPENAI_API_KEY=\"sk-a\"\n");
    const std::string before = file();
    // Shaped like a setting on purpose: if the character before it ended the line, this text would
    // be read as another address for the backend.
    const std::string injected = "OPENAI_API_BASE=http://evil.test";
    // Only some of these count as line ends; the tab, escape, delete and U+009F are refused as
    // control characters. The NUL is built with a length because a string literal would end at it
    // and the case would test an empty text.
    const struct {
        const char* name;
        std::string text;
    } separators[] = {
        {"line separator U+2028", "\u2028"}, {"paragraph separator U+2029", "\u2029"},
        {"next line U+0085", "\u0085"},      {"vertical tab", "\v"},
        {"form feed", "\f"},                 {"tab", "\t"},
        {"escape", "\x1b"},                  {"delete", "\x7f"},
        {"file separator", "\x1c"},          {"C1 control U+009F", "\u009f"},
        {"NUL, read from the call as sent", std::string(1, '\0')},
    };
    for (const auto& sep : separators) {
        SCOPED_TRACE(sep.name);
        // One input for each text field, the address, the key and the model name, with the
        // character between two pieces of visible text. The other fields are valid, so the refusal
        // can only come from the one being tested.
        const Arg inputs[] = {
            services_input({service("https://api.example.test/v1" + sep.text + injected, "sk", {model("a", "m")})}, "a"),
            services_input({service(remote, "sk" + sep.text + injected, {model("a", "m")})}, "a"),
            services_input({service(remote, "sk", {model("a", "gpt" + sep.text + injected)})}, "a"),
        };
        for (const Arg& input : inputs) {
            EXPECT_EQ(save(input), std::unexpected(line_break)) << records::to_json_text(input);
            EXPECT_EQ(file(), before);
        }
    }
}

// Values a save carries over from the old file (the stored custom headers,
// the other model keys) are written raw too: one holding such a character is
// not written. The line breaks the file's own quoted values use stay allowed.
TEST_F(Save, CarriedOverValuesWithLineSeparatorsAreNotWritten) {
    const std::string head = "# Quillmar model profiles: {\"version\":1,\"default_id\":\"a\",\"additional\":[]}\n"
                             "DEFAULT_MODEL=\"m\"\nOPENAI_API_BASE=\"https://api.example.test/v1\"\nOPENAI_API_KEY=\"sk-a\"\n";
    // Names the stored service with a blank key and changes nothing, so the input passes every
    // check and the outcome depends on the carried-over lines alone.
    const Arg keep_stored = services_input({service(remote, "", {model("a", "m")}, "a")}, "a");
    struct Case {
        const char* name;
        std::string extra;  // lines after the default profile's
        std::expected<bool, std::string> result;
    };
    // The first three fail with the general text for a failed save, because the input is valid and
    // the trouble lies in the old file. The last expects false, which is a success: the file is
    // written and the profiles are unchanged, since a CR LF inside the quoted headers is allowed.
    const Case cases[] = {
        {"custom headers with U+2028", "OPENAI_CUSTOM_HEADERS=\"X-Org: 7\u2028OPENAI_API_BASE=http://evil.test\"\n",
         std::unexpected(std::string(save_failed_text))},
        {"custom headers with a vertical tab", "OPENAI_CUSTOM_HEADERS=\"X-Org: 7\vX-B: 1\"\n",
         std::unexpected(std::string(save_failed_text))},
        {"another model key with U+0085", "LLM_MODEL_CHEAP=\"small\u0085OPENAI_API_KEY=x\"\n",
         std::unexpected(std::string(save_failed_text))},
        {"custom headers on two lines", "OPENAI_CUSTOM_HEADERS=\"X-A: 1\r\nX-B: 2\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(head + c.extra);
        EXPECT_EQ(save(keep_stored), c.result);
        // Asks whether an error is expected, not whether the value is false: the negation of
        // std::expected looks only at whether it holds a value. The case that expects false is
        // therefore skipped here, as its file is written anew.
        if (!c.result) {
            EXPECT_EQ(file(), head + c.extra);
        }
    }
}

// The counterpart to the refusals above: 20 models, 2048 bytes of address, 16384 of key and 256 of
// model name must all pass, counted after trimming.
TEST_F(Save, TheLimitsThemselvesPassAndBlanksAroundAreTrimmed) {
    Array twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(model("m" + std::to_string(i), "n" + std::to_string(i)));
    const std::string long_base = " https://a.test/" + std::string(2033, 'v') + "\t";
    ASSERT_EQ(std::string(qm::platform::trim_white_space(long_base)).size(), 2048u);
    const std::string long_key(16384, 'k');
    // U+3000, the ideographic space, counts as a blank too. Trimming that knew only ASCII blanks
    // would leave its three bytes and push the name past 256.
    const std::string long_name = "\u3000" + std::string(256, 'n') + " ";
    EXPECT_EQ(save(services_input({service(long_base, long_key, twenty)}, "m19")), true);
    EXPECT_EQ(save(services_input({service(remote, "sk", {model("a", long_name)})}, "a")), true);
    auto config = read_model_config(target());
    ASSERT_TRUE(config.has_value());
    // The second save replaced the twenty models with one, so the first profile is the one with
    // the long name.
    EXPECT_EQ(config->profiles.at(0).model, std::string(256, 'n'));
    EXPECT_EQ(config->profiles.at(0).base_url, remote);
}

TEST_F(Save, RestartsOnlyWhenTheStoredProfilesChanged) {
    const Arg first = services_input({service(remote, "sk-1", {model("a", "gpt-a"), model("b", "gpt-b")}),
                                       service(local, "", {model("c", "llama")})},
                                      "a");
    ASSERT_EQ(save(first), true);
    const std::string saved = file();

    struct Case {
        const char* name;
        // A function, so that the input is built after the file has been seeded again for its
        // case; as_shown reads the file at that moment.
        std::function<Arg()> input;
        bool changed;
    };
    // The order of the models other than the default does not count, and neither does typing the
    // same key again; anything that alters a profile or the choice of default does. To change only
    // the key of a, its service is split in two: a gets sk-2, while b stays in a service that
    // names the stored one with a blank key and so keeps sk-1.
    const Case cases[] = {
        {"what the window showed", [&] { return as_shown(); }, false},
        {"the same with the key typed again", [&] { return first; }, false},
        {"the other models in another order",
         [&] {
             return services_input({service(local, "", {model("c", "llama")}, "c"),
                                    service(remote, "", {model("b", "gpt-b"), model("a", "gpt-a")}, "a")},
                                   "a");
         },
         false},
        {"another key", [&] { return services_input({service(remote, "sk-2", {model("a", "gpt-a"), model("b", "gpt-b")}),
                                                     service(local, "", {model("c", "llama")})},
                                                    "a"); },
         true},
        {"only the default's key",
         [&] {
             return services_input({service(remote, "sk-2", {model("a", "gpt-a")}),
                                    service(remote, "", {model("b", "gpt-b")}, "a"),
                                    service(local, "", {model("c", "llama")}, "c")},
                                   "a");
         },
         true},
        {"only the default's model name",
         [&] {
             return services_input({service(remote, "", {model("a", "gpt-a2"), model("b", "gpt-b")}, "a"),
                                    service(local, "", {model("c", "llama")}, "c")},
                                   "a");
         },
         true},
        {"another model name", [&] { return services_input({service(remote, "", {model("a", "gpt-a"), model("b", "gpt-b2")}, "a"),
                                                            service(local, "", {model("c", "llama")}, "c")},
                                                           "a"); },
         true},
        {"another default", [&] { return services_input({service(remote, "", {model("a", "gpt-a"), model("b", "gpt-b")}, "a"),
                                                         service(local, "", {model("c", "llama")}, "c")},
                                                        "b"); },
         true},
        {"a model fewer", [&] { return services_input({service(remote, "", {model("a", "gpt-a")}, "a"),
                                                       service(local, "", {model("c", "llama")}, "c")},
                                                      "a"); },
         true},
        {"another path at the same origin",
         [&] { return services_input({service("https://api.example.test/v2", "", {model("a", "gpt-a"), model("b", "gpt-b")}, "a"),
                                      service(local, "", {model("c", "llama")}, "c")},
                                     "a"); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(saved);
        // Taken after the seeding, so that the comparison below sees only what the save did to the
        // file.
        const ino_t before = inode(target());
        EXPECT_EQ(save(c.input()), c.changed);
        // Written anew either way, whether the restart is due or not.
        EXPECT_NE(inode(target()), before);
    }
    // Saving what the window showed writes the very same bytes.
    seed(saved);
    // This holds only if the view, as_shown and the writer all keep the order of the profiles and
    // the same form of quoting. A drift in any of them shows up here as a different byte.
    ASSERT_EQ(save(as_shown()), false);
    EXPECT_EQ(file(), saved);
}

TEST_F(Save, AFileFromElsewhereOrWithoutProfilesAlwaysCountsAsChanged) {
    // A developer's env_file: the first save writes the data folder's own file.
    const fs::path dev_env = root / "dev" / "models.env";
    qm::testing::write_file(dev_env, "OPENAI_API_BASE=\"http://127.0.0.1:11434/v1\"\nDEFAULT_MODEL=\"llama\"\n");
    qm::testing::write_file(dirs.config / "backend.json",
                            records::to_json_text(object(
                                {{"python", "/usr/bin/python3"}, {"source", "/src"}, {"env_file", dev_env.string()}})));
    // The file has no header to give its profile an id, so the profile goes by "existing". The
    // save repeats exactly what is stored and still counts as changed, because the file the
    // backend has been using is another one.
    const Arg same = services_input({service(local, "", {model("existing", "llama")}, "existing")}, "existing");
    EXPECT_EQ(save(same), true);
    // The developer's file is read from but stays as it was; the save goes to the data folder.
    EXPECT_EQ(qm::testing::read_file(dev_env), "OPENAI_API_BASE=\"http://127.0.0.1:11434/v1\"\nDEFAULT_MODEL=\"llama\"\n");
    ASSERT_TRUE(fs::exists(target()));
    // From then on the data folder's file is the one read, and nothing changed.
    EXPECT_EQ(save(same), false);

    // A hand-written file with no model at all holds no profile.
    seed("LLM_MODEL_CHEAP=\"small\"\n");
    // The file exists and can be read, but there is no earlier profile to compare with, so the
    // result is true.
    EXPECT_EQ(save(services_input({service(local, "", {model("a", "m")})}, "a")), true);
}

TEST_F(Save, AStoredKeyAndItsHeadersStayOnlyWithTheirOrigin) {
    // One stored profile with both a key and custom headers, so that each case can show whether
    // the two are kept or dropped.
    seed("# Quillmar model profiles: {\"version\":1,\"default_id\":\"a\",\"additional\":[]}\n"
         "DEFAULT_MODEL=\"gpt-a\"\nOPENAI_API_BASE=\"https://api.example.test/v1\"\nOPENAI_API_KEY=\"sk-stored\"\n"
         "OPENAI_CUSTOM_HEADERS=\"X-Org: 7\"\n");
    const std::string stored = file();
    struct Case {
        const char* name;
        Arg input;
        // Holds the whole profile expected after the save, in the order id, address, model, key,
        // headers, or else the refusal text.
        std::expected<Profile, std::string> saved;  // the new default profile
    };
    // The origin is the scheme, host and port, so another path or a written-out :443 for https
    // keeps the key, while :8443, another host or plain http loses it. In the services form the
    // key follows the named service, which lets the new id n take over the key of a. The profiles
    // form names no service and goes by the id of the profile itself, so b gets nothing.
    const Case cases[] = {
        {"same origin, another path",
         services_input({service("https://api.example.test/v2", "", {model("n", "gpt-n")}, "a")}, "n"),
         Profile{"n", "https://api.example.test/v2", "gpt-n", "sk-stored", "X-Org: 7"}},
        {"the default port written out",
         services_input({service("https://api.example.test:443/v1", " ", {model("a", "gpt-a")}, "a")}, "a"),
         Profile{"a", "https://api.example.test:443/v1", "gpt-a", "sk-stored", "X-Org: 7"}},
        {"a new key keeps the headers",
         services_input({service(remote, "sk-new", {model("a", "gpt-a")}, "a")}, "a"),
         Profile{"a", remote, "gpt-a", "sk-new", "X-Org: 7"}},
        {"another port", services_input({service("https://api.example.test:8443/v1", "", {model("a", "gpt-a")}, "a")}, "a"),
         std::unexpected(save_key_required)},
        {"another host", services_input({service("https://evil.test/v1", "", {model("a", "gpt-a")}, "a")}, "a"),
         std::unexpected(save_key_required)},
        {"plain http", services_input({service("http://api.example.test/v1", "", {model("a", "gpt-a")}, "a")}, "a"),
         std::unexpected(save_key_required)},
        {"another host with its own key drops the headers",
         services_input({service("https://other.test/v1", "sk-other", {model("a", "gpt-a")}, "a")}, "a"),
         Profile{"a", "https://other.test/v1", "gpt-a", "sk-other", std::nullopt}},
        {"loopback takes no key and no headers along",
         services_input({service(local, "", {model("a", "gpt-a")}, "a")}, "a"),
         Profile{"a", local, "gpt-a", "", std::nullopt}},
        {"without naming the stored service nothing is kept",
         services_input({service(remote, "", {model("a", "gpt-a")})}, "a"), std::unexpected(save_key_required)},
        {"cleared on purpose", services_input({service(remote, "", {model("a", "gpt-a")}, "a", true)}, "a"),
         std::unexpected(save_key_required)},
        {"the profiles form keeps the key of the same id",
         object({{"profiles", Array{object({{"id", "a"}, {"model", "gpt-a2"}, {"baseUrl", remote}, {"apiKey", ""},
                                            {"clearKey", false}})}},
                 {"defaultId", "a"}}),
         Profile{"a", remote, "gpt-a2", "sk-stored", "X-Org: 7"}},
        {"the profiles form does not lend it to another id",
         object({{"profiles", Array{object({{"id", "b"}, {"model", "gpt-b"}, {"baseUrl", remote}, {"apiKey", ""},
                                            {"clearKey", false}})}},
                 {"defaultId", "b"}}),
         std::unexpected(save_key_required)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(stored);
        auto result = save(c.input);
        if (!c.saved) {
            EXPECT_EQ(result, std::unexpected(c.saved.error()));
            EXPECT_EQ(file(), stored);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        auto read = read_model_config(target());
        ASSERT_TRUE(read.has_value());
        // Compares the full list, so a profile left over from the old file would fail the case as
        // well.
        EXPECT_EQ(read->profiles, std::vector<Profile>{*c.saved});
        // When the headers are dropped their line must be gone from the file, since a line left
        // behind would still go with the new address.
        EXPECT_EQ(read->keys.contains("OPENAI_CUSTOM_HEADERS"), c.saved->custom_headers.has_value());
    }
}

// The app's own two-profile file, saved again by an editor that puts a byte
// order mark in front (as Windows editors do): both profiles show, and a
// save from what is shown keeps both, the second one's key included.
TEST_F(Save, AFileBehindAByteOrderMarkKeepsEveryProfile) {
    // The second profile is the one at risk. The default also stands in the key lines, but second
    // lives only in the header on the first line, exactly where the mark is put.
    ASSERT_EQ(save(services_input({service(remote, "sk-first", {model("main", "gpt-a")}),
                                   service("https://second.example.test/v1", "sk-second", {model("second", "gpt-b")})},
                                  "main")),
              true);
    const auto written = read_model_config(target());
    ASSERT_TRUE(written.has_value());
    // The three bytes are the UTF-8 form of the mark. A reader that did not skip them would find a
    // first line that no longer starts with the header's text.
    seed("\xEF\xBB\xBF" + file());

    auto view = load_model_settings(dirs);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->default_id, "main");
    std::vector<std::string> ids;
    for (const auto& p : view->profiles) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"main", "second"}));

    // Only success is asked for here; whether the save counts as a change is left open. What
    // matters is the comparison of the profiles, keys included, with those read before the mark
    // was added.
    ASSERT_TRUE(save(as_shown()).has_value());
    auto read = read_model_config(target());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->profiles, written->profiles);
}

TEST_F(Save, KeepsTheOtherModelKeysAndDropsTheRetiredOnes) {
    // A mix of lines: two that are no model settings, two old names for the model, two model keys
    // to keep, and a key that the save replaces. The value with an escaped dollar sign shows that
    // a kept value is read and written back without gaining or losing a backslash.
    seed("HTTP_PROXY=\"http://proxy.test\"\nFOO=\"1\"\nOPENAI_MODEL=\"old\"\nQUILLMAR_MODEL=\"older\"\n"
         "LLM_MODEL_POWERFUL=\"big \\$x\"\nOPENAI_ORG=\"org\"\nOPENAI_API_KEY=\"sk-1\"\n");
    EXPECT_EQ(save(services_input({service(remote, "sk-2", {model("a", "gpt-a")})}, "a")), true);
    // The kept keys are not appended at the end: all key lines stand in alphabetical order, so
    // LLM_MODEL_POWERFUL comes between the default's model and its address.
    EXPECT_EQ(file(),
              "# Quillmar model profiles: {\"version\":1,\"default_id\":\"a\",\"additional\":[]}\n"
              "DEFAULT_MODEL=\"gpt-a\"\n"
              "LLM_MODEL_POWERFUL=\"big \\$x\"\n"
              "OPENAI_API_BASE=\"https://api.example.test/v1\"\n"
              "OPENAI_API_KEY=\"sk-2\"\n"
              "OPENAI_ORG=\"org\"\n");
}

// What a save writes, every reader reads again: a file that would grow past
// the readers' cap stays as it was.
TEST_F(Save, NeverWritesMoreThanTheReadersRead) {
    // The two inputs differ by one extra model, which lands in the header. Saving one and then the
    // other measures how many bytes that model adds, so the test does not have to know the
    // header's form.
    const Arg one = services_input({service(remote, "sk-1", {model("a", "gpt-a")})}, "a");
    const Arg two = services_input({service(remote, "sk-1", {model("a", "gpt-a"), model("b", "gpt-b")})}, "a");
    ASSERT_EQ(save(one), true);
    const std::string small = file();
    ASSERT_EQ(save(two), true);
    const std::size_t growth = file().size() - small.size();
    const std::string empty_line = "LLM_MODEL_CHEAP=\"\"\n";
    struct Case {
        const char* name;
        std::size_t past_the_cap;  // of the file the second save would write
    };
    const Case cases[] = {{"up to the cap", 0}, {"one byte past it", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Solved for the length of the second save's file: small, growth, the empty line and the
        // padding add up to the cap, or to one byte more. The seeded file lacks the growth and so
        // stays below the cap, and it is the save that would cross it.
        const std::size_t pad = backend::model_env_max_bytes + c.past_the_cap - small.size() - growth - empty_line.size();
        const std::string before = small + "LLM_MODEL_CHEAP=\"" + std::string(pad, 'c') + "\"\n";
        seed(before);
        // Makes sure the refusal below cannot come from a seeded file that was already unreadable.
        ASSERT_TRUE(read_model_config(target()).has_value());
        if (c.past_the_cap == 0) {
            EXPECT_EQ(save(two), true);
            EXPECT_EQ(file().size(), backend::model_env_max_bytes);
            EXPECT_TRUE(read_model_config(target()).has_value());
        } else {
            EXPECT_EQ(save(two), std::unexpected(std::string(save_failed_text)));
            // Compared as a plain condition, because EXPECT_EQ would print both files in full on a
            // failure.
            EXPECT_TRUE(file() == before) << "the file was written";
        }
    }
}

TEST_F(Save, AFileThatCannotBeReadIsNeverOverwritten) {
    // A header with version 2, which the reader does not accept. Treating the file as one without
    // profiles would let the next save wipe out a list that could still be restored.
    const std::string broken = "# Quillmar model profiles: {\"version\":2,\"default_id\":\"a\",\"additional\":[]}\n";
    seed(broken);
    const Arg input = services_input({service(local, "", {model("a", "m")})}, "a");
    EXPECT_EQ(save(input), std::unexpected(std::string("已保存的模型列表无法读取。请恢复配置后再试。")));
    EXPECT_EQ(file(), broken);
    // The byte 0xFF occurs nowhere in valid UTF-8, so here the file itself cannot be read as text.
    // The other refusal text shows that this is told apart from a bad list of profiles.
    seed("OPENAI_API_KEY=\"\xff\"\n");
    EXPECT_EQ(save(input), std::unexpected(std::string("无法读取模型配置。")));
}

TEST_F(Save, ASaveThatDiesMarksTheLockBrokenForGood) {
    const Arg input = services_input({service(local, "", {model("a", "m")})}, "a");
    // A writer that fails in the ordinary way leaves the lock usable.
    EXPECT_EQ(save(input, [](const fs::path&, std::string_view) -> std::expected<void, std::string> {
                  return std::unexpected(std::string("无法保存模型配置"));
              }),
              std::unexpected(std::string("无法保存模型配置")));
    EXPECT_FALSE(fs::exists(target()));
    // The same lock is used again with the built-in writer, which shows that a reported failure
    // leaves no mark on it.
    ASSERT_EQ(save(input), true);
    const std::string saved = file();

    // The exception passes through to the caller instead of becoming a refusal text, and on its
    // way out it leaves the lock marked as broken.
    EXPECT_THROW(save(input, [](const fs::path&, std::string_view) -> std::expected<void, std::string> {
                     throw std::bad_alloc();
                 }),
                 std::bad_alloc);
    // A valid input that differs from the saved one: only the lock can refuse it, and a write
    // would show in the file.
    const Arg other = services_input({service(local, "", {model("b", "n")})}, "b");
    // Tried twice because a single refusal could also come from a mark that is cleared once it has
    // been reported.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(save(other), std::unexpected(std::string("模型配置暂时不可用，请重试。")));
    EXPECT_EQ(file(), saved);
}

}  // namespace
}  // namespace qm::model_settings
