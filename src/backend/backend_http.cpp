#include "backend/backend_http.h"

#include <array>
#include <cerrno>
#include <charconv>

#include "backend/backend_texts.h"
#include "backend/loopback_socket.h"
#include "net/server_url.h"
#include "platform/text.h"
#include "platform/os_error.h"
#include "records/json_reader.h"
#include "records/json_writer.h"

namespace qm::backend {

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// A fixed ASCII set, so the way a reply is cut into words does not depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One leading '+' is dropped by hand because from_chars does not accept it. The whole word must be
// digits that fit 16 bits: "+200" gives 200, while "++200", "200x" and "65536" give nothing.
std::optional<std::uint16_t> parse_status(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Leaves the head open after the Host line. The caller adds its own headers and then the empty
// line that ends the head.
std::string request_head(std::string_view method, std::string_view path, std::uint16_t port) {
    std::string head;
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    head.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    return head;
}

// The cast drops fractions, so less than one millisecond left counts as 0, which the callers treat
// as time run out.
milliseconds time_left(Steady::time_point deadline) {
    return std::chrono::duration_cast<milliseconds>(deadline - Steady::now());
}

}  // namespace

// Works on a complete reply: "HTTP/1.1 200 OK", an empty line and "hi" give 200 and "hi". The
// lambda moves `at` forward, so each call yields the following word, or an empty one at the end.
std::optional<std::pair<std::uint16_t, std::string>> split_http_response(std::string_view reply) {
    std::size_t at = 0;
    auto next_word = [&]() -> std::string_view {
        while (at < reply.size() && is_space(reply[at])) ++at;
        const std::size_t start = at;
        while (at < reply.size() && !is_space(reply[at])) ++at;
        return reply.substr(start, at - start);
    };
    // The first word only has to be there; what it says is not checked.
    if (next_word().empty()) return std::nullopt;
    const auto status = parse_status(next_word());
    if (!status) return std::nullopt;
    std::string body;
    // The 4 skips the two line ends themselves. When they close the reply, the offset equals its
    // size and the body is empty.
    if (const auto blank = reply.find("\r\n\r\n"); blank != std::string_view::npos) body = reply.substr(blank + 4);
    return std::pair{*status, std::move(body)};
}

std::string backend_reply_unreadable_text() { return std::string(backend_reply_unreadable); }

std::expected<BackendReply, std::string> backend_simple_request(std::uint16_t port, std::string_view method,
                                                                std::string_view path,
                                                                std::optional<std::string_view> owner_key,
                                                                const SimpleRequestLimits& limits) {
    // Fixed before connecting, so connecting, writing and reading draw on one budget. With the
    // default limits, a read begun 7000 ms in may wait 3000 ms, not 5000.
    const auto deadline = Steady::now() + limits.deadline;
    auto failed = [](int error_number) { return std::unexpected(platform::os_error_text(error_number)); };
    // Each step waits at most its own time-out, and never past the deadline.
    auto step_timeout = [&](milliseconds step) -> std::expected<milliseconds, int> {
        const auto left = time_left(deadline);
        if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
        return std::min(step, left);
    };

    // An empty function tests false, so a caller that gave none is never called off.
    auto called_off = [&] { return limits.cancelled && limits.cancelled(); };
    if (called_off()) return failed(ECANCELED);
    auto timeout = step_timeout(limits.connect_timeout);
    if (!timeout) return failed(timeout.error());
    auto connection = LoopbackConnection::connect(port, *timeout);
    if (!connection) return failed(connection.error());

    std::string request = request_head(method, path, port);
    if (owner_key) request.append("Authorization: Bearer ").append(*owner_key).append("\r\n");
    // The peer's close marks the end of the reply, since no length header is read; the loop below
    // relies on this request for it.
    request.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
    timeout = step_timeout(limits.io_timeout);
    if (!timeout) return failed(timeout.error());
    if (auto written = connection->write_all(request, *timeout); !written) return failed(written.error());

    // One read, its wait cut into short ones when the caller may be told to stop.
    std::array<char, 8192> buffer;
    auto read_some = [&]() -> std::expected<std::size_t, int> {
        const auto step = step_timeout(limits.io_timeout);
        if (!step) return std::unexpected(step.error());
        if (!limits.cancelled) return connection->read_some(buffer, *step);
        // Bounds this one read across all its short waits; without it, each slice would start the
        // time-out afresh. With the defaults, a silent peer is waited for in slices of 50 ms up to
        // 5000 ms, with the caller asked before each.
        const auto until = Steady::now() + *step;
        for (;;) {
            if (called_off()) return std::unexpected(ECANCELED);
            const auto left = time_left(until);
            if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
            auto got = connection->read_some(buffer, std::min(left, limits.cancel_step));
            // Only a slice that timed out goes round again. Data, the end of the stream (a count
            // of 0) and other errors go straight back.
            if (got || got.error() != ETIMEDOUT) return got;
        }
    };

    std::string reply;
    for (;;) {
        auto got = read_some();
        if (!got) return failed(got.error());
        if (*got == 0) break;
        // Checked before appending, so the reply never grows past the cap; one of exactly
        // max_reply_bytes still passes.
        if (reply.size() + *got > limits.max_reply_bytes) return failed(EMSGSIZE);
        reply.append(buffer.data(), *got);
    }
    auto split = split_http_response(reply);
    if (!split) return std::unexpected(backend_reply_unreadable_text());
    return BackendReply{split->first, std::move(split->second)};
}

// Each stage that fails has its own fixed text, and the system's error is not passed on. The
// deadline is counted from before the connection but consulted only while reading: if connecting
// and writing took 8000 ms of 10000, 2000 remain for the reply.
std::expected<BackendJsonReply, std::string> backend_http_request(std::uint16_t port, std::string_view method,
                                                                  std::string_view path,
                                                                  std::optional<std::string_view> launch_ticket,
                                                                  const std::optional<records::Value>& body,
                                                                  const JsonRequestLimits& limits) {
    const auto deadline = Steady::now() + limits.deadline;
    auto connection = LoopbackConnection::connect(port, limits.connect_timeout);
    if (!connection) return std::unexpected(std::string(local_service_silent));

    const std::string body_text = body ? records::to_json_text(*body) : std::string();
    std::string request = request_head(method, path, port);
    if (launch_ticket) request.append("Authorization: Native ").append(*launch_ticket).append("\r\n");
    request.append("Content-Type: application/json\r\n");
    // Counts the bytes of the serialised text, not characters; without a body it is 0.
    request.append("Content-Length: ").append(std::to_string(body_text.size())).append("\r\n");
    request.append("Connection: close\r\n\r\n");
    request.append(body_text);
    if (!connection->write_all(request, limits.io_timeout))
        return std::unexpected(std::string(pair_request_not_delivered));

    std::string reply;
    std::array<char, 2048> buffer;
    for (;;) {
        const auto left = time_left(deadline);
        if (left.count() <= 0) return std::unexpected(std::string(local_service_late));
        // Never hold more than one byte past the cap.
        const std::size_t room = std::min(buffer.size(), json_reply_cap + 1 - reply.size());
        // Noted before the read, because afterwards it could no longer be told which of the two
        // limits had set the wait.
        const bool deadline_bound = left < limits.io_timeout;
        auto got = connection->read_some(std::span(buffer.data(), room), std::min(left, limits.io_timeout));
        // A wait cut short by the deadline is the deadline passing, not a stalled read.
        if (!got && got.error() == ETIMEDOUT && deadline_bound) return std::unexpected(std::string(local_service_late));
        if (!got) return std::unexpected(std::string(local_service_reply_unavailable));
        if (*got == 0) break;
        reply.append(buffer.data(), *got);
        // A reply of 16384 bytes passes and one of 16385 fails here. As a longer one never goes
        // round again, the room above is at least 1, and a count of 0 can only mean the end.
        if (reply.size() > json_reply_cap) return std::unexpected(std::string(local_service_reply_too_long));
    }
    // Covers the whole reply, head included, before anything is cut from it.
    if (!platform::is_valid_utf8(reply)) return std::unexpected(std::string(local_service_reply_invalid));
    auto split = split_http_response(reply);
    if (!split) return std::unexpected(std::string(local_service_reply_invalid));
    // Comes before the JSON is read, so a redirect with an HTML page as its body is still reported
    // as a redirect.
    if (split->first >= 300 && split->first <= 399) return std::unexpected(std::string(pair_redirect_refused));
    auto value = records::read_generic(split->second);
    if (!value) return std::unexpected(std::string(local_service_reply_invalid));
    return BackendJsonReply{split->first, std::move(*value)};
}

// These characters need no escaping in a URL, which lets the handover path and the consent address
// take such text as it is.
bool is_plain_token(std::string_view text) {
    if (text.size() < 20 || text.size() > 200) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// The length is the 4 characters of the prefix plus 64 digits. It is tested first, so the loop
// sees exactly those 64; upper-case hex is refused.
bool is_launch_ticket(std::string_view text) {
    if (text.size() != launch_ticket_length || !text.starts_with(launch_ticket_prefix)) return false;
    for (char c : text.substr(launch_ticket_prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string AuthHandover::path() const { return "/api/auth/handover/" + code; }

std::string AuthHandover::address() const { return net::local_origin(port) + path(); }

net::Url AuthHandover::url() const {
    net::Url url;
    url.scheme = "http";
    url.host = "127.0.0.1";
    // The parser leaves the scheme's default port out; so does this.
    if (port != 80) url.port = port;
    url.path = path();
    return url;
}

std::expected<AuthHandover, std::string> request_auth_handover(std::uint16_t port, std::string_view owner_key,
                                                               const SimpleRequestLimits& limits) {
    auto reply = backend_simple_request(port, "POST", "/api/auth/handover", owner_key, limits);
    if (!reply) return std::unexpected(reply.error());
    auto answer = records::read_generic(reply->body);
    // `code` points into `answer`, which must outlive it. It stays null when the body is not
    // readable, and the next test checks for null before looking at the string.
    const records::Value* code = answer ? answer->find("code") : nullptr;
    if (reply->status != 200 || !code || !code->is_string() || !is_plain_token(code->as_string()))
        return std::unexpected(std::string(no_handover_code));
    return AuthHandover{port, code->as_string()};
}

std::expected<BackendJsonReply, std::string> request_native_pair(std::uint16_t port, std::string_view launch_ticket,
                                                                 std::string_view connector_id,
                                                                 std::string_view name,
                                                                 const JsonRequestLimits& limits) {
    // Ticket and texts are checked before connecting, so a bad argument costs no exchange and gets
    // its own text.
    if (!is_launch_ticket(launch_ticket)) return std::unexpected(std::string(launch_ticket_invalid));
    if (!platform::is_valid_utf8(connector_id) || !platform::is_valid_utf8(name))
        return std::unexpected(std::string(pair_request_invalid));
    records::Value body = records::Value::object();
    body.set("connector_id", connector_id);
    body.set("name", name);
    return backend_http_request(port, "POST", "/api/computers/native-pair", launch_ticket, body, limits);
}

// Elements without a fitting id are skipped and the rest kept, in the order received and with
// duplicates.
std::vector<std::string> collect_request_ids(const records::Array& requests) {
    std::vector<std::string> ids;
    for (const auto& element : requests) {
        const records::Value* id = element.find("id");
        if (id && id->is_string() && is_plain_token(id->as_string())) ids.push_back(id->as_string());
    }
    return ids;
}

std::vector<std::string> fetch_authorize_requests(std::uint16_t port, std::string_view owner_key,
                                                  const SimpleRequestLimits& limits) {
    auto reply = backend_simple_request(port, "GET", "/api/app/authorize-requests", owner_key, limits);
    // A caller cannot tell a failed exchange from having no requests pending.
    if (!reply || reply->status != 200) return {};
    auto document = records::read_generic(reply->body);
    if (!document) return {};
    const records::Value* requests = document->find("requests");
    if (!requests || !requests->is_array()) return {};
    return collect_request_ids(requests->as_array());
}

// The id goes in unescaped, which suits those from collect_request_ids, as they passed
// is_plain_token.
std::string consent_page_url(std::uint16_t port, std::string_view request_id) {
    return net::local_origin(port) + "/autorizar?req=" + std::string(request_id);
}

}  // namespace qm::backend
