// Pairing by hand from the computers window, through the command layer:
// previews against the stand-in's identity answer, their limit and expiry on
// a fake clock, the confirmation's order of checks, its dialogs, and what is
// stored in the end.

#include <gtest/gtest.h>

#include "connector/identifiers.h"
#include "connector/keyring_fixture.h"
#include "connector/pairing.h"
#include "connector/secret_service_store.h"
#include "connector_fixture.h"
#include "platform/clock.h"
#include "records/json_reader.h"

namespace qm::connector {
namespace {

using namespace testing;

// The commands sent by `call` go out as this window, so they reach the command layer as if the
// computers page had made them.
const CallerSpec kComputers{.label = "computers", .url = "app://localhost/computers.html"};

// Tests drive the real command path and then look at its traces: `call` sends a command through
// the driver, a connector child plays the home from the current scenario, `request_for` reads what
// that child was asked, and `saved` reads what reached the disk.
class PairingTest : public ::testing::Test {
protected:
    // Previews expire only when a test moves the application's clock.
    std::shared_ptr<platform::FakeClock> app_clock = std::make_shared<platform::FakeClock>();
    // Must stay below `app_clock`: members are initialised in declaration order, and this
    // initialiser reads the pointer.
    ConnectorApp fixture{std::string(main::dev_identifier), true, app_clock};

    // A missing reply is recorded as a failure and turned into an empty Reply, so the test runs on
    // instead of reading a value that is not there.
    Reply call(const std::string& command, const nlohmann::json& args) {
        auto reply = fixture.driver.call(kComputers, command, args.dump(), 60s);
        EXPECT_TRUE(reply.has_value()) << command;
        return reply.value_or(Reply{});
    }
    nlohmann::json preview(const std::string& origin = "https://Home.Example/") {
        const auto reply = call("computer_pair_preview", {{"origin", origin}});
        EXPECT_TRUE(reply.ok) << reply.json;
        return reply.ok ? nlohmann::json::parse(reply.json) : nlohmann::json();
    }
    // The defaults are untidy too: the code is in lower case with a dash and a space, the name has
    // spaces around it. Tests that confirm with them depend on the command tidying both.
    Reply confirm(const nlohmann::json& preview, const std::string& code = "abcd-efgh 2345",
                  const std::string& name = "  书房电脑 ") {
        return call("computer_pair_confirm",
                    {{"previewId", preview.value("previewId", "")}, {"code", code}, {"name", name}});
    }
    // An error travels as a JSON string, quotes and escapes included, so the expected text is
    // encoded the same way before two replies are compared.
    static Reply refused(const std::string& text) { return {false, framework::json_string(text)}; }
    // The request of the last child started for this operation.
    nlohmann::json request_for(const std::string& operation) {
        // Stays null when no child was started for the operation.
        nlohmann::json found;
        for (const auto& start : fixture.child_events("start")) {
            // The event carries the request as text, JSON within JSON, and so it needs a parse of
            // its own.
            auto request = nlohmann::json::parse(start["request"].get<std::string>());
            if (request["operation"] == operation) found = request;
        }
        return found;
    }
    // Reads the file from disk, not the application's memory. `value()` throws where the file does
    // not parse, which ends the test as failed.
    records::Configuration saved() {
        return records::parse_registrations_config(read_file(fixture.connections() / "registrations.json")).value();
    }
};

TEST_F(PairingTest, PreviewThenConfirmStoresThePairingAndStartsItsConnector) {
    const auto p = preview();
    EXPECT_TRUE(is_hex32(p["previewId"].get<std::string>()));
    EXPECT_EQ(p.dump(), nlohmann::json({{"expiresIn", 300}, {"homeInstanceId", kHome}, {"origin", "https://home.example"},
                                        {"previewId", p["previewId"]}})
                            .dump());
    // The comparison above cannot see the order of keys, since nlohmann::json sorts them when it
    // parses. The raw text is looked at for that reason.
    const auto raw_preview = call("computer_pair_preview", {{"origin", "https://home.example"}}).json;
    EXPECT_TRUE(raw_preview.starts_with("{\"previewId\":")) << "the reply keeps its declared order: " << raw_preview;

    // Answers are queued before `confirm`, which waits for the final reply and leaves nobody to
    // answer a dialog meanwhile. They are used in the order given.
    fixture.driver.answer_dialog(accept());  // the pairing
    fixture.driver.answer_dialog(accept());  // the private file, as the system store is unavailable
    const auto reply = confirm(p);
    ASSERT_TRUE(reply.ok) << reply.json;

    const auto shown = fixture.driver.dialogs_shown();
    // An ASSERT, because the lines below index the list and would read past a shorter one.
    ASSERT_EQ(shown.size(), 2u);
    const auto& first = std::get<framework::ConfirmDialog>(shown[0]);
    EXPECT_EQ(first.title, "确认连接这台电脑");
    // The dialog shows the tidied values, the same ones that are stored, so the user agrees to
    // exactly what is kept.
    EXPECT_EQ(first.message, "家：https://home.example\n家身份：" + kHome +
                                 "\n电脑名称：书房电脑\n\n配对只登记身份并保持主动连接。文件夹须在本机另行选择并授权。");
    EXPECT_EQ(first.ok_label, "确认配对");
    EXPECT_EQ(first.cancel_label, "取消");
    EXPECT_EQ(std::get<framework::ConfirmDialog>(shown[1]).title, "系统秘密存储不可用");

    const auto pair_request = request_for("pair");
    EXPECT_EQ(pair_request["operation"], "pair");
    // The dash and the space are dropped and the letters raised: "abcd-efgh 2345" becomes
    // ABCDEFGH2345.
    EXPECT_EQ(pair_request["code"], "ABCDEFGH2345");
    EXPECT_EQ(pair_request["name"], "书房电脑");
    EXPECT_EQ(pair_request["allow_loopback_http"], false);

    const auto config = saved();
    ASSERT_EQ(config.registrations.size(), 1u);
    const auto& r = config.registrations[0];
    // The identifier is part of the request, so it exists before the home answers, and the stored
    // record must carry that same one.
    EXPECT_EQ(r.connector_id, pair_request["connector_id"]);
    EXPECT_EQ(r.name, "书房电脑");
    EXPECT_EQ(r.storage, records::CredentialStorage::private_file);
    // The file is named by identifier, home and connector, joined with colons. Its content is kept
    // to be compared with what the connector child receives.
    const auto token = read_file(fixture.secrets() / ("com.pelda.quillmar.dev:" + kHome + ":" + r.connector_id + ".secret"));
    EXPECT_EQ(mode_of(fixture.secrets() / ("com.pelda.quillmar.dev:" + kHome + ":" + r.connector_id + ".secret")), 0600u);
    // The connector child got that credential on its input, and went online.
    EXPECT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) {
        return e.status == ConnectorStatus::online;
    }));
    // Read after the wait: once the connector is online its child has been started, and the
    // request is on record.
    const auto connect = request_for("connect");
    EXPECT_EQ(connect["token"], token);

    // The preview was consumed; the home is paired now.
    EXPECT_EQ(confirm(p), refused("请先重新核对家的身份"));
    // A new preview of a paired home is still granted. The refusal comes at confirmation, with an
    // answer ready for the pairing dialog.
    fixture.driver.answer_dialog(accept());
    EXPECT_EQ(confirm(preview()), refused("此家已有本机配对，请先移除旧配对"));
}

TEST_F(PairingTest, DecliningEitherDialogKeepsNothing) {
    fixture.driver.answer_dialog(decline());
    EXPECT_EQ(confirm(preview()), refused("已取消配对，请重新核对后再试"));
    // Here the pairing is accepted and the private file declined. The home has already registered
    // this connector by then, so the refusal asks for that registration to be removed there,
    // unlike the plain cancellation above.
    fixture.driver.answer_dialog(accept());
    fixture.driver.answer_dialog(decline());
    EXPECT_EQ(confirm(preview()), refused("凭据未保存，连接未启动；请在家中移除本次登记后重试"));
    EXPECT_TRUE(saved().registrations.empty());
    EXPECT_TRUE(fs::is_empty(fixture.secrets()));
    // Neither refusal may leave a connector child running.
    EXPECT_TRUE(children_of_self().empty());
}

TEST_F(PairingTest, WithASystemStoreTheCredentialStaysOutOfFiles) {
    fixture.use_memory_store();
    // One answer is enough: with a working store the private file is never offered, and the count
    // of dialogs below proves it.
    fixture.driver.answer_dialog(accept());
    ASSERT_TRUE(confirm(preview()).ok);
    EXPECT_EQ(fixture.driver.dialogs_shown().size(), 1u);
    EXPECT_EQ(saved().registrations.at(0).storage, records::CredentialStorage::keychain);
    EXPECT_TRUE(fs::is_empty(fixture.secrets()));
    EXPECT_EQ(fixture.memory_store->contents().size(), 1u);
}

TEST_F(PairingTest, WithAnUnlockedKeyringNoFallbackIsOffered) {
    PrivateKeyring keyring;  // ends before the fixture looks for children left behind
    keyring.start_keyring(true);
    fixture.manager().secret_store = std::make_shared<SecretServiceStore>(std::string(development_identifier), 2s);
    fixture.driver.answer_dialog(accept());
    const auto reply = confirm(preview());
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(fixture.driver.dialogs_shown().size(), 1u) << "only the pairing itself was confirmed";
    const auto r = saved().registrations.at(0);
    EXPECT_EQ(r.storage, records::CredentialStorage::keychain);
    EXPECT_TRUE(fs::is_empty(fixture.secrets()));
    const auto key = credential_key_name(credential_identity(r)).value();
    // A second store object reads the credential back, so it must have come from the keyring and
    // not from memory held by the first.
    EXPECT_TRUE(SecretServiceStore(std::string(development_identifier)).load(key).has_value());
    // The pairing started a connector, which is stopped here while `keyring` still exists; the
    // keyring ends with this scope.
    stop_all_connectors(fixture.manager());
}

TEST_F(PairingTest, PreviewsAreLimitedAndExpireOnTheClock) {
    platform::FakeClock& clock = *app_clock;
    std::vector<nlohmann::json> previews;
    // Four previews at one moment fill the limit, so the next request is refused.
    for (int i = 0; i < 4; ++i) previews.push_back(preview());
    EXPECT_EQ(call("computer_pair_preview", {{"origin", "https://home.example"}}), refused("待确认的配对过多，请稍后重试"));
    // One second short of the 300 seconds a preview lives: the four still hold their places.
    clock.advance(299s);
    EXPECT_EQ(call("computer_pair_preview", {{"origin", "https://home.example"}}), refused("待确认的配对过多，请稍后重试"));
    // At exactly 300 seconds a preview is expired, so the deadline itself is already too late.
    clock.advance(1s);
    // An expired preview that is still held gets its own text. After the purge below, the same
    // kind of preview is simply unknown and gets the other one.
    EXPECT_EQ(confirm(previews[0]), refused("身份预览已过期，请重新核对"));
    // The rest are past their deadline too: the next preview purges them.
    const auto fresh = preview();
    EXPECT_EQ(confirm(previews[1]), refused("请先重新核对家的身份"));
    // Confirming while the application exits fails before the preview is used up.
    fixture.manager().exiting = true;
    EXPECT_EQ(confirm(fresh), refused("App 正在退出"));
    fixture.manager().exiting = false;
    // Twelve characters once the dashes are gone, so the length is right; 0, 1 and 8 are outside
    // the code's alphabet.
    EXPECT_EQ(confirm(fresh, "0000-1111-8888"), refused("请填写电脑名称和 12 位配对码"));
    EXPECT_EQ(confirm(fresh), refused("请先重新核对家的身份")) << "a failed confirmation used the preview up";
    // A NUL in the name breaks the name's rule as any control character does.
    EXPECT_EQ(confirm(preview(), "ABCD-EFGH-2345", std::string("书房\0电脑", 13)), refused("请填写电脑名称和 12 位配对码"));
}

TEST_F(PairingTest, IdentityAnswersAndAddresses) {
    const std::string incompatible = "家的电脑协议不兼容，请更新 App 或服务";
    // Starts from an answer that would be accepted and overwrites the given fields, so that a case
    // differs from a good answer just where it says.
    auto identity = [](nlohmann::json fields) {
        nlohmann::json answer = {{"type", "identity"}, {"home_instance_id", kHome}, {"protocol_min", 1},
                                 {"protocol_max", 1}, {"features", {"control-only"}}};
        answer.update(fields);
        return answer;
    };
    struct Case {
        const char* what;
        nlohmann::json answer;
        std::optional<std::string> refusal;
    };
    // The range must contain version 1: 0 to 5 passes, while 2 to 1 and 1 to 0 do not. Both ends
    // must also be non-negative integers as written: -1 to 1 contains 1 and 1.0 equals it, yet
    // both are refused. The list of features may hold others beside control-only.
    const Case cases[] = {
        {"upper-case home", identity({{"home_instance_id", "0123456789ABCDEF0123456789abcdef"}}), "家没有提供有效的持久身份"},
        {"not an object", nlohmann::json::array({1}), "家没有提供有效的持久身份"},
        {"protocol_min 2", identity({{"protocol_min", 2}}), incompatible},
        {"protocol_max 0", identity({{"protocol_max", 0}}), incompatible},
        {"protocol_min negative", identity({{"protocol_min", -1}}), incompatible},
        {"protocol_max fraction", identity({{"protocol_max", 1.0}}), incompatible},
        {"no control-only", identity({{"features", {"other"}}}), incompatible},
        {"wrong type", identity({{"type", "paired"}}), incompatible},
        {"0 to 5", identity({{"protocol_min", 0}, {"protocol_max", 5}, {"features", {"x", "control-only"}}}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Set before the preview, whose child answers from the scenario. The eight refusals come
        // before the one accepted answer, which shows that a refused preview takes no place in the
        // limit of four.
        fixture.scenario({{"identity", {{"steps", {{{"send", c.answer}}}}}}});
        const auto reply = call("computer_pair_preview", {{"origin", "https://home.example"}});
        if (c.refusal)
            EXPECT_EQ(reply, refused(*c.refusal)) << c.what;
        else
            EXPECT_TRUE(reply.ok) << c.what << ": " << reply.json;
    }
    EXPECT_EQ(call("computer_pair_preview", {{"origin", "http://127.0.0.1:4100"}}),
              refused("明文连接仅限本 App 当前启动并核对的本机服务；其它家请使用 HTTPS"));
    // A question mark with nothing after it already counts as a query.
    EXPECT_EQ(call("computer_pair_preview", {{"origin", "https://home.example/?"}}),
              refused("家的地址不能包含账号、密码、路径或查询参数"));
}

TEST(PairingCode, NormalisedThenTwelveBase32Characters) {
    struct Case {
        std::string code;
        bool accepted;
    };
    // Dashes and spaces are dropped wherever they stand and letters raised, so " a-b c-d-efgh2345
    // " becomes ABCDEFGH2345. What is left must be exactly twelve of A to Z and 2 to 7. A tab is
    // not dropped, and an accented letter is not folded to its plain one.
    const Case cases[] = {
        {"abcd-efgh-2345", true}, {"ABCD EFGH 2345", true}, {" a-b c-d-efgh2345 ", true},
        {"ABCDEFGH234", false},   {"ABCDEFGH23450", false}, {"ABCDEFGH2340", false},
        {"ABCDEFGH2341", false},  {"ABCDEFGH2348", false},  {"ABCDEFGH2349", false},
        {"ABCD\tEFGH2345", false}, {"ÀBCDEFGH2345", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_pairing_code(normalize_pairing_code(c.code)), c.accepted) << c.code;
}

TEST(PairReply, ChecksInOrder) {
    const std::string H(32, 'a'), C(32, 'b');
    // The answer with the keys of `change` (JSON text) set, or taken out where null.
    auto answer = [&](std::string_view change) {
        // A complete reply that passes, with one unknown key that must be ignored.
        records::Value a = records::Value::object();
        a.set("type", "paired");
        a.set("home_instance_id", H);
        a.set("connector_id", C);
        a.set("token", std::string(40, 't'));
        a.set("paired_principal_id", std::string(32, '1'));
        a.set("credential_epoch", std::string(32, '2'));
        a.set("trust_epoch", std::string(32, '3'));
        a.set("extra", "ignored");
        const records::Value changes = records::read_generic(change).value();
        // The loop walks the changes and not the answer, so erasing members of the answer does not
        // disturb it.
        for (const auto& [key, value] : changes.as_object()) {
            if (value.is_null()) std::erase_if(a.as_object(), [&](const records::Member& m) { return m.key == key; });
            else a.set(key, value);
        }
        return a;
    };
    struct Case {
        std::string change;
        std::optional<std::string> refusal;
    };
    // One case breaks two things: with both token and principal missing, the token's text is
    // reported, so the token is checked first. An epoch that is missing or not a string has a text
    // of its own, while a string of the wrong form gets the general one.
    const Case cases[] = {
        {"{}", std::nullopt},
        {R"({"type": "identity"})", "配对身份与本机确认不一致，未保存凭据"},
        {R"({"connector_id": ")" + std::string(32, 'c') + "\"}", "配对身份与本机确认不一致，未保存凭据"},
        {R"({"token": ")" + std::string(31, 't') + "\"}", "配对凭据无效"},
        {R"({"token": null, "paired_principal_id": null})", "配对凭据无效"},
        {R"({"paired_principal_id": 5})", "配对所有者身份无效"},
        {R"({"credential_epoch": null})", "配对凭据代次无效"},
        {R"({"trust_epoch": true})", "配对授权代次无效"},
        {R"({"trust_epoch": "short"})", "配对授权无效"},
    };
    for (const auto& c : cases) {
        // H and C are what this side expects. The reply has to repeat both, or its credential is
        // not accepted.
        auto parsed = parse_pair_reply(answer(c.change), "https://home.example", H, C, "电脑");
        if (c.refusal) {
            ASSERT_FALSE(parsed.has_value()) << c.change;
            EXPECT_EQ(parsed.error(), *c.refusal) << c.change;
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            // The token is returned beside the record and not inside it, so that the caller
            // decides where it is kept.
            EXPECT_EQ(parsed->second, std::string(40, 't'));
            // The record starts out as keychain. It says private_file only after the fallback was
            // taken, as in the first pairing test.
            EXPECT_EQ(parsed->first.storage, records::CredentialStorage::keychain);
        }
    }
}

}  // namespace
}  // namespace qm::connector
