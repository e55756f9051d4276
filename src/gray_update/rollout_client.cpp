/*
 * Turns the operations of the gray channel into HTTP requests under one fixed base address, and
 * the answers back into typed results. The POST requests share one builder, and each operation
 * maps the status codes it knows and treats the others as a failure. A release offered by a check
 * is validated before it is returned, and the installer address goes through the same test again
 * when the download request is made.
 */
#include "gray_update/rollout_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "gray_update/machine/token_text.h"
#include "records/json_reader.h"
#include "records/json_writer.h"

namespace qm::gray_update {

namespace {

using records::RolloutStatus;

std::unexpected<std::string> failed(std::string_view text) { return std::unexpected(std::string(text)); }

// The JSON body of a check or an enrollment: the given fields, then the
// platform and the running version.
std::string platform_body(std::initializer_list<std::pair<std::string_view, std::string_view>> first,
                          std::string_view version) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    // The list may be empty, as for a check; the object then holds just the two fields below.
    for (const auto& [key, value] : first) w.key(key).string(value);
    w.key("platform").string(gray_platform);
    w.key("version").string(version);
    w.end_object();
    return out;
}

// A tab passes as well as space to tilde. Bytes from 0x80 up fail whether char is signed or not:
// they are either below the space or above the tilde.
bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// One part of a release version: digits, no leading zero, at most 2^64 - 1.
bool is_version_part(std::string_view part) {
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::uint64_t value = 0;
    // The digits alone do not bound the value. 18446744073709551615 still fits, while
    // 18446744073709551616 comes back as an out-of-range error and is refused.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    return error == std::errc() && end == part.data() + part.size();
}

bool is_release_version(std::string_view version) {
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        // Without a further dot, npos as the length takes the rest of the text. "1.4.0" gives 1, 4
        // and 0 and passes the count of three, while "1.4.0." ends in an empty part and is
        // refused.
        const std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!is_version_part(part)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

// Drops the leading slash and splits the rest at each slash, keeping empty segments: "/a//b" gives
// "a", "" and "b", and "/" gives one empty segment. A path without a leading slash gives no
// segments at all. The views point into the given path, so its text must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    for (;;) {
        const std::size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace

std::expected<net::HttpsClient, std::string> build_rollout_client(const net::TestTransport& transport) {
    net::HttpsClientOptions options;
    options.connect_timeout = connect_limit;
    options.idle_timeout = read_limit;
    options.https_only = true;
    // A 3xx therefore reaches the status tests of the operations below, where it ends as a
    // failure, and the bearer token is not carried on to another address.
    options.redirects = net::RedirectPolicy::none;
    options.test_transport = transport;
    auto client = net::HttpsClient::build(options);
    if (!client) return failed(rollout_failed_text);
    return std::move(*client);
}

net::HttpRequest rollout_request(std::string_view path, std::chrono::seconds limit,
                                 const std::optional<std::string_view>& bearer, std::optional<std::string> json_body) {
    net::HttpRequest request;
    request.method = "POST";
    // Appended as it stands, so the path must bring its own leading slash, as in "/check".
    request.url = std::string(rollout_api_base).append(path);
    if (bearer) request.headers.emplace_back("Authorization", std::string("Bearer ").append(*bearer));
    if (json_body) request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(json_body);
    request.total_timeout = limit;
    return request;
}

CheckOutcome rollout_check(const RolloutAccess& access, std::string_view version) {
    const auto request = rollout_request("/check", check_limit, access.token, platform_body({}, version));
    auto answer = access.client.send(request, json_body_cap, [](int status) { return status == 200; });
    if (!answer) return failed(rollout_failed_text);
    switch (answer->head.status) {
        case 200: {
            auto release = records::read_document(answer->body);
            if (!release) return failed(rollout_failed_text);
            // Must come before the move into the result: callers take a release found in a
            // CheckResult as having passed these rules.
            if (auto valid = validate_gray_release(*release); !valid) return std::unexpected(valid.error());
            return CheckResult(std::move(*release));
        }
        case 204:
            // A 204 is a successful check even when its header is absent or unknown; it then reads
            // as no_update.
            return CheckResult(read_rollout_status_header(answer->head.headers));
        case 401:
            // Returned as a status and not as an error, so that the machine channel can tell a
            // refused token from a failed request and answer it with a new claim.
            return CheckResult(RolloutStatus::enrollment_invalid);
        default:
            return failed(rollout_failed_text);
    }
}

std::string_view report_status_word(ReportStatus status) {
    static constexpr std::array<std::string_view, 3> words{"installing", "failed", "declined"};
    // The enumerator's value is the index, so the words must keep the order of ReportStatus:
    // declined is 2 and picks the third word.
    return words[static_cast<std::size_t>(status)];
}

std::expected<void, std::string> rollout_report(const RolloutAccess& access, std::string_view release,
                                                ReportStatus status) {
    std::string body;
    records::JsonWriter w(body);
    w.begin_object().key("release").string(release).key("status").string(report_status_word(status)).end_object();
    // The status alone decides the result; no body is looked at, whatever the service answers.
    auto answer = access.client.send(rollout_request("/report", report_limit, access.token, std::move(body)),
                                     json_body_cap, [](int) { return false; });
    if (!answer) return failed(rollout_failed_text);
    if (answer->head.status == 204) return {};
    if (answer->head.status == 409) return failed(rollout_stopped_text);
    return failed(rollout_failed_text);
}

std::expected<std::string, records::EnrollError> rollout_enroll(const net::HttpsClient& client, std::string_view code,
                                                                 std::string_view name, std::string_view version) {
    using records::EnrollError;
    const auto request =
        rollout_request("/enroll", enroll_limit, std::nullopt, platform_body({{"code", code}, {"name", name}}, version));
    // Names the same two statuses whose body is parsed in the switch below.
    auto answer = client.send(request, json_body_cap, [](int status) { return status == 200 || status == 201; });
    if (!answer) {
        // An answer too long to read is an unusable answer, not a lost connection.
        const bool too_long = answer.error().kind == net::HttpErrorKind::body_declared_too_large ||
                              answer.error().kind == net::HttpErrorKind::body_too_large;
        return std::unexpected(too_long ? EnrollError::unavailable : EnrollError::network);
    }
    switch (answer->head.status) {
        case 200:
        case 201: {
            auto reply = records::parse_enroll_reply(answer->body);
            // A reply that parses but carries a token of the wrong length or with other characters
            // counts as unavailable, so such a token does not reach the caller.
            if (!reply || !is_token_text(reply->token, token_min_length, token_max_length))
                return std::unexpected(EnrollError::unavailable);
            return std::move(reply->token);
        }
        case 401:
            return std::unexpected(EnrollError::code_rejected);
        case 422:
            return std::unexpected(EnrollError::invalid_input);
        case 429:
            return std::unexpected(EnrollError::busy);
        default:
            return std::unexpected(EnrollError::unavailable);
    }
}

std::expected<void, std::string> rollout_leave(const net::HttpsClient& client, std::string_view token) {
    auto answer = client.send(rollout_request("/leave", leave_limit, token, std::nullopt), json_body_cap,
                              [](int) { return false; });
    // Taking 401 as success lets a leave be repeated after the answer to the first one was lost:
    // the token is gone by then, and the second try still succeeds.
    if (!answer || (answer->head.status != 204 && answer->head.status != 401)) return failed(leave_failed_text);
    return {};
}

records::RolloutStatus read_rollout_status_header(const net::HttpHeaders& headers) {
    static constexpr std::array<std::pair<std::string_view, RolloutStatus>, 4> words{{
        {"awaiting_assignment", RolloutStatus::awaiting_assignment},
        {"paused", RolloutStatus::paused},
        {"up_to_date", RolloutStatus::up_to_date},
        {"unavailable", RolloutStatus::unavailable},
    }};
    const auto value = headers.once(rollout_status_header);
    // A missing or repeated header ends here as well as one with control or non-ASCII bytes.
    if (!value || !is_visible_ascii(*value)) return RolloutStatus::no_update;
    for (const auto& [word, status] : words)
        if (*value == word) return status;
    // The comparison is exact, so "Paused" gives no_update, and so does a word that this table
    // does not know. Neither turns the check into an error.
    return RolloutStatus::no_update;
}

std::expected<void, std::string> validate_gray_release(const records::Value& release) {
    const records::Value* version = release.find("version");
    if (!version || !version->is_string() || !is_release_version(version->as_string())) return failed(rollout_failed_text);
    const records::Value* platforms = release.find("platforms");
    // With exactly one member, front() below is the whole list. A release that lists a second
    // platform is refused, even when the first entry would fit.
    if (!platforms || !platforms->is_object() || platforms->as_object().size() != 1) return failed(rollout_failed_text);
    const records::Member& entry = platforms->as_object().front();
    if (entry.key != gray_platform) return failed(rollout_failed_text);
    const records::Value* url = entry.value.find("url");
    if (!url || !url->is_string()) return failed(rollout_failed_text);
    // Ties the address to the version field of the same release: for 1.4.0 the file name has to be
    // Quillmar_1.4.0_windows-x64.exe, so an offer cannot name one version and point to the
    // installer of another.
    auto parsed = net::Url::parse(url->as_string());
    if (!parsed || !check_gray_installer_url(*parsed, version->as_string(), gray_installer_suffix))
        return failed(rollout_failed_text);
    const records::Value* signature = entry.value.find("signature");
    if (!signature || !signature->is_string() || signature->as_string().empty()) return failed(rollout_failed_text);
    // These fields would stand beside the pair in the platform entry without having gone through
    // its checks.
    if (release.find("url") || release.find("signature")) return failed(rollout_failed_text);
    return {};
}

bool check_gray_installer_url(const net::Url& url, std::string_view version, std::string_view suffix) {
    if (url.scheme != "https" || url.host != rollout_host || url.port) return false;
    if (!url.username.empty() || !url.password.empty() || url.query || url.fragment) return false;
    const auto segments = path_segments(url.path);
    std::string file_name = "Quillmar_";
    file_name.append(version).append("_").append(suffix);
    // The size is compared first because the indexes after it rely on it. A valid path splits into
    // "api", "desktop-rollout", "download", the token and the file name; a trailing slash adds an
    // empty sixth segment and fails. The token segment may be as short as 16 bytes, unlike the 32
    // required of machine and enrollment tokens.
    return segments.size() == 5 && segments[0] == "api" && segments[1] == "desktop-rollout" &&
           segments[2] == "download" && is_token_text(segments[3], url_token_min_length, token_max_length) &&
           segments[4] == file_name;
}

std::expected<net::HttpRequest, std::string> gray_download_request(const RolloutAccess& access,
                                                                   std::string_view version, const net::Url& url) {
    // Has to stay ahead of the Authorization header, so that the access's token is only put on a
    // request whose address lies on the rollout host and names this version.
    if (!check_gray_installer_url(url, version, gray_installer_suffix)) return failed(gray_download_failed_text);
    // The method is not set, unlike in rollout_request, so the default of HttpRequest applies.
    net::HttpRequest request;
    request.url = url.href();
    request.headers.emplace_back("Authorization", "Bearer " + access.token);
    request.total_timeout = download_limit;
    return request;
}

}  // namespace qm::gray_update
