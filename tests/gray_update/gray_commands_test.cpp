// The gray-update commands of the versions and enrollment windows through
// the real dispatcher: who may call them, their busy rules, and what they
// send, store and answer.

#include <algorithm>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "gray_update/enrollment.h"

namespace qm::gray_update {
namespace {

using namespace testing;

// The versions page is answered with whole sentences like these, while the enroll command answers
// with short words such as busy or unavailable.
const std::string busy_text = "另一个版本操作正在进行，请稍后重试。";
const std::string unsupported = "当前安装形式不支持灰度更新。";
const std::string credential_text(credential_error_text);
// The 36 characters are within the accepted range of 32 to 256, so this token can be stored and
// read back.
const std::string new_token(36, 'N');

std::string enroll_args(const std::string& code, const std::string& name) {
    return json{{"input", {{"code", code}, {"name", name}}}}.dump();
}

using GrayCommands = GrayAppTest;

// Crosses each command with each caller. A caller that passes the page check stops at the held
// gate or at a later rule with a known answer, so a different answer tells which check let it
// through or turned it away.
TEST_F(GrayCommands, OnlyTheirOwnPageMayCallThemAndARefusalLeavesTheGateAlone) {
    start();
    hold_busy(true);  // an accepted call then stops at the gate, having done nothing
    const std::string refusal = "此窗口无法执行该操作。";
    struct Command {
        const char* name;
        bool enrollment_window;
        Reply accepted;
    };
    // The flag names the page a command belongs to, and the reply is what that page gets while the
    // gate is held and the device is not enrolled. A command that takes the gate answers busy, in
    // the wording of its window.
    const Command commands[] = {
        {"gray_update_check", false, refused(busy_text)},
        {"gray_update_leave", false, refused(busy_text)},
        {"gray_update_machine_code", false, refused(busy_text)},
        {"gray_update_enroll", true, refused("busy")},
        // Neither takes the gate; the device is not enrolled.
        {"gray_update_open_enrollment", false, replied("null")},
        {"gray_update_open_versions", true, refused("这台设备尚未登记。")},
    };
    struct Caller {
        CallerSpec spec;
        bool versions, enrollment;
    };
    // Only the first three rows are accepted, one of them the http spelling of the versions
    // address. The others change one part at a time: a query, a fragment, an empty query or
    // fragment, user information, a port, letter case, a trailing slash, or a label paired with
    // the other page. The label and the address have to agree exactly.
    const Caller callers[] = {
        {versions_page, true, false},
        {{.label = "versions", .url = "http://app.localhost/versions.html"}, true, false},
        {enrollment_page, false, true},
        {{.label = "versions", .url = "app://localhost/versions.html?tab=1"}, false, false},
        {{.label = "versions", .url = "app://localhost/versions.html#top"}, false, false},
        {{.label = "versions", .url = "app://localhost/versions.html?"}, false, false},
        {{.label = "versions", .url = "app://localhost/versions.html#"}, false, false},
        {{.label = "versions", .url = "app://user@localhost/versions.html"}, false, false},
        {{.label = "versions", .url = "app://:pw@localhost/versions.html"}, false, false},
        {{.label = "versions", .url = "app://localhost:1430/versions.html"}, false, false},
        {{.label = "versions", .url = "app://localhost/Versions.html"}, false, false},
        {{.label = "versions", .url = "app://localhost/versions.html/"}, false, false},
        {{.label = "versions", .url = "app://localhost/gray-enrollment.html"}, false, false},
        {{.label = "gray-enrollment", .url = "app://localhost/versions.html"}, false, false},
        {{.label = "gray-enrollment", .url = "app://localhost/gray-enrollment.html?code=x"}, false, false},
        {{.label = "Versions", .url = "app://localhost/versions.html"}, false, false},
        {{.label = "main", .url = "app://localhost/starting.html"}, false, false},
        {{.label = "live", .url = "http://127.0.0.1:4100/"}, false, false},
        {{.label = "versions", .url = "http://127.0.0.1:4100/versions.html"}, false, false},
        {{.label = "prefs", .url = "app://localhost/shell/index.html"}, false, false},
        {{.label = "computers", .url = "app://localhost/computers.html"}, false, false},
        {{.label = "model-settings", .url = "app://localhost/model-settings.html"}, false, false},
        {{.label = "update-progress-1", .url = "app://localhost/update-progress.html"}, false, false},
        {{.label = "versions", .url = "about:blank"}, false, false},
        {{.label = "versions", .url_unreadable = true}, false, false},
    };
    for (const auto& caller : callers) {
        // One row has an address that cannot be read, so the trace needs a text of its own for it.
        const std::string where = caller.spec.label + " " + caller.spec.url.value_or("(unreadable)");
        for (const auto& command : commands) {
            SCOPED_TRACE(where + " " + command.name);
            const bool accepted = command.enrollment_window ? caller.enrollment : caller.versions;
            // The page check of the enroll command answers with a word, the others with the
            // sentence. A wrong caller gets unavailable and not busy, which shows that the page is
            // checked before the gate.
            const Reply refusal_reply =
                refused(std::string_view(command.name) == "gray_update_enroll" ? "unavailable" : refusal);
            // The same valid arguments go to each command, so a refusal of the enroll command
            // cannot come from its input.
            EXPECT_EQ(call(caller.spec, command.name, enroll_args("ABCDEFGHIJ0123456789", "pc")),
                      accepted ? command.accepted : refusal_reply);
            // The gate was held before the call and must still be held, so neither a refused nor a
            // busy call releases a hold it did not take.
            EXPECT_TRUE(busy());
        }
        // The status picks its page by the label.
        SCOPED_TRACE(where + " gray_update_status");
        // For the label gray-enrollment the status expects the enrollment page, for any other
        // label the versions page. A window labelled gray-enrollment that shows the versions page
        // is therefore refused, although the address is right for the other window.
        const bool status_accepted = caller.spec.label == "gray-enrollment" ? caller.enrollment : caller.versions;
        EXPECT_EQ(call(caller.spec, "gray_update_status"),
                  status_accepted ? replied(status_not_enrolled) : refused(refusal));
    }
    // The log is empty after the whole table, so no combination reached the service.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(GrayCommands, TheStatusOfAnUnsupportedCopyTouchesNoFile) {
    start(false);
    // A folder where the credential folder belongs would fail any look at it.
    qm::testing::write_file(rollout_file(enrollment_file_name).parent_path(), "not a folder");
    EXPECT_EQ(call(versions_page, "gray_update_status"), replied(status_unsupported));
    EXPECT_EQ(call(enrollment_page, "gray_update_status"), replied(status_unsupported));
    EXPECT_EQ(call(versions_page, "gray_update_check"), refused(unsupported));
    EXPECT_EQ(call(versions_page, "gray_update_leave"), refused(unsupported));
    EXPECT_EQ(call(versions_page, "gray_update_machine_code"), refused(unsupported));
    // Valid input is sent, so the word comes from the unsupported copy and not from the code or
    // the name.
    EXPECT_EQ(call(enrollment_page, "gray_update_enroll", enroll_args("ABCDEFGHIJ0123456789", "pc")),
              refused("unavailable"));
    EXPECT_TRUE(service.requests().empty());
}

// A missing enrollment is a successful reply that carries the word enrollment_invalid, not a
// refusal. The check must also give the gate back on this early way out.
TEST_F(GrayCommands, ACheckWithoutAnEnrollmentAsksNobody) {
    start();
    // No fallback to the machine identity or the stable channel here.
    ASSERT_TRUE(write_credential_file(rollout_file(machine_token_file_name), std::string(40, 'M'), protection()));
    EXPECT_EQ(call(versions_page, "gray_update_check"), replied(R"("enrollment_invalid")"));
    EXPECT_FALSE(busy());
    EXPECT_TRUE(service.requests().empty());
}

// The status goes by the presence of the file. Its three outcomes are no file, a regular file
// whatever its content, and an entry of another kind, which is an error and not a device without
// enrollment.
TEST_F(GrayCommands, TheStatusFollowsTheEnrollmentFile) {
    start();
    EXPECT_EQ(call(versions_page, "gray_update_status"), replied(status_not_enrolled));
    enroll_locally();
    EXPECT_EQ(call(enrollment_page, "gray_update_status"), replied(status_enrolled));
    // A damaged file still counts as enrolled: the status does not read it.
    qm::testing::write_file(rollout_file(enrollment_file_name), "damaged");
    EXPECT_EQ(call(versions_page, "gray_update_status"), replied(status_enrolled));
    std::filesystem::remove(rollout_file(enrollment_file_name));
    // A folder in place of the file makes the existence check fail, and the status passes that
    // failure on with the credential text.
    std::filesystem::create_directory(rollout_file(enrollment_file_name));
    EXPECT_EQ(call(versions_page, "gray_update_status"), refused(credential_text));
}

TEST_F(GrayCommands, EnrollingTrimsChecksSendsAndStoresTheToken) {
    start();
    // The route is ready before the refused inputs are tried, so one that slipped through would be
    // answered with a token and show in the log.
    service.script({route("POST", api + "/enroll", token_answer(201, new_token))});
    // Refused locally: nothing is sent.
    for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>>{
             {"ABCDEFGHIJ012345678", "pc"}, {"ABCDEFGHIJ01234567890", "pc"}, {"ABCDEFGHI-0123456789", "pc"},
             {"ÄBCDEFGHIJ012345678", "pc"}, {"ABCDEFGHIJ0123456789", ""}, {"ABCDEFGHIJ0123456789", "   "},
             {"ABCDEFGHIJ0123456789", "a\tb"}, {"ABCDEFGHIJ0123456789", "a\nb"},
             {"ABCDEFGHIJ0123456789", std::string(65, 'n')}, {"ABCDEFGHIJ0123456789", std::string("a\0b", 3)},
             {std::string("ABCDEFGHIJ\0" "123456789", 20), "pc"}}) {
        // A code needs exactly 20 ASCII letters or digits: 19 and 21 characters fail, and so does
        // a hyphen. The code that starts with Ä has 19 characters but 20 bytes, so counting bytes
        // alone would let it pass. The name must not be blank, hold control characters or have 65
        // characters. The zero bytes are given with explicit lengths, as a plain literal would end
        // at them.
        SCOPED_TRACE(code + " / " + name);
        EXPECT_EQ(call(enrollment_page, "gray_update_enroll", enroll_args(code, name)), refused("invalid_input"));
    }
    EXPECT_TRUE(service.requests().empty());

    // The padding includes a line feed, a tab and the wide space U+3000, which must all be trimmed
    // before the length is checked. The code keeps its lower case on the way to the service.
    EXPECT_EQ(call(enrollment_page, "gray_update_enroll", enroll_args(" \n abcdefghij0123456789\u3000", "\t办公室 ")),
              replied(status_enrolled));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body is compared as text, so the order of the keys and the absence of spaces count too.
    // The platform and the version are added by the application.
    EXPECT_EQ(requests[0]["body"],
              R"({"code":"abcdefghij0123456789","name":"办公室","platform":"windows-x86_64-nsis","version":"0.3.20"})");
    // Reading the file back under the user's key shows that the token from the 201 answer was
    // sealed and stored.
    EXPECT_EQ(read_credential_file(rollout_file(enrollment_file_name), protection()),
              (std::expected<std::optional<std::string>, std::string>(new_token)));
    EXPECT_FALSE(busy());

    // Enrolled: refused before the input is looked at; a held gate answers busy first.
    EXPECT_EQ(call(enrollment_page, "gray_update_enroll", enroll_args("bad", "")), refused("already_enrolled"));
    hold_busy(true);
    EXPECT_EQ(call(enrollment_page, "gray_update_enroll", enroll_args("bad", "")), refused("busy"));
    // Still the single request of the successful enrollment.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(GrayCommands, EachRefusalOfTheServiceIsItsWordAndStoresNothing) {
    start();
    // The word busy for a 429 comes from the service, not from the local gate, which is free here.
    // The row with 200 carries a token of 31 characters, one too few, and is treated as an
    // unusable answer. A dropped connection has its own word, network.
    const std::pair<json, std::string> cases[] = {
        {{{"status", 401}}, "code_rejected"},
        {{{"status", 422}}, "invalid_input"},
        {{{"status", 429}}, "busy"},
        {{{"status", 500}}, "unavailable"},
        {token_answer(200, std::string(31, 'N')), "unavailable"},
        {{{"drop", true}}, "network"},
    };
    for (const auto& [answer, word] : cases) {
        SCOPED_TRACE(word);
        service.script({route("POST", api + "/enroll", answer)});
        EXPECT_EQ(call(enrollment_page, "gray_update_enroll", enroll_args("ABCDEFGHIJ0123456789", "pc")), refused(word));
        // Leaving the file absent and the gate free lets the user simply try again, and the next
        // case depends on it too.
        EXPECT_FALSE(std::filesystem::exists(rollout_file(enrollment_file_name)));
        EXPECT_FALSE(busy());
    }
}

// The service has already enrolled the device when storing fails, so the new token is used once to
// leave again. Otherwise the service would count a device that holds no token.
TEST_F(GrayCommands, ATokenThatCannotBeStoredIsHandedBackOnce) {
    start();
    service.script({route("POST", api + "/enroll", token_answer(200, new_token)),
                    route("POST", api + "/leave", {{"status", 500}})});
    // The user's protection key cannot be made: its folder is taken by a file.
    auto key_file = platform::DataProtection::default_key_file();
    ASSERT_TRUE(key_file);
    // A file where the folder should be stops the key from being created, so sealing the token
    // fails after the service has issued it.
    qm::testing::write_file(key_file->parent_path(), "in the way");

    EXPECT_EQ(call(enrollment_page, "gray_update_enroll", enroll_args("ABCDEFGHIJ0123456789", "pc")),
              refused("local_credential"));
    const auto requests = service.requests();
    // One request to enroll and one to leave. The 500 for the second changes nothing: it is not
    // repeated, and the reply still names the local problem.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], api + "/leave");
    EXPECT_EQ(qm::testing::request_header(requests[1], "Authorization"), "Bearer " + new_token);
    EXPECT_FALSE(std::filesystem::exists(rollout_file(enrollment_file_name)));
    EXPECT_FALSE(busy());
}

TEST_F(GrayCommands, LeavingAsksTheServiceFirstAndRemovesTheFileOn204Or401) {
    start();
    // Without an enrollment there is nothing to give up, so leaving succeeds at once and sends
    // nothing.
    EXPECT_EQ(call(versions_page, "gray_update_leave"), replied(status_not_enrolled));
    EXPECT_TRUE(service.requests().empty());

    const std::string token(40, 'L');
    // The file goes only when the service agrees with 204 or no longer knows the token with 401.
    // After a 500 it stays, so the user still holds the token needed for another attempt.
    for (int status : {500, 204, 401}) {
        SCOPED_TRACE(status);
        service.clear_log();
        // Written anew for each status, because the 204 case removes the file.
        enroll_locally(token);
        service.script({route("POST", api + "/leave", {{"status", status}})});
        const bool left = status != 500;
        EXPECT_EQ(call(versions_page, "gray_update_leave"),
                  left ? replied(status_not_enrolled) : refused("无法退出灰度，请联网后重试。"));
        EXPECT_EQ(std::filesystem::exists(rollout_file(enrollment_file_name)), !left);
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(qm::testing::request_header(requests[0], "Authorization"), "Bearer " + token);
        EXPECT_FALSE(busy());
    }
    // An unreadable enrollment: no request, the credential text.
    service.clear_log();
    // Damaged content yields no token to send, so leaving stops before the request.
    qm::testing::write_file(rollout_file(enrollment_file_name), "damaged");
    EXPECT_EQ(call(versions_page, "gray_update_leave"), refused(credential_text));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(GrayCommands, TheMachineCodeIsOfferedOnlyWhileNotEnrolled) {
    start();
    const Reply first = call(versions_page, "gray_update_machine_code");
    ASSERT_TRUE(first.ok) << first.json;
    const std::string code = json::parse(first.json).get<std::string>();
    // The prefix win- takes 4 characters and leaves 64 for the rest.
    EXPECT_EQ(code.size(), 68u);
    EXPECT_TRUE(code.starts_with("win-"));
    // The second call gives the same code, so the identity is kept between calls and not made
    // anew.
    EXPECT_EQ(call(versions_page, "gray_update_machine_code"), first);
    EXPECT_FALSE(busy());

    // Takes away the seed made by the first call, so the check below can tell whether the refused
    // call creates one.
    std::filesystem::remove(rollout_file(machine_seed_file_name));
    enroll_locally();
    EXPECT_EQ(call(versions_page, "gray_update_machine_code"), refused("请先退出当前灰度，再复制机器码。"));
    EXPECT_FALSE(std::filesystem::exists(rollout_file(machine_seed_file_name)));
    EXPECT_FALSE(busy());

    hold_busy(true);
    // The device is enrolled here as well, and the busy text still wins, so the gate is tried
    // before the enrollment is looked at.
    EXPECT_EQ(call(versions_page, "gray_update_machine_code"), refused(busy_text));
    EXPECT_TRUE(busy());
    EXPECT_TRUE(service.requests().empty());
}

// Opening is repeatable: the first call creates the window, and a later one restores, shows and
// focuses the existing window instead of adding a second.
TEST_F(GrayCommands, EachVersionWindowOpensTheOtherOnceAndBringsItBack) {
    start();
    EXPECT_EQ(call(versions_page, "gray_update_open_enrollment"), replied("null"));
    auto enrollment = driver.window("gray-enrollment");
    ASSERT_TRUE(enrollment);
    EXPECT_EQ(enrollment->url, "app://localhost/gray-enrollment.html");
    EXPECT_EQ(enrollment->title, "Quillmar · 设备登记");
    EXPECT_EQ(std::pair(enrollment->width, enrollment->height), std::pair(520.0, 420.0));

    // Minimizing first gives the second call something to undo, so the three checks below show
    // more than the state left by the first call.
    driver.minimize_window("gray-enrollment");
    EXPECT_EQ(call(versions_page, "gray_update_open_enrollment"), replied("null"));
    enrollment = driver.window("gray-enrollment");
    EXPECT_FALSE(enrollment->minimized);
    EXPECT_TRUE(enrollment->visible);
    EXPECT_TRUE(enrollment->focused);
    EXPECT_EQ(std::ranges::count(driver.window_labels(), std::string("gray-enrollment")), 1);

    // The versions window only for an enrolled device.
    EXPECT_EQ(call(enrollment_page, "gray_update_open_versions"), refused("这台设备尚未登记。"));
    // The refused call must not leave a window behind.
    EXPECT_FALSE(driver.window("versions"));
    enroll_locally();
    EXPECT_EQ(call(enrollment_page, "gray_update_open_versions"), replied("null"));
    const auto versions = driver.window("versions");
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->url, "app://localhost/versions.html");
    EXPECT_FALSE(busy());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(GrayCommands, AnUnsupportedCopyOpensNoVersionWindow) {
    start(false);
    // The two pages differ in their wording: the versions page learns that the installation is
    // unsupported, while the enrollment page gets the same text as for a device that is not
    // enrolled.
    EXPECT_EQ(call(versions_page, "gray_update_open_enrollment"), refused(unsupported));
    EXPECT_EQ(call(enrollment_page, "gray_update_open_versions"), refused("这台设备尚未登记。"));
    // No window exists at all, which also shows that calling as a page does not open that page's
    // window.
    EXPECT_TRUE(driver.window_labels().empty());
}

}  // namespace
}  // namespace qm::gray_update
