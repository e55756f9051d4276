// The diagnostics report against hostile backend logs: whatever a line holds
// (a secret this program keeps, a common credential form, a line of tens of
// thousands of bytes), the report answers, leaves no planted secret behind
// and keeps the harmless rest of the line readable.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/backend_state.h"
#include "shell/diagnostics.h"
#include "shell/log_redaction.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

const std::string owner_key = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string ticket = "qlt_" + std::string(32, 'a') + std::string(32, '7');

// The profiles the program knows: the default one in the key lines, two
// more in the header, each with its own key and custom headers.
const std::string model_env =
    "# Quillmar model profiles: {\"version\":1,\"default_id\":\"main\",\"additional\":["
    "{\"id\":\"second\",\"base_url\":\"https://two.example/v1\",\"model\":\"m2\","
    "\"api_key\":\"second-profile-key-2222\",\"custom_headers\":\"X-Team-Token: second-header-value-3333\"},"
    "{\"id\":\"third\",\"base_url\":\"https://three.example/v1\",\"model\":\"m3\","
    "\"api_key\":\"third profile key 4444\",\"custom_headers\":\"X-Org: acme\\r\\nX-Gateway: third-header-value-5555\"}"
    "]}\n"
    "DEFAULT_MODEL=\"small\"\n"
    "OPENAI_API_BASE=\"https://one.example/v1\"\n"
    "OPENAI_API_KEY=\"default-profile-key-1111\"\n"
    "OPENAI_CUSTOM_HEADERS=\"X-Route: default-header-value-6666\"\n";

std::string pem_body_line(int i) { return "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC" + std::to_string(1000 + i) + "pemSecretLine"; }

struct Row {
    const char* what;
    std::string log;                       // the whole backend.log
    std::vector<std::string> secrets;      // none of them, nor their first 12 bytes, may be shown
    std::vector<std::string> readable;     // each must be shown as it stands
};

std::vector<Row> hostile_rows() {
    std::string pem_in_tail = "-----BEGIN PRIVATE KEY-----\n";
    for (int i = 0; i < 45; ++i) pem_in_tail += pem_body_line(i) + "\n";
    pem_in_tail += "-----END PRIVATE KEY-----\nserver ready on 4100\n";
    return {
        // What this program itself holds.
        {"owner key", "started with " + owner_key + " as owner\n", {owner_key}, {"started with ", " as owner"}},
        {"default profile key", "upstream said: bad key default-profile-key-1111 (401)\n",
         {"default-profile-key-1111"}, {"upstream said: bad key ", " (401)"}},
        {"additional profile key", "retrying with second-profile-key-2222 now\n", {"second-profile-key-2222"},
         {"retrying with ", " now"}},
        {"additional profile key with spaces", "key was third profile key 4444, model m3\n",
         {"third profile key 4444"}, {"key was ", ", model m3"}},
        {"default custom header value", "headers sent: default-header-value-6666 to one.example\n",
         {"default-header-value-6666"}, {"headers sent: ", " to one.example"}},
        {"additional custom header value", "X-Gateway was third-header-value-5555 for three.example\n",
         {"third-header-value-5555"}, {" for three.example"}},
        {"custom header value escaped in JSON", "{\"h\":\"X-Team-Token: second-header-value-3333\",\"ok\":true}\n",
         {"second-header-value-3333"}, {"\"ok\":true}"}},
        {"launch ticket", "child got " + ticket + " on stdin\n", {ticket}, {"child got ", " on stdin"}},
        {"handover path", "GET /api/auth/handover/HandoverCode1234567890 302\n", {"HandoverCode1234567890"},
         {"GET /api/auth/handover/", " 302"}},
        {"handover code in JSON", "reply {\"code\":\"PairCode77aa88bb99\",\"expires\":60}\n",
         {"PairCode77aa88bb99"}, {"\"expires\":60}"}},
        // Common credential forms.
        {"Authorization: Bearer", "POST /v1/chat Authorization: Bearer bearer-secret-99xyz\n",
         {"bearer-secret-99xyz"}, {"POST /v1/chat Authorization: Bearer "}},
        {"Authorization: Basic", "GET /private Authorization: Basic YWRhOmJhc2ljLXNlY3JldC0xMjM=\n",
         {"YWRhOmJhc2ljLXNlY3JldC0xMjM="}, {"GET /private Authorization: Basic "}},
        {"Basic credential outside a header", "proxy login with Basic cHJveHk6YmFzaWMtc2VjcmV0LTQ1Ng== failed\n",
         {"cHJveHk6YmFzaWMtc2VjcmV0LTQ1Ng=="}, {"proxy login with Basic ", " failed"}},
        {"Basic credential in JSON", "{\"auth\":\"Basic dXNlcjpqc29uLWJhc2ljLTc4OQ==\",\"path\":\"/v1\"}\n",
         {"dXNlcjpqc29uLWJhc2ljLTc4OQ=="}, {"{\"auth\":\"Basic ", "\",\"path\":\"/v1\"}"}},
        {"Authorization with Token", "GET /repos Authorization: Token tok-secret-abc123\n", {"tok-secret-abc123"},
         {"GET /repos Authorization: Token "}},
        {"Authorization with ApiKey", "{\"authorization\":\"ApiKey apikey-secret-zz9\",\"path\":\"/v1\"}\n",
         {"apikey-secret-zz9"}, {"\"path\":\"/v1\"}", "ApiKey "}},
        {"Authorization with Digest",
         "GET /x Authorization: Digest username=\"ada\", nonce=\"n1\", response=\"digest-response-5f4dcc3b5aa7\"\n",
         {"digest-response-5f4dcc3b5aa7"}, {"GET /x Authorization: Digest "}},
        {"Cookie header", "GET /app Cookie: theme=dark; session=cookie-secret-7777; lang=en\n",
         {"cookie-secret-7777"}, {"GET /app Cookie: theme=", "; session=", "; lang="}},
        {"Set-Cookie header", "200 Set-Cookie: sid=setcookie-secret-8888; Path=/; HttpOnly\n",
         {"setcookie-secret-8888"}, {"200 Set-Cookie: sid="}},
        {"password in a URL", "cloning https://ada:url-pass-secret-5555@git.example/repo.git done\n",
         {"url-pass-secret-5555"}, {"cloning https://ada:", "@git.example/repo.git done"}},
        {"token as a URL's user", "pushing to https://ghtok-user-secret-66@git.example/r.git\n",
         {"ghtok-user-secret-66"}, {"pushing to https://", "@git.example/r.git"}},
        {"OAuth code in a query", "GET /callback?code=oauth-code-secret-4444&state=xyz 302\n",
         {"oauth-code-secret-4444"}, {"GET /callback?code=", "&state=xyz 302"}},
        {"secret name inside JSON inside JSON",
         "{\"body\":\"{\\\"api_key\\\":\\\"nested-key-secret-3333\\\",\\\"model\\\":\\\"small\\\"}\"}\n",
         {"nested-key-secret-3333"}, {"{\"body\":\"{\\\"api_key\\\":\\\"", "\\\",\\\"model\\\":\\\"small\\\"}\"}"}},
        {"quoted password with spaces", "login password=\"correct horse battery staple\" ok\n",
         {"correct horse battery staple", "horse battery"}, {"login password=\"", "\" ok"}},
        {"single-quoted password with spaces", "{'password': 'two words here', 'user': 'ada'}\n",
         {"two words here", "words here"}, {"{'password': '", "', 'user': 'ada'}"}},
        {"API key shape", "model key sk-proj-abcdef123456 loaded\n", {"sk-proj-abcdef123456"},
         {"model key ", " loaded"}},
        {"secret setting", "QUILLMAR_API_TOKEN=env-secret-55xyz and more\n", {"env-secret-55xyz"},
         {"QUILLMAR_API_TOKEN=", " and more"}},
        {"PEM private key block",
         "loaded key\n-----BEGIN RSA PRIVATE KEY-----\n" + pem_body_line(1) + "\n" + pem_body_line(2) +
             "\n-----END RSA PRIVATE KEY-----\nserver ready\n",
         {pem_body_line(1), pem_body_line(2)}, {"loaded key", "-----END RSA PRIVATE KEY-----", "server ready"}},
        {"PEM private key in one JSON line",
         "{\"key\":\"-----BEGIN PRIVATE KEY-----\\n" + pem_body_line(3) + "\\n-----END PRIVATE KEY-----\\n\",\"n\":1}\n",
         {pem_body_line(3)}, {"\"n\":1}"}},
        {"PEM block whose start is before the tail", pem_in_tail, {pem_body_line(20), pem_body_line(44)},
         {"-----END PRIVATE KEY-----", "server ready on 4100"}},
        // Look-alikes that hold nothing secret stay as they are.
        {"ordinary words", "exit code: 3, model small, Basic", {},
         {"exit code: 3, model small, Basic"}},
        {"a URL without credentials", "GET https://git.example/repo.git?state=x 200", {},
         {"GET https://git.example/repo.git?state=x 200"}},
        {"a name that only starts like a header", "{\"authorization_url\":\"https://idp.example/authorize\"}", {},
         {"{\"authorization_url\":\"https://idp.example/authorize\"}"}},
        // Lines long enough to break a backtracking engine.
        {"bearer token of 30,000 characters",
         "POST /v1 Authorization: Bearer " + std::string(30'000, 'T') + " done\n", {std::string(64, 'T')},
         {"POST /v1 Authorization: Bearer ", "已截去"}},
        {"value of 60,000 characters", "saved session_token=" + std::string(60'000, 'v') + "\n",
         {std::string(64, 'v')}, {"saved session_token="}},
        {"run of 32,000 letters", "blob " + std::string(32'000, 'q') + "\n", {}, {"blob ", "已截去"}},
        {"run of 32,000 digits", "id " + std::string(32'000, '7') + "\n", {}, {"id ", "已截去"}},
        {"run of 24,000 letters after a name", "apikey" + std::string(24'000, 'k') + " end\n", {}, {"已截去"}},
        {"known key with spaces across the cut", std::string(2'036, 'w') + " third profile key 4444 tail\n",
         {"third profile key 4444", "third"}, {"www ", "已截去"}},
    };
}

struct HostileLog : ::testing::Test {
    ShellApp shell;

    void SetUp() override {
        shell.start();
        qm::testing::write_file(shell.data_dir() / "owner-key", owner_key + "\n");
        qm::testing::write_file(shell.data_dir() / "model.env", model_env);
    }
    std::string tail_of_report() {
        const Reply reply = shell.call("welcome", "local_server_diagnostics");
        EXPECT_TRUE(reply.ok) << reply.json;
        const std::string report = nlohmann::json::parse(reply.json).get<std::string>();
        const std::string marker = "后端日志（末尾）：\n";
        const auto at = report.find(marker);
        return at == std::string::npos ? "<missing>" : report.substr(at + marker.size());
    }
};

TEST_F(HostileLog, NoPlantedSecretReachesTheReportAndTheRestStaysReadable) {
    for (const Row& row : hostile_rows()) {
        SCOPED_TRACE(row.what);
        qm::testing::write_file(shell.data_dir() / "backend.log", row.log);
        const std::string tail = tail_of_report();
        for (const std::string& secret : row.secrets) {
            EXPECT_EQ(tail.find(secret), std::string::npos) << secret << " in\n" << tail.substr(0, 4000);
            if (secret.size() >= 12) {
                EXPECT_EQ(tail.find(secret.substr(0, 12)), std::string::npos)
                    << "the start of " << secret << " in\n"
                    << tail.substr(0, 4000);
            }
        }
        for (const std::string& part : row.readable)
            EXPECT_NE(tail.find(part), std::string::npos) << part << " missing from\n" << tail.substr(0, 4000);
    }
}

// The ticket of a child that has not used it yet is hidden as the value it
// is, not only by its usual form.
TEST_F(HostileLog, TheUnusedLaunchTicketIsHiddenAsItStands) {
    auto& backend = shell.app->state<backend::Backend>();
    *backend.launch.lock() = backend::LaunchTicket{.ticket = "held-ticket-value-0001", .deadline = {}, .pid = 1, .port = 1};
    qm::testing::write_file(shell.data_dir() / "backend.log", "child echoed held-ticket-value-0001 back\n");
    const std::string tail = tail_of_report();
    backend.launch.lock()->reset();
    EXPECT_EQ(tail, "child echoed [已隐去] back");
}

TEST_F(HostileLog, AFullTailOfLongLinesIsCutLineByLine) {
    std::string log;
    for (int i = 0; i < 60; ++i) log += "line " + std::to_string(i) + " " + std::string(20'000 + i, 'x') + "\n";
    qm::testing::write_file(shell.data_dir() / "backend.log", log);
    const std::string tail = tail_of_report();
    // The last forty lines, each cut.
    EXPECT_TRUE(tail.starts_with("line 20 …[已截去 20020 字节]\nline 21 ")) << tail.substr(0, 200);
    EXPECT_EQ(tail.find(std::string(longest_shown_line + 1, 'x')), std::string::npos);
    EXPECT_NE(tail.find("line 59 "), std::string::npos);
    EXPECT_EQ(tail.substr(tail.rfind('\n') + 1), "line 59 …[已截去 20059 字节]");
}

// The cut keeps whole characters and whole words: what stays is valid text
// and holds no piece of the word that was cut.
TEST(CutLongLine, KeepsWholeCharactersAndWholeWords) {
    struct Case {
        const char* what;
        std::string line;
        std::string expected;
    };
    const std::string just_short(longest_shown_line, 'a');
    const std::string han = "汉";  // three bytes
    std::string at_han;
    while (at_han.size() + han.size() <= longest_shown_line + 1) at_han += han;
    const Case cases[] = {
        {"short enough", just_short, just_short},
        {"one word too long", just_short + "b", "…[已截去 2049 字节]"},
        {"words", "head " + std::string(3000, 'z'), "head …[已截去 3000 字节]"},
        {"characters", at_han, std::string(at_han, 0, 2046) + "…[已截去 " + std::to_string(at_han.size() - 2046) + " 字节]"},
    };
    for (const Case& c : cases) {
        const std::string out = redact_secrets(c.line, {});
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace qm::shell::testing
