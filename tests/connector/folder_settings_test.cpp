// Folder grants through the runtime: the order of the checks, the folder
// picker, the directory identity this platform lacks, and the runtime's
// answer passed on as it came.

#include <gtest/gtest.h>

#include "connector_fixture.h"

namespace qm::connector {
namespace {

using namespace testing;

// Stands in for a platform that can name a directory whatever its path.
class FixedIdentities final : public DirectoryIdentitySource {
public:
    // The path is ignored, so the two strings can be looked for unchanged in the request sent to
    // the runtime.
    std::expected<std::array<std::string, 2>, std::string> identify(const fs::path&) override {
        return std::array<std::string, 2>{"volume-1", "object-2"};
    }
};

class FolderSettingsTest : public ::testing::Test {
protected:
    ConnectorApp fixture;
    const CallerSpec computers{.label = "computers", .url = "app://localhost/computers.html"};
    // The last part of this path is expected as the grant's alias, which also takes a name outside
    // ASCII through the request.
    fs::path shared = fixture.root / "项目";

    void SetUp() override {
        fixture.pair(registration_for(kHome));
        fs::create_directories(shared);
    }
    Reply call(nlohmann::json args) {
        // Fills in the paired home unless a case names another, so the cases list just what they
        // are about. The arguments are taken by value, which leaves the caller's object as it was.
        if (!args.contains("registrationId")) args["registrationId"] = kHome;
        auto reply = fixture.driver.call(computers, "computer_folder_settings", args.dump(), 60s);
        EXPECT_TRUE(reply.has_value());
        // A call without a reply is recorded as a failure above and yields an empty Reply, so the
        // test goes on instead of reading a missing value.
        return reply.value_or(Reply{});
    }
    // A refusal is a bare JSON string, not an object with an error field.
    static Reply refused(const std::string& text) { return {false, framework::json_string(text)}; }
};

TEST_F(FolderSettingsTest, ChecksComeInOrderAndRefuseBeforeAnyPicker) {
    const std::string invalid = "文件夹设置请求无效";
    struct Case {
        nlohmann::json args;
        std::string refusal;
    };
    // The first case is wrong twice, in its home and its operation, and the pairing's text wins.
    // After that, fields foreign to the operation are refused even when false, operation names are
    // case-sensitive, and a folder id needs the right length and small letters.
    const Case cases[] = {
        {{{"registrationId", kHome2}, {"operation", "nonsense"}}, "电脑配对已移除或停用"},
        {{{"operation", "List"}}, invalid},
        {{{"operation", "list"}, {"read", false}}, invalid},
        {{{"operation", "list"}, {"folderId", hex32('f')}}, invalid},
        {{{"operation", "revoke"}}, "文件夹授权无效"},
        {{{"operation", "revoke"}, {"folderId", std::string(31, 'f')}}, "文件夹授权无效"},
        {{{"operation", "revoke"}, {"folderId", hex32('F')}}, "文件夹授权无效"},
        {{{"operation", "revoke"}, {"folderId", hex32('f')}, {"write", true}}, invalid},
        {{{"operation", "grant"}, {"folderId", hex32('f')}, {"read", true}}, invalid},
        {{{"operation", "grant"}}, "请至少选择一项文件权限"},
        {{{"operation", "grant"}, {"read", false}, {"write", nullptr}}, "请至少选择一项文件权限"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.args), refused(c.refusal)) << c.args.dump();
    EXPECT_TRUE(fixture.driver.dialogs_shown().empty());
    EXPECT_TRUE(fixture.child_events("start").empty()) << "no runtime run for a refused request";
    // A null field counts as not given: the same call with `read` false was refused above. It also
    // shows that the request gets through once nothing is wrong with it.
    EXPECT_EQ(call({{"operation", "list"}, {"read", nullptr}}), (Reply{true, R"({"folders":[],"ok":true})"}));
}

TEST_F(FolderSettingsTest, GrantingStopsAtTheMissingDirectoryIdentity) {
    // The answer has to be queued before the call, since the dialog opens while the call is
    // running.
    fixture.driver.answer_dialog({.confirmed = true, .path = shared});
    EXPECT_EQ(call({{"operation", "grant"}, {"read", true}}), refused("此系统尚未支持本机文件授权"));
    // std::get throws on another kind of dialog, so this also checks that the first one shown was
    // the folder picker.
    const auto picker = std::get<framework::PickFolderDialog>(fixture.driver.dialogs_shown().at(0));
    EXPECT_EQ(picker.title, "选择在这台电脑上开放的文件夹");
    fixture.driver.answer_dialog({.confirmed = false});
    EXPECT_EQ(call({{"operation", "grant"}, {"write", true}}), refused("未选择文件夹"));
    // No identity source is set in this test either, yet the text is about the path: the root and
    // the folder that does not exist are refused before the identity is needed.
    fixture.driver.answer_dialog({.confirmed = true, .path = fs::path("/")});
    EXPECT_EQ(call({{"operation", "grant"}, {"write", true}}), refused("请选择具体目录"));
    fixture.driver.answer_dialog({.confirmed = true, .path = fixture.root / "gone"});
    EXPECT_EQ(call({{"operation", "grant"}, {"write", true}}), refused("所选文件夹不可用"));
    EXPECT_TRUE(fixture.child_events("start").empty());
}

TEST_F(FolderSettingsTest, WithAnIdentityTheGrantIsConfirmedAndSentThenListedAndRevoked) {
    fixture.manager().directory_identities = std::make_shared<FixedIdentities>();
    // Picking a link shows what is granted: the confirmation, the directory sent and the alias
    // must all name the target, not "link".
    fs::create_directory_symlink(shared, fixture.root / "link");
    fixture.driver.answer_dialog({.confirmed = true, .path = fixture.root / "link"});
    // Second in the queue: the picker takes the answer above, the confirmation takes this one.
    fixture.driver.answer_dialog(accept());
    const auto granted = call({{"operation", "grant"}, {"read", true}, {"write", true}});
    ASSERT_TRUE(granted.ok) << granted.json;
    const auto confirm = std::get<framework::ConfirmDialog>(fixture.driver.dialogs_shown().at(1));
    EXPECT_EQ(confirm.title, "保存此文件夹的本机授权");
    EXPECT_EQ(confirm.message, "家：https://home.example\n文件夹：" + fs::canonical(shared).string() +
                                   "\n权限：读取小文本、安全新建和生成补丁\n\n支持文件协议的家可按以上范围请求访问，每次操作须在家中确认。");
    const auto request = fixture.child_events("start").at(0);
    EXPECT_EQ(request["command"], "computer-folder-settings");
    // Compared byte for byte: compact JSON with its keys in alphabetical order and one line feed
    // at the end. The path is pasted in unescaped, so it must hold no character that JSON would
    // escape.
    EXPECT_EQ(request["request"], R"({"alias":"项目","binding":{"connector_id":")" + hex32('c') +
                                      R"(","credential_epoch":")" + hex32('2') + R"(","home_instance_id":")" + kHome +
                                      R"(","paired_principal_id":")" + hex32('1') + R"(","trust_epoch":")" + hex32('3') +
                                      R"("},"directory":")" + fs::canonical(shared).string() +
                                      R"(","directory_identity":["volume-1","object-2"],"operation":"grant","read":true,"write":true})"
                                      "\n");
    const auto folders = nlohmann::json::parse(granted.json)["folders"];
    ASSERT_EQ(folders.size(), 1u);
    // The id is made during the grant, so it has to be taken from the answer before the folder can
    // be revoked.
    const std::string id = folders[0]["folder_id"];
    EXPECT_EQ(nlohmann::json::parse(call({{"operation", "list"}}).json)["folders"], folders);
    EXPECT_TRUE(call({{"operation", "revoke"}, {"folderId", id}}).ok);
    // Unlike deleting a credential twice, revoking the same grant twice is an error.
    EXPECT_EQ(call({{"operation", "revoke"}, {"folderId", id}}), refused("没有这项文件夹授权"));

    fixture.driver.answer_dialog({.confirmed = true, .path = shared});
    fixture.driver.answer_dialog(decline());
    EXPECT_EQ(call({{"operation", "grant"}, {"read", true}}), refused("已取消文件夹授权"));
}

TEST_F(FolderSettingsTest, TheRuntimesAnswerDecides) {
    struct Case {
        nlohmann::json answer;
        Reply reply;
    };
    // An accepted answer keeps fields the app does not know, with keys sorted at every level: b, a
    // comes back as a, b. `ok` must be a real boolean and `error` a string; the text "true" or the
    // number 5 gives the general refusal instead.
    const Case cases[] = {
        {{{"ok", true}, {"folders", nlohmann::json::array()}, {"extra", {{"b", 1}, {"a", 2}}}},
         {true, R"({"extra":{"a":2,"b":1},"folders":[],"ok":true})"}},
        {{{"ok", false}, {"error", "家拒绝了"}}, refused("家拒绝了")},
        {{{"ok", "true"}}, refused("无法保存本机文件夹设置")},
        {{{"ok", false}, {"error", 5}}, refused("无法保存本机文件夹设置")},
    };
    for (const auto& c : cases) {
        fixture.scenario({{"list", {{"steps", {{{"send", c.answer}}}}}}});
        EXPECT_EQ(call({{"operation", "list"}}), c.reply) << c.answer.dump();
    }
    // The line is well-formed and says ok, so its 131100 bytes of padding are what gets it
    // refused. `raw` sends the text as written, hence the line feed added by hand.
    fixture.scenario({{"list", {{"steps", {{{"raw", "{\"ok\":true,\"pad\":\"" + std::string(131100, 'p') + "\"}\n"}}}}}}});
    EXPECT_EQ(call({{"operation", "list"}}), refused("电脑连接器应答无效"));
}

}  // namespace
}  // namespace qm::connector
