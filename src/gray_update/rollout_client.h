#pragma once
// Everything that crosses the wire to the rollout service, the one remote
// party of the gray channel: its fixed address, the client and its limits,
// the requests (check, report, enroll, leave, machine claim, installer
// download) with their answers, the two answer headers, and the rules an
// offered release and its installer address must pass before anything else
// looks at them.
//
// The client is https only, never follows a redirect (a 3xx is an answer
// like any other), connects within 10 s, waits at most 30 s for each read
// and gives every request its own overall limit. A client is made for one
// version operation and dropped with it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gray_update/gray_texts.h"
#include "net/https_client.h"
#include "net/url.h"
#include "records/update_records.h"
#include "records/value.h"

namespace qm::gray_update {

// The product's web host; it serves the rollout API and the installers. The
// tests reach their stand-in under this name through a connect-to route.
inline constexpr std::string_view rollout_host = "quillmar.pelda.example";
inline constexpr std::string_view rollout_api_base = "https://quillmar.pelda.example/api/desktop-rollout";

// What names this build's packaging to the service.
inline constexpr std::string_view gray_platform = "windows-x86_64-nsis";
inline constexpr std::string_view gray_installer_suffix = "windows-x64.exe";

inline constexpr std::uint64_t json_body_cap = 131'072;
inline constexpr std::uint64_t installer_body_cap = 536'870'912;

inline constexpr std::chrono::seconds connect_limit{10};
inline constexpr std::chrono::seconds read_limit{30};
inline constexpr std::chrono::seconds check_limit{20};
inline constexpr std::chrono::seconds report_limit{15};
inline constexpr std::chrono::seconds enroll_limit{20};
inline constexpr std::chrono::seconds leave_limit{15};
inline constexpr std::chrono::seconds claim_limit{10};
inline constexpr std::chrono::seconds download_limit{900};

// The answer header of a check that offers nothing, and of a refused claim.
inline constexpr std::string_view rollout_status_header = "x-quillmar-rollout-status";
inline constexpr std::string_view machine_claim_header = "x-quillmar-machine-claim";

// A token and the client made for it: what one version operation uses.
struct RolloutAccess {
    std::string token;
    net::HttpsClient client;
};

// The client with the limits above, or rollout_failed_text. `transport`: how
// a test reaches its stand-in of the service (App::https_test_transport()).
std::expected<net::HttpsClient, std::string> build_rollout_client(const net::TestTransport& transport);

// POST base + path with its overall limit, "Authorization: Bearer <token>"
// when a token is given, and a JSON body when one is given.
net::HttpRequest rollout_request(std::string_view path, std::chrono::seconds limit,
                                 const std::optional<std::string_view>& bearer, std::optional<std::string> json_body);

// A check's answer: the validated release offered, or a status word (0 to 5).
using CheckResult = std::variant<records::Value, records::RolloutStatus>;
using CheckOutcome = std::expected<CheckResult, std::string>;

// Asks whether a release waits for this device (version: the running one).
CheckOutcome rollout_check(const RolloutAccess& access, std::string_view version);

enum class ReportStatus { installing, failed, declined };
std::string_view report_status_word(ReportStatus status);

// Tells the service what became of the offered release; 204 is success, 409
// gives rollout_stopped_text, anything else rollout_failed_text.
std::expected<void, std::string> rollout_report(const RolloutAccess& access, std::string_view release,
                                                ReportStatus status);

// The enrollment token for a code and a device name, or the word of the refusal.
std::expected<std::string, records::EnrollError> rollout_enroll(const net::HttpsClient& client, std::string_view code,
                                                                 std::string_view name, std::string_view version);

// Asks the service to drop the token; 204 and 401 mean it is gone.
std::expected<void, std::string> rollout_leave(const net::HttpsClient& client, std::string_view token);

// The status word of a 204 check answer: one of the four words when the
// header occurs exactly once with exactly that visible-ASCII text, else
// no_update.
records::RolloutStatus read_rollout_status_header(const net::HttpHeaders& headers);

// The rules an offer must pass: a three-part version, one platform entry
// named gray_platform with a valid installer address for that version and a
// signature, and no top-level "url" or "signature". rollout_failed_text on
// the first violation.
std::expected<void, std::string> validate_gray_release(const records::Value& release);

// https, the rollout host, no port, user, password, query or fragment, and
// exactly the path /api/desktop-rollout/download/<token>/Quillmar_<version>_<suffix>.
bool check_gray_installer_url(const net::Url& url, std::string_view version, std::string_view suffix);

// The GET of the installer with the access's token and a 900 s limit, after
// the address has been checked again for this version.
std::expected<net::HttpRequest, std::string> gray_download_request(const RolloutAccess& access,
                                                                   std::string_view version, const net::Url& url);

}  // namespace qm::gray_update
