/*
 * Puts a loopback port behind an HTTPS address by driving the command-line client, and turns the
 * way that run ends into an address or a ServeError. Publishing reads the client's status for the
 * device name, then its serve status to choose a port, and only then starts the client that
 * changes anything. That client's output goes from pump through PublishOutput into one
 * LineSplitter per stream and comes back as lines, which are searched for an approval address and
 * collected for classify_failure. A stop request is looked for after each status run, because a
 * stopped run gives the same empty result as a failed one.
 */
#include "reach/serve_publish.h"

#include <charconv>

#include "platform/clock.h"
#include "platform/text.h"
#include "reach/cli_process.h"
#include "reach/tailscale_status.h"
#include "records/json_reader.h"

namespace qm::reach {

namespace {

constexpr std::uint16_t kFirstHttpsPort = 443;
constexpr std::uint16_t kSecondHttpsPort = 8443;

std::unexpected<ServeError> fail(ServeError::Kind kind) { return std::unexpected(ServeError{.kind = kind, .url = std::nullopt}); }

std::string trim_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

// A port is usable when the site this name has there forwards only to `target`, or when nothing is
// listed on it. With a target on port 8080, a handler whose Proxy is the same address plus "/"
// still matches, while one more handler that forwards to port 3000, or has no Proxy, makes the
// port taken.
bool port_usable(const records::Value& serve_status, std::string_view dns_name, std::string_view target,
                 std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    const auto* web = serve_status.find("Web");
    const std::string web_key = std::string(dns_name) + ":" + port_text;
    if (const auto* site = web ? web->find(web_key) : nullptr) {
        const auto* handlers = site->find("Handlers");
        if (!handlers || !handlers->is_object()) return false;
        for (const auto& handler : handlers->as_object()) {
            const auto* proxy = handler.value.find("Proxy");
            if (!proxy || !proxy->is_string() || trim_trailing_slashes(proxy->as_string()) != target) return false;
        }
        return true;
    }
    // Reached only when no web site is listed for this name and port, so a site that passed above
    // is not ruled out by a TCP entry for the same port.
    const auto* tcp = serve_status.find("TCP");
    return !(tcp && tcp->find(port_text));
}

// Splits one output stream into lines as they arrive: without the line feed
// and a carriage return before it. A line that is not UTF-8 ends the lines of
// its stream (the stream is still read, so the client never blocks on it).
class LineSplitter {
public:
    // A line may arrive in several pieces: "ab\r" and then "\ncd" deliver "ab" and leave "cd" in
    // partial_ for the next piece or for finish().
    template <class OnLine>
    void feed(std::string_view piece, const OnLine& on_line) {
        while (!piece.empty()) {
            const auto feed_at = piece.find('\n');
            const auto part = piece.substr(0, feed_at);
            // Bytes past the cap are dropped while the search for the line feed goes on, so memory
            // stays bounded and the next line still begins at its true start.
            if (partial_.size() < max_publish_line) partial_.append(part.substr(0, max_publish_line - partial_.size()));
            if (feed_at == std::string_view::npos) return;
            deliver(on_line);
            piece.remove_prefix(feed_at + 1);
        }
    }

    // The last line, which had no line feed.
    template <class OnLine>
    void finish(const OnLine& on_line) {
        // Output that ended in a line feed leaves nothing here, so no extra empty line is
        // delivered.
        if (!partial_.empty()) deliver(on_line);
    }

private:
    template <class OnLine>
    void deliver(const OnLine& on_line) {
        std::string line = std::move(partial_);
        // A moved-from string has unspecified content; the clear is what makes the next line start
        // empty.
        partial_.clear();
        if (ended_) return;
        if (line.ends_with('\r')) line.pop_back();
        if (!platform::is_valid_utf8(line)) {
            ended_ = true;
            return;
        }
        on_line(line);
    }

    std::string partial_;
    bool ended_ = false;
};

// What a publishing run has read so far.
class PublishOutput {
public:
    // Keeps a reference to `approve`, not a copy, so the function must outlive this object.
    explicit PublishOutput(const std::function<void(const std::string&)>& approve) : approve_(approve) {}

    void take(platform::OutputStream stream, std::string_view piece) {
        splitter(stream).feed(piece, [this](const std::string& line) { line_arrived(line); });
    }

    // At the end of both streams.
    void finish() {
        for (auto* splitter : {&out_, &err_}) splitter->finish([this](const std::string& line) { line_arrived(line); });
    }

    const std::optional<std::string>& approval() const { return approval_; }
    const std::string& collected() const { return collected_; }

private:
    // Each stream has its own splitter, so half a line from one is never joined to text from the
    // other.
    LineSplitter& splitter(platform::OutputStream stream) {
        return stream == platform::OutputStream::out ? out_ : err_;
    }

    // Both streams lead here. The first address on either one sets approval_, which also moves the
    // publishing loop to its longer time limit.
    void line_arrived(const std::string& line) {
        if (!approval_) {
            if (auto url = find_approval_url(line)) {
                approval_ = *url;
                if (approve_) approve_(*url);
            }
        }
        // The size is checked before the line is added: at 4095 bytes, one more line of up to
        // 65536 bytes and its line feed still go in, which makes 69632 at most.
        if (collected_.size() < max_publish_output) {
            collected_ += line;
            collected_ += '\n';
        }
    }

    const std::function<void(const std::string&)>& approve_;
    LineSplitter out_, err_;
    std::optional<std::string> approval_;
    std::string collected_;
};

// A client that ended without success: HTTPS trouble or an unfinished
// approval is https, anything else serve.
ServeError classify_failure(const PublishOutput& output) {
    // The words are looked for anywhere in the collected text, so "HTTPS" and "not enabled" may
    // stand on different lines or come from different streams.
    const std::string lower = platform::ascii_lowercase(output.collected());
    const bool https_trouble = lower.find("https") != std::string::npos &&
                               (lower.find("not enabled") != std::string::npos ||
                                lower.find("certificate") != std::string::npos);
    if (https_trouble) {
        auto url = output.approval() ? output.approval() : find_approval_url(output.collected());
        return ServeError{.kind = ServeError::Kind::https, .url = std::move(url)};
    }
    if (output.approval()) return ServeError{.kind = ServeError::Kind::https, .url = output.approval()};
    return ServeError{.kind = ServeError::Kind::serve, .url = std::nullopt};
}

}  // namespace

std::string public_serve_url(std::string_view dns_name, std::uint16_t port) {
    std::string url = "https://" + std::string(dns_name);
    if (port != kFirstHttpsPort) url += ":" + std::to_string(port);
    return url;
}

std::optional<std::string> find_approval_url(std::string_view text) {
    for (std::string_view word : platform::split_white_space(text)) {
        // The site's address ends in "/", so the trimming below can neither cut into it nor empty
        // the word. A word that ends in ")." loses both characters.
        if (!word.starts_with(tailscale_login_site)) continue;
        while (!word.empty() && (word.back() == ',' || word.back() == '.' || word.back() == ')')) word.remove_suffix(1);
        return std::string(word);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> choose_https_port(const std::optional<records::Value>& serve_status,
                                               std::string_view dns_name, std::string_view target) {
    // An unreadable status does not prevent publishing: 443 is tried, and if the client refuses
    // it, that shows as the client's own failure.
    if (!serve_status) return kFirstHttpsPort;
    for (const std::uint16_t port : {kFirstHttpsPort, kSecondHttpsPort}) {
        if (port_usable(*serve_status, dns_name, target, port)) return port;
    }
    return std::nullopt;
}

std::expected<std::string, ServeError> enable_tailscale_serve(const TailscaleAccess& access, std::uint16_t port,
                                                              const std::function<void(const std::string&)>& approve,
                                                              const StopCheck& stop) {
    const auto stop_asked = [&] { return stop && stop(); };
    const ServeError not_connected{
        .kind = ServeError::Kind::not_connected, .url = std::nullopt, .app = tailscale_app_exists(access)};

    const auto program = find_tailscale_cli(access);
    if (!program) return std::unexpected(not_connected);
    // The stop check already counts while the status is read: nothing is
    // published after the user asked to stop.
    const auto status = tailscale_status_json(access, stop);
    if (stop_asked()) return fail(ServeError::Kind::stopped);
    const auto dns_name = status ? tailscale_device_name(*status) : std::nullopt;
    if (!dns_name) return std::unexpected(not_connected);

    const std::string target = "http://127.0.0.1:" + std::to_string(port);
    std::optional<records::Value> serve_status;
    const auto status_run = run_tailscale_cli(access, {"serve", "status", "--json"}, access.timings.serve_status_limit, stop);
    // Without this check a stopped run would leave serve_status empty, which chooses 443 and goes
    // on to publish.
    if (stop_asked()) return fail(ServeError::Kind::stopped);
    // The exit code is not looked at; output that reads as a document is used even when the run
    // was no success.
    if (status_run) {
        if (auto document = records::read_generic(status_run->output)) serve_status = std::move(*document);
    }
    const auto https_port = choose_https_port(serve_status, *dns_name, target);
    if (!https_port) return fail(ServeError::Kind::serve);

    auto process = CliProcess::start(*program, {"serve", "--bg", "--https=" + std::to_string(*https_port), target});
    if (!process) return fail(ServeError::Kind::serve);

    PublishOutput output(approve);
    const auto take = [&](platform::OutputStream stream, std::string_view piece) { output.take(stream, piece); };
    auto& clock = access.runs_clock();
    const auto started = clock.monotonic_now();
    for (;;) {
        // Waits at most one poll interval, less when output or the end comes.
        process->pump(access.timings.publish_poll, take);
        const auto ended = process->ended();
        if (!ended) return fail(ServeError::Kind::serve);  // dropping the process ends its group
        // The end is looked at before the stop check and the time limit, so a client that has
        // already succeeded still gives its address.
        if (*ended) {
            // Judged only on everything it wrote, read to the end.
            const auto exit = process->finish(clock, access.timings.drain_limit, take);
            output.finish();
            if (!exit) return fail(ServeError::Kind::serve);
            if (exit->success()) return public_serve_url(*dns_name, *https_port);
            return std::unexpected(classify_failure(output));
        }
        // Asked on every pass, so a client that keeps talking can still be
        // stopped and still runs out of time (dropping the process ends it).
        const auto limit = output.approval() ? access.timings.approval_limit : access.timings.publish_limit;
        if (stop_asked()) return fail(ServeError::Kind::stopped);
        // Both limits count from the same start: with the defaults, an address seen after 20
        // seconds leaves 580 more, not a fresh 600. Running out of time is reported as https even
        // when no address was seen.
        if (clock.monotonic_now() - started > limit)
            return std::unexpected(ServeError{.kind = ServeError::Kind::https, .url = output.approval()});
    }
}

std::optional<std::uint16_t> port_after_last_colon(std::string_view text) {
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    // from_chars stops at the first character that is no digit and reports a value too big for 16
    // bits, so "80a" fails on `end` and "65536" on `error`.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// public_serve_url leaves 443 out, and then the last colon is the one after "https": the rest
// begins with "//", is no number, and gives 443. An address that ends in ":8443" gives 8443.
std::uint16_t https_port_of(std::string_view public_url) {
    return port_after_last_colon(public_url).value_or(kFirstHttpsPort);
}

// Blocks the caller while the client runs, with no stop check to cut it short; off_limit, 30
// seconds by default, bounds the run.
void disable_tailscale_serve(const TailscaleAccess& access, std::uint16_t https_port) {
    (void)run_tailscale_cli(access, {"serve", "--https=" + std::to_string(https_port), "off"},
                            access.timings.off_limit);
}

}  // namespace qm::reach
