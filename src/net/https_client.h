#pragma once
// The program's HTTP client (libcurl): one request at a time per call, with a
// connect limit, an idle limit (the longest wait for the next bytes) and an
// overall limit; https only where asked; redirects never followed or followed
// only to https; a cap on the body, checked against the declared length before
// reading and against the bytes as they arrive. Callers turn the typed errors
// into their own sentences.
//
// Tests reach TLS stand-ins on loopback through a CA file made at test time
// and connect-to routes (HttpsClientOptions::test_transport). Only tests and
// the headless driver give them, to the application they build; nothing reads
// them from the environment.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.h"

namespace qm::net {

enum class HttpErrorKind {
    invalid_request,          // the URL does not parse, names no host, or a header holds a line break
    insecure_url,             // not https where https is required; nothing was sent
    insecure_redirect,        // a redirect to an address that is not https; not followed
    too_many_redirects,
    connect_failed,           // name resolution or the connection failed
    tls_failed,               // the TLS handshake or the certificate check failed
    connect_timeout,          // no connection (TLS included) within the connect limit
    idle_timeout,             // no bytes arrived within the idle limit
    total_timeout,            // the exchange did not end within the overall limit
    body_declared_too_large,  // the announced length is above the cap; nothing of the body was read
    body_too_large,           // the bytes received would pass the cap
    aborted,                  // a body handler asked to stop
    transport,                // any other failure while sending or receiving
};

struct HttpError {
    HttpErrorKind kind;
    std::string detail;  // for diagnostics; never holds a header value or a body

    bool is_timeout() const {
        return kind == HttpErrorKind::connect_timeout || kind == HttpErrorKind::idle_timeout ||
               kind == HttpErrorKind::total_timeout;
    }
};

// The kind's name ("idle_timeout"), for messages and test output.
std::string_view http_error_kind_name(HttpErrorKind kind);

// Answer headers in the order received; names keep their case as sent, values
// are trimmed of surrounding blanks. Only the final answer's headers are kept
// (not those of an interim 1xx answer or of a redirect that was followed).
class HttpHeaders {
public:
    void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
    void clear() { entries_.clear(); }
    // Continues the last value with a folded line (one space between).
    void extend_last(std::string_view more) {
        if (!entries_.empty()) entries_.back().second.append(" ").append(more);
    }

    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    // How often the name occurs, compared without regard to ASCII case.
    std::size_t count(std::string_view name) const;
    // The value when the name occurs exactly once; none when absent or repeated.
    std::optional<std::string> once(std::string_view name) const;
    // Every value of the name, in order.
    std::vector<std::string> all(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// The status line and headers of the final answer.
struct ResponseHead {
    int status = 0;
    HttpHeaders headers;
    std::optional<std::uint64_t> content_length;  // the announced length, when one was announced
    std::string url;                              // the address that gave this answer (after redirects)
};

struct HttpResponse {
    ResponseHead head;
    std::string body;  // empty when the body was not read
    bool body_read = false;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
    std::optional<std::string> body;                           // sent as given (the caller sets Content-Type)
    // Overrides the client's overall limit for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
};

enum class RedirectPolicy {
    none,        // a 3xx answer is returned like any other
    https_only,  // followed to https addresses only; one to any other scheme fails
};

enum class ProxyMode {
    system,  // the usual proxy variables of the environment apply
    none,    // never a proxy
};

// Test transport: a CA file made at test time (trusted instead of the system's
// roots) and routes that send connections for host:port to 127.0.0.1 on
// another port. A connection that takes a route never goes through a proxy.
// Empty (the shipped program's): the system's roots, no routes.
struct ConnectRoute {
    std::string host;
    std::uint16_t port = 443;
    std::uint16_t loopback_port = 0;
    friend bool operator==(const ConnectRoute&, const ConnectRoute&) = default;
};
struct TestTransport {
    std::optional<std::filesystem::path> ca_file;
    std::vector<ConnectRoute> routes;
    friend bool operator==(const TestTransport&, const TestTransport&) = default;
};

struct HttpsClientOptions {
    std::chrono::milliseconds connect_timeout{15'000};
    // Longest wait for the next bytes of the answer (head or body); none: no limit.
    std::optional<std::chrono::milliseconds> idle_timeout{};
    // The whole exchange, from connecting until the body has been read; none: no limit.
    std::optional<std::chrono::milliseconds> total_timeout{};
    bool https_only = false;  // otherwise http and https
    RedirectPolicy redirects = RedirectPolicy::none;
    int max_redirects = 10;
    ProxyMode proxy = ProxyMode::system;
    // A fixed address for one host name, used instead of the system resolver
    // (the port written in the URL still applies).
    std::optional<std::pair<std::string, std::string>> pinned_host{};  // {"localhost", "127.0.0.1"}
    TestTransport test_transport{};
};

// Whether a URL's host (as the parser writes it) reaches this computer:
// "localhost" (also "localhost."), 127.0.0.0/8 (also mapped into IPv6), [::1],
// and the unspecified addresses 0.0.0.0 and [::]. The one rule for every
// request that must stay on this computer.
bool is_loopback_host(std::string_view host);

// For a URL whose host is a loopback address: no proxy at all, so that
// nothing of the request (an API key above all) goes to a proxy named in the
// environment, and "localhost" (or "localhost.") resolved to 127.0.0.1 without
// the system resolver. Other hosts keep the options as they are.
void pin_loopback_direct(HttpsClientOptions& options, const Url& url);

// What a streaming exchange does with the answer.
struct BodyHandlers {
    // Called once with the final answer's head; false: the body is not read
    // (the exchange ends there, successfully).
    std::function<bool(const ResponseHead&)> on_head;
    // Called for each piece of the body; false stops the exchange with `aborted`.
    std::function<bool(std::span<const char>)> on_chunk;
};

class HttpsClient {
public:
    // Fails only when the HTTP library cannot be set up.
    static std::expected<HttpsClient, HttpError> build(HttpsClientOptions options);

    // Sends the request and streams the answer: the head to on_head, then,
    // when it wants the body, the body to on_chunk, at most max_body_bytes in
    // all (an announced length above it is refused before any of the body is
    // read). Returns the final head.
    std::expected<ResponseHead, HttpError> stream(const HttpRequest& request, std::uint64_t max_body_bytes,
                                                  BodyHandlers handlers) const;

    // Sends the request and reads the whole body, under the cap, for the
    // statuses read_body_for accepts (2xx when not given); for other statuses
    // the body is left unread.
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::uint64_t max_body_bytes,
                                                const std::function<bool(int status)>& read_body_for = {}) const;

    const HttpsClientOptions& options() const { return options_; }

private:
    explicit HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}
    HttpsClientOptions options_;
};

// Parses "HOST:PORT:LOOPBACK-PORT" (the headless driver's option form).
std::optional<ConnectRoute> parse_connect_route(std::string_view text);

}  // namespace qm::net
