/*
 * Sends HTTP requests through libcurl and applies this program's own rules on limits, redirects
 * and error kinds. A buffered send is built on the streaming call, which runs one hop per address:
 * fresh handles, a polling loop, and callbacks that record in a shared per-hop state why they
 * stopped the transfer. That recorded reason is read before libcurl's result code, and a redirect
 * changes the pending request and goes round again. The total deadline is fixed once and spans all
 * hops. A client has to be built first, because building it loads the library that everything else
 * calls through.
 */
#include "net/https_client.h"

#include "net/curl_library.h"

#include <algorithm>
#include <charconv>
#include <memory>

namespace qm::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

HttpError error(HttpErrorKind kind, std::string detail) { return HttpError{kind, std::move(detail)}; }

// Folds only ASCII letters and ignores the locale, which suits header names and host names.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Line ends are cut only at the back, because header lines arrive from libcurl with their CR LF
// still attached.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Every use below comes after a client was built, so the library is there.
const CurlLibrary& curl() { return **curl_library(); }

struct EasyDeleter {
    void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl().multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure curl_slist_append returns null and leaves the old list untouched, so `list` still
// owns it. On success it returns the head, usually the same pointer as before. Ownership must
// therefore be released before reset, which would otherwise free the list it is about to hold.
bool append(Slist& list, const std::string& line) {
    curl_slist* grown = curl().slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A CR or LF in a value would start another header line, and a NUL would cut the line short when
// it is passed on as a C string.
bool valid_header(const std::pair<std::string, std::string>& header) {
    if (header.first.empty() || !std::all_of(header.first.begin(), header.first.end(), is_token_char)) return false;
    return header.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Digits only, so signs and blanks are refused, and from_chars reports a number beyond 64 bits as
// an error instead of wrapping. "18446744073709551616" therefore gives no value.
// parse_connect_route reads its ports with this too.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The announced body length: every Content-Length the same valid number, and
// no Transfer-Encoding (which takes precedence over it).
std::optional<std::uint64_t> announced_length(const HttpHeaders& headers) {
    // Repeated equal lengths are accepted: "5" and "5" give 5, while "5" and "6" give none. With
    // no length, only the running count in on_body enforces the limit.
    if (headers.count("Transfer-Encoding") != 0) return std::nullopt;
    std::optional<std::uint64_t> length;
    for (const auto& value : headers.all("Content-Length")) {
        auto parsed = parse_length(value);
        if (!parsed || (length && *length != *parsed)) return std::nullopt;
        length = parsed;
    }
    return length;
}

// One request to one address: the state the libcurl callbacks share.
struct Hop {
    // Records why a callback ended the transfer. It stays `none` when libcurl's own result should
    // decide the outcome.
    enum class Stop { none, body_declined, follow, declared_too_large, too_large, aborted };

    std::uint64_t max_body_bytes = 0;
    const BodyHandlers* handlers = nullptr;
    bool follow_redirects = false;

    ResponseHead head;
    bool head_complete = false;
    Stop stop = Stop::none;
    std::uint64_t received = 0;
    Clock::time_point last_bytes;

    // Receives one header line per call. Returning anything but the line's size makes libcurl fail
    // the transfer, which is how end_of_head stops it. Every line, trailers included, renews the
    // idle limit.
    std::size_t on_header_line(std::string_view line) {
        last_bytes = Clock::now();
        if (head_complete) return line.size();  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            // A new answer begins (after an interim 1xx one): only its own head counts.
            head.headers.clear();
            head.status = 0;
            const auto space = line.find(' ');
            // Needs room for three digits after the space: in "HTTP/1.1 200 OK" the space is at 8,
            // so at least 12 characters are required. If the digits are missing or malformed, the
            // status stays 0.
            if (space != std::string_view::npos && line.size() >= space + 4) {
                int status = 0;
                auto digits = line.substr(space + 1, 3);
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
                if (ec == std::errc() && end == digits.data() + digits.size()) head.status = status;
            }
            return line.size();
        }
        if (line == "\r\n" || line == "\n") return end_of_head(line.size());
        if (line.front() == ' ' || line.front() == '\t') {
            // An obsolete folded line continues the previous value.
            head.headers.extend_last(trim_blanks(line));
            return line.size();
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return line.size();
        head.headers.add(std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1))));
        return line.size();
    }

    // Runs at the blank line after each head. The order matters: a redirect to be followed never
    // reaches on_head, so the caller sees only the final answer's head. A body declined by on_head
    // counts as a success even when its announced length is above the limit.
    std::size_t end_of_head(std::size_t size) {
        if (head.status >= 100 && head.status < 200) return size;  // wait for the final answer
        head.content_length = announced_length(head.headers);
        // Exactly one Location is required; with none or several, the redirect is handed to the
        // caller as an ordinary answer. stream relies on this when it dereferences
        // once("Location").
        if (follow_redirects && is_redirect_status(head.status) && head.headers.count("Location") == 1) {
            stop = Stop::follow;
            return 0;
        }
        head_complete = true;
        if (handlers->on_head && !handlers->on_head(head)) {
            stop = Stop::body_declined;
            return 0;
        }
        if (head.content_length && *head.content_length > max_body_bytes) {
            stop = Stop::declared_too_large;
            return 0;
        }
        return size;
    }

    std::size_t on_body(const char* data, std::size_t size) {
        last_bytes = Clock::now();
        if (!head_complete) return 0;  // a body without a head: refused as a broken answer
        // `received` never exceeds max_body_bytes, so the subtraction cannot wrap, whereas adding
        // the two sizes could. With a limit of 10 and 8 received, a chunk of 2 passes and a chunk
        // of 3 is refused whole, before the handler sees any of it.
        if (max_body_bytes - received < size) {
            stop = Stop::too_large;
            return 0;
        }
        received += size;
        if (handlers->on_chunk && !handlers->on_chunk(std::span<const char>(data, size))) {
            stop = Stop::aborted;
            return 0;
        }
        return size;
    }

    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Hop*>(self)->on_header_line(std::string_view(data, size * count));
    }
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Hop*>(self)->on_body(data, size * count);
    }
};

// Timeouts are sorted out in stream before this is called. A body that arrived without a head ends
// as a libcurl write error and takes the default, transport.
HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpErrorKind::connect_failed;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return HttpErrorKind::tls_failed;
        case CURLE_URL_MALFORMAT:
            return HttpErrorKind::invalid_request;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpErrorKind::insecure_url;
        default:
            return HttpErrorKind::transport;
    }
}

// What the next hop will send. A redirect edits it in place, so whatever is dropped from it stays
// dropped for all later hops.
struct HopRequest {
    std::string method;
    Url url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

}  // namespace

std::string_view http_error_kind_name(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::invalid_request: return "invalid_request";
        case HttpErrorKind::insecure_url: return "insecure_url";
        case HttpErrorKind::insecure_redirect: return "insecure_redirect";
        case HttpErrorKind::too_many_redirects: return "too_many_redirects";
        case HttpErrorKind::connect_failed: return "connect_failed";
        case HttpErrorKind::tls_failed: return "tls_failed";
        case HttpErrorKind::connect_timeout: return "connect_timeout";
        case HttpErrorKind::idle_timeout: return "idle_timeout";
        case HttpErrorKind::total_timeout: return "total_timeout";
        case HttpErrorKind::body_declared_too_large: return "body_declared_too_large";
        case HttpErrorKind::body_too_large: return "body_too_large";
        case HttpErrorKind::aborted: return "aborted";
        case HttpErrorKind::transport: return "transport";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind is not named here.
    return "unknown";
}

std::size_t HttpHeaders::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [&](const auto& entry) { return equal_ignoring_case(entry.first, name); }));
}

// Gives a value only when the name occurs exactly once; an absent header and a repeated one look
// the same to the caller.
std::optional<std::string> HttpHeaders::once(std::string_view name) const {
    const std::pair<std::string, std::string>* found = nullptr;
    for (const auto& entry : entries_) {
        if (!equal_ignoring_case(entry.first, name)) continue;
        if (found) return std::nullopt;
        found = &entry;
    }
    if (!found) return std::nullopt;
    return found->second;
}

std::vector<std::string> HttpHeaders::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& entry : entries_)
        if (equal_ignoring_case(entry.first, name)) values.push_back(entry.second);
    return values;
}

namespace {

// "localhost", also written as a fully qualified name ("localhost.").
bool is_localhost_name(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    return equal_ignoring_case(host, "localhost");
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (is_localhost_name(host) || host == "[::1]") return true;
    // The unspecified addresses: a connection to them reaches this computer.
    if (host == "0.0.0.0" || host == "[::]") return true;
    // 127.0.0.0/8, as the parser writes IPv4 hosts (four decimal parts), or
    // mapped into IPv6 ("[::ffff:7fXX:XXXX]").
    if (host.starts_with("[::ffff:")) {
        // Takes the group between "[::ffff:" and the next colon. "[::ffff:7f00:1]" gives "7f00",
        // which is 127.0 in hexadecimal. A group of fewer than four digits has a high byte below
        // 0x10 and cannot be 127.
        const std::string_view high = host.substr(8, host.find(':', 8) - 8);
        return high.size() == 4 && high.starts_with("7f");
    }
    if (!host.starts_with("127.")) return false;
    int parts = 1;
    for (char c : host) {
        if (c == '.') ++parts;
        else if (c < '0' || c > '9') return false;
    }
    // The prefix alone is not enough: "127.example.com" fails on its letters and "127.1" has only
    // two parts.
    return parts == 4;
}

// Leaves the options alone for any other host. Names are pinned so that no resolver can send them
// elsewhere, while literal addresses need no lookup. The pin keeps the host's spelling from the
// URL because stream compares it with that host.
void pin_loopback_direct(HttpsClientOptions& options, const Url& url) {
    if (!url.host || !is_loopback_host(*url.host)) return;
    options.proxy = ProxyMode::none;
    if (is_localhost_name(*url.host))
        options.pinned_host = std::pair<std::string, std::string>{*url.host, "127.0.0.1"};
}

// Reads "host:port:loopback-port" from the right, so a bracketed IPv6 host may contain colons:
// "[::1]:443:18443" gives host "[::1]", port 443 and loopback port 18443. An empty host or a port
// outside 1 to 65535 gives none.
std::optional<ConnectRoute> parse_connect_route(std::string_view text) {
    const auto last = text.rfind(':');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const auto middle = text.rfind(':', last - 1);
    if (middle == std::string_view::npos || middle == 0) return std::nullopt;
    auto port = [](std::string_view digits) -> std::optional<std::uint16_t> {
        auto value = parse_length(digits);
        if (!value || *value == 0 || *value > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(*value);
    };
    auto from = port(text.substr(middle + 1, last - middle - 1));
    auto to = port(text.substr(last + 1));
    if (!from || !to) return std::nullopt;
    return ConnectRoute{std::string(text.substr(0, middle)), *from, *to};
}

std::expected<HttpsClient, HttpError> HttpsClient::build(HttpsClientOptions options) {
    // Must succeed before any client exists, because curl() dereferences the loaded library
    // without checking it.
    if (auto loaded = curl_library(); !loaded) return std::unexpected(error(HttpErrorKind::transport, loaded.error()));
    // Zero is refused because libcurl reads a zero timeout as its default or as no limit at all.
    // Zero redirects is allowed and means that the first one to be followed fails.
    if (options.connect_timeout <= milliseconds(0) || (options.idle_timeout && *options.idle_timeout <= milliseconds(0)) ||
        (options.total_timeout && *options.total_timeout <= milliseconds(0)) || options.max_redirects < 0)
        return std::unexpected(error(HttpErrorKind::invalid_request, "a limit of the client is not positive"));
    return HttpsClient(std::move(options));
}

std::expected<HttpResponse, HttpError> HttpsClient::send(const HttpRequest& request, std::uint64_t max_body_bytes,
                                                         const std::function<bool(int status)>& read_body_for) const {
    HttpResponse response;
    BodyHandlers handlers;
    // The lambdas capture locals by reference, which holds because stream runs the whole exchange
    // before it returns. Without read_body_for only 2xx bodies are read; for other answers the
    // head is returned, body_read is false and the body stays empty.
    handlers.on_head = [&](const ResponseHead& head) {
        response.body_read = read_body_for ? read_body_for(head.status) : (head.status >= 200 && head.status < 300);
        return response.body_read;
    };
    // The buffer grows only with what arrives, never by the announced length.
    handlers.on_chunk = [&](std::span<const char> chunk) {
        response.body.append(chunk.data(), chunk.size());
        return true;
    };
    auto head = stream(request, max_body_bytes, std::move(handlers));
    if (!head) return std::unexpected(head.error());
    response.head = std::move(*head);
    return response;
}

std::expected<ResponseHead, HttpError> HttpsClient::stream(const HttpRequest& request, std::uint64_t max_body_bytes,
                                                           BodyHandlers handlers) const {
    for (const auto& header : request.headers)
        if (!valid_header(header))
            return std::unexpected(error(HttpErrorKind::invalid_request, "a request header is not valid"));
    if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), is_token_char))
        return std::unexpected(error(HttpErrorKind::invalid_request, "the method is not valid"));

    auto first = Url::parse(request.url);
    if (!first) return std::unexpected(error(HttpErrorKind::invalid_request, "the address does not parse"));

    const TestTransport& transport = options_.test_transport;
    const auto started = Clock::now();
    // The request's own limit replaces the client's. The deadline is taken once, before the first
    // hop: with 10 s in total and 3 s spent on a redirect, the next hop gets 7 s.
    const auto total = request.total_timeout ? request.total_timeout : options_.total_timeout;
    const std::optional<Clock::time_point> deadline =
        total ? std::optional<Clock::time_point>(started + *total) : std::nullopt;

    HopRequest hop_request{request.method, std::move(*first), request.headers, request.body};
    // Each turn is one hop with new handles and a new Hop, so no header, byte count or stop reason
    // carries over. Redirects are followed here and not by libcurl, so that the https, credential
    // and count rules apply to each one.
    for (int redirects = 0;; ++redirects) {
        const Url& url = hop_request.url;
        if (url.scheme != "https" && (options_.https_only || url.scheme != "http"))
            return std::unexpected(error(options_.https_only || url.is_special() ? HttpErrorKind::insecure_url
                                                                                 : HttpErrorKind::invalid_request,
                                         "the address does not use " +
                                             std::string(options_.https_only ? "https" : "http or https")));
        if (!url.host || url.host->empty())
            return std::unexpected(error(HttpErrorKind::invalid_request, "the address names no host"));

        Easy easy(curl().easy_init());
        Multi multi(curl().multi_init());
        if (!easy || !multi) return std::unexpected(error(HttpErrorKind::transport, "the HTTP library is not usable"));
        CURL* h = easy.get();

        Hop hop;
        hop.max_body_bytes = max_body_bytes;
        hop.handlers = &handlers;
        // Under any other policy a redirect status is an ordinary answer, and its head goes to
        // on_head.
        hop.follow_redirects = options_.redirects == RedirectPolicy::https_only;
        hop.head.url = url.href();
        hop.last_bytes = Clock::now();

        // libcurl keeps pointers to these lists and does not copy them, so they must outlive the
        // transfer. They are declared before `detach`, which therefore removes the handle before
        // they are freed.
        Slist headers, resolve, connect_to;
        bool has_accept = false, has_content_type = false;
        for (const auto& [name, value] : hop_request.headers) {
            has_accept = has_accept || equal_ignoring_case(name, "Accept");
            has_content_type = has_content_type || equal_ignoring_case(name, "Content-Type");
            // "Name;" is libcurl's spelling of a header with an empty value.
            if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
                return std::unexpected(error(HttpErrorKind::transport, "out of memory"));
        }
        // Only the caller's headers go out: drop libcurl's own defaults.
        if ((!has_accept && !append(headers, "Accept:")) || (!has_content_type && !append(headers, "Content-Type:")) ||
            !append(headers, "Expect:"))
            return std::unexpected(error(HttpErrorKind::transport, "out of memory"));

        const std::string port = std::to_string(url.port_or_default());
        if (options_.pinned_host && equal_ignoring_case(*url.host, options_.pinned_host->first) &&
            !append(resolve, options_.pinned_host->first + ":" + port + ":" + options_.pinned_host->second))
            return std::unexpected(error(HttpErrorKind::transport, "out of memory"));
        bool routed = false;
        for (const auto& route : transport.routes) {
            if (!append(connect_to, route.host + ":" + std::to_string(route.port) + ":127.0.0.1:" +
                                        std::to_string(route.loopback_port)))
                return std::unexpected(error(HttpErrorKind::transport, "out of memory"));
            routed = routed || (equal_ignoring_case(route.host, *url.host) && route.port == url.port_or_default());
        }

        const std::string href = url.href();
        curl().easy_setopt(h, CURLOPT_URL, href.c_str());
        curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
        curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its timeouts, which would disturb a program with
        // several threads.
        curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // This sets the lowest version accepted, so newer TLS versions can still be negotiated.
        curl().easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        // Without this, a proxy's answer to CONNECT would reach on_header_line as a complete head,
        // and the server's real head would then be ignored as trailers.
        curl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        if (deadline) {
            // Rounded down, so less than a millisecond counts as nothing left. That also keeps 0
            // from reaching libcurl, where it would mean no limit.
            const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return std::unexpected(error(HttpErrorKind::total_timeout, "no time left for the exchange"));
            curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        }
        // An empty string turns proxies off even when the environment names one. A routed host
        // needs this because a proxy would otherwise take over the connection meant for the
        // loopback port.
        if (options_.proxy == ProxyMode::none || routed) curl().easy_setopt(h, CURLOPT_PROXY, "");
        if (resolve) curl().easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        if (connect_to) curl().easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
        if (transport.ca_file) {
            curl().easy_setopt(h, CURLOPT_CAINFO, transport.ca_file->c_str());
            // Clears the default certificate directory, so that trust comes from the given file
            // and not from that directory as well.
            curl().easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        if (hop_request.method == "GET" && !hop_request.body) {
            curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (hop_request.method == "HEAD") {
            curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            // Covers every other method, including a GET with a body: libcurl sends it as a POST
            // and CUSTOMREQUEST changes only the method's name. A missing body is sent as an empty
            // one.
            const std::string& body = hop_request.body ? *hop_request.body : std::string();
            curl().easy_setopt(h, CURLOPT_POST, 1L);
            // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise
            // it would stop at the first NUL. The copy is needed because `body` ends with this
            // block.
            curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl().easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
            if (hop_request.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop_request.method.c_str());
        }
        curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::header_callback);
        curl().easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::write_callback);
        curl().easy_setopt(h, CURLOPT_WRITEDATA, &hop);

        if (curl().multi_add_handle(multi.get(), h) != CURLM_OK)
            return std::unexpected(error(HttpErrorKind::transport, "the HTTP library is not usable"));
        // Removed before the handles go, whatever way this hop ends.
        struct Detach {
            CURLM* multi;
            CURL* easy;
            ~Detach() { curl().multi_remove_handle(multi, easy); }
        } detach{multi.get(), h};

        // The idle limit counts from the moment the connection stands: the
        // connect limit covers the time before.
        bool connected = false;
        std::optional<CURLcode> result;
        while (!result) {
            int running = 0;
            if (curl().multi_perform(multi.get(), &running) != CURLM_OK)
                return std::unexpected(error(HttpErrorKind::transport, "the HTTP library failed"));
            int queued = 0;
            // Empties the message queue. Only one handle is attached, so a DONE message is always
            // this hop's result.
            while (CURLMsg* message = curl().multi_info_read(multi.get(), &queued))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            if (result) break;

            const auto now = Clock::now();
            if (!connected) {
                // Stays 0 until the connection is ready: for https that includes the TLS
                // handshake, for http only the TCP connection. A slow handshake therefore never
                // counts as idleness.
                curl_off_t connect_time = 0;
                curl().easy_getinfo(h, url.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                                  &connect_time);
                if (connect_time > 0) {
                    connected = true;
                    hop.last_bytes = std::max(hop.last_bytes, now);
                }
            }
            // Tested before the idle limit, so the deadline wins when both have passed. Running
            // out before the connection stands is reported as a connect timeout.
            if (deadline && now >= *deadline)
                return std::unexpected(error(connected ? HttpErrorKind::total_timeout : HttpErrorKind::connect_timeout,
                                             "the exchange took too long"));
            if (connected && options_.idle_timeout && now - hop.last_bytes >= *options_.idle_timeout)
                return std::unexpected(error(HttpErrorKind::idle_timeout, "no bytes arrived within the idle limit"));

            // Sleeps until the nearest limit, or less if the socket becomes active. With 5000 ms
            // allowed idle, 4700 ms already idle and 200 ms to the deadline, the wait is min(1000,
            // 300, 200) = 200 ms. Rounding up and the 1 ms floor keep the loop from spinning just
            // before a limit.
            auto wait = milliseconds(1000);
            if (connected && options_.idle_timeout)
                wait = std::min(wait, std::chrono::ceil<milliseconds>(*options_.idle_timeout - (now - hop.last_bytes)));
            if (deadline) wait = std::min(wait, std::chrono::ceil<milliseconds>(*deadline - now));
            if (!connected) wait = std::min(wait, milliseconds(20));  // notice the connection soon
            wait = std::max(wait, milliseconds(1));
            if (curl().multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK)
                return std::unexpected(error(HttpErrorKind::transport, "the HTTP library failed"));
        }

        // Looked at before `*result`, because a callback that stops the transfer makes libcurl
        // report a write error, which would hide the real reason.
        switch (hop.stop) {
            case Hop::Stop::body_declined:
                return std::move(hop.head);
            case Hop::Stop::declared_too_large:
                return std::unexpected(error(HttpErrorKind::body_declared_too_large, "the announced body is too large"));
            case Hop::Stop::too_large:
                return std::unexpected(error(HttpErrorKind::body_too_large, "the body is too large"));
            case Hop::Stop::aborted:
                return std::unexpected(error(HttpErrorKind::aborted, "the body handler stopped the exchange"));
            case Hop::Stop::follow: {
                // `redirects` counts those already followed. With a maximum of 5, the fifth is
                // followed at count 4 and the sixth fails at count 5.
                if (redirects >= options_.max_redirects)
                    return std::unexpected(error(HttpErrorKind::too_many_redirects, "too many redirects"));
                auto target = Url::parse(*hop.head.headers.once("Location"), url);
                if (!target) return std::unexpected(error(HttpErrorKind::transport, "the redirect address does not parse"));
                // Applies even when the client allows http, so every hop after the first uses
                // https.
                if (target->scheme != "https")
                    return std::unexpected(error(HttpErrorKind::insecure_redirect, "a redirect to an address that is not https"));
                // Credentials stay with the origin they were given for.
                if (target->origin() != url.origin())
                    std::erase_if(hop_request.headers, [](const auto& header) {
                        return equal_ignoring_case(header.first, "Authorization") ||
                               equal_ignoring_case(header.first, "Cookie");
                    });
                const int status = hop.head.status;
                // A POST answered with 302 continues as a GET without a body, while a PUT answered
                // with 302, or any method with 307 or 308, is repeated unchanged. Content-Type
                // goes because there is no body left to describe.
                if (status == 303 || ((status == 301 || status == 302) && hop_request.method == "POST")) {
                    hop_request.method = "GET";
                    hop_request.body.reset();
                    std::erase_if(hop_request.headers,
                                  [](const auto& header) { return equal_ignoring_case(header.first, "Content-Type"); });
                }
                // `url` refers to this same object, so the origin comparison and every other use
                // of the old address must come before this line.
                hop_request.url = std::move(*target);
                continue;
            }
            case Hop::Stop::none:
                break;
        }

        if (*result == CURLE_OK) {
            // libcurl can finish without error after headers that never completed a final head;
            // that is reported as a failure and not as an empty answer.
            if (!hop.head_complete) return std::unexpected(error(HttpErrorKind::transport, "the answer had no head"));
            return std::move(hop.head);
        }
        // libcurl uses one code for both its connect limit and its total limit. The connection
        // time tells them apart by the same rule as in the loop: 0 means that the connection never
        // stood.
        if (*result == CURLE_OPERATION_TIMEDOUT) {
            curl_off_t connect_time = 0;
            curl().easy_getinfo(h, url.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                              &connect_time);
            return std::unexpected(error(connect_time > 0 ? HttpErrorKind::total_timeout : HttpErrorKind::connect_timeout,
                                         curl().easy_strerror(*result)));
        }
        return std::unexpected(error(kind_of(*result), curl().easy_strerror(*result)));
    }
}

}  // namespace qm::net
