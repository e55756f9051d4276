#pragma once
// Plain HTTP/1.1 to our own backend on 127.0.0.1: one connection per request,
// "Connection: close", no redirect followed, no reply header interpreted.
//
// Two clients: the simple request (no body, optional owner key as Bearer;
// health, handover, authorization requests, self-check probes) and the JSON
// request (optional JSON body, optional launch ticket as Native; native
// pairing and computer identity).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.h"
#include "records/value.h"

namespace qm::backend {

struct BackendReply {
    std::uint16_t status = 0;
    std::string body;
    friend bool operator==(const BackendReply&, const BackendReply&) = default;
};

struct BackendJsonReply {
    std::uint16_t status = 0;
    records::Value json;  // as read_generic gives it: each key once, the later one kept
};

// Bounds of the simple request. Besides the per-step time-outs, the whole
// exchange has a deadline and the reply a size cap, so that a peer that
// trickles or floods cannot hold its caller (a thread, or the main thread).
struct SimpleRequestLimits {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds io_timeout{5000};  // each write and each read
    std::chrono::milliseconds deadline{10000};   // the whole exchange
    std::size_t max_reply_bytes = 4 * 1024 * 1024;
    // Asked before each step and every `cancel_step` of a wait for the reply:
    // true ends the exchange at once (ECANCELED), so a peer that holds its
    // answer back never holds a caller that has been told to stop.
    std::function<bool()> cancelled = {};
    std::chrono::milliseconds cancel_step{50};
};

// Bounds of the JSON request (its reply cap of 16384 bytes is fixed).
struct JsonRequestLimits {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds io_timeout{5000};
    std::chrono::milliseconds deadline{10000};
};

inline constexpr std::size_t json_reply_cap = 16384;

// The four characters every launch ticket starts with.
inline constexpr std::string_view launch_ticket_prefix = "qlt_";
inline constexpr std::size_t launch_ticket_length = 68;

// Status (second word of the reply, decimal, 16 bits, "+" allowed) and body
// (everything after the first empty line; empty without one).
std::optional<std::pair<std::uint16_t, std::string>> split_http_response(std::string_view reply);

// "后端应答无法解析": the simple request's answer to a reply without a status.
std::string backend_reply_unreadable_text();

// Errors are the platform's texts, except a reply without a status.
std::expected<BackendReply, std::string> backend_simple_request(std::uint16_t port, std::string_view method,
                                                                std::string_view path,
                                                                std::optional<std::string_view> owner_key,
                                                                const SimpleRequestLimits& limits = {});

// Any status outside 300-399 is an answer; errors are fixed texts. The body's
// text must be valid UTF-8 (the writer would repair it, not refuse it).
std::expected<BackendJsonReply, std::string> backend_http_request(std::uint16_t port, std::string_view method,
                                                                  std::string_view path,
                                                                  std::optional<std::string_view> launch_ticket,
                                                                  const std::optional<records::Value>& body,
                                                                  const JsonRequestLimits& limits = {});

// Whether text is 20 to 200 ASCII letters, digits, '-' and '_' (handover
// codes and authorization request ids).
bool is_plain_token(std::string_view text);

// Whether text is the prefix and 64 lower-case hex digits.
bool is_launch_ticket(std::string_view text);

// A login handover of the local backend on `port`: the one-time code it gave.
struct AuthHandover {
    std::uint16_t port = 0;
    std::string code;  // is_plain_token

    // "/api/auth/handover/<code>"
    std::string path() const;
    // "http://127.0.0.1:<port>" and the path: the login address for the home's web app.
    std::string address() const;
    // The address as the URL parser gives it. Built from its parts: the code
    // is plain ASCII and the host a literal, so there is nothing to refuse.
    net::Url url() const;
    friend bool operator==(const AuthHandover&, const AuthHandover&) = default;
};

// POST /api/auth/handover with the owner key. "后端没有给出交接码" unless the
// status is 200 and the reply's `code` is a plain token; a failed exchange
// gives its own text.
std::expected<AuthHandover, std::string> request_auth_handover(std::uint16_t port, std::string_view owner_key,
                                                               const SimpleRequestLimits& limits = {});

// POST /api/computers/native-pair with the launch ticket.
std::expected<BackendJsonReply, std::string> request_native_pair(std::uint16_t port, std::string_view launch_ticket,
                                                                 std::string_view connector_id,
                                                                 std::string_view name,
                                                                 const JsonRequestLimits& limits = {});

// The ids of the pending authorization requests; every failure is an empty list.
std::vector<std::string> fetch_authorize_requests(std::uint16_t port, std::string_view owner_key,
                                                  const SimpleRequestLimits& limits = {});
std::vector<std::string> collect_request_ids(const records::Array& requests);

// "http://127.0.0.1:<port>/autorizar?req=<id>"
std::string consent_page_url(std::uint16_t port, std::string_view request_id);

}  // namespace qm::backend
