// bundle-serve: answers GET requests on 127.0.0.1 from an asset bundle through
// the app-origin answerer, so that a browser sees exactly what an application
// window would get (status, headers, body).
//
//   bundle-serve --bundle embedded|fixture --policy-file FILE [--port N]
//
// Prints "listening <port>" once it accepts connections and exits when its
// standard input closes, so it never outlives the test that started it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "bundle/app_origin.h"
#include "bundle/embedded_bundle.h"

namespace qm::pages_test {
const bundle::AssetBundle& fixture_bundle();
}

namespace {

using qm::framework::AppResponse;

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 405: return "Method Not Allowed";
        default: return "Internal Server Error";
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Case-insensitive header lookup in a raw request head.
std::string header_value(std::string_view head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, end - at - 2);
        const std::size_t colon = line.find(':');
        if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return {};
}

void serve(int fd, const qm::bundle::AssetBundle& bundle, const std::string& policy) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream line(head.substr(0, head.find("\r\n")));
    std::string method, target;
    line >> method >> target;

    AppResponse r;
    if (method != "GET" && method != "HEAD") {
        r.status = 405;
    } else if (!target.starts_with('/')) {
        r.status = 400;
    } else {
        const std::string origin = header_value(head, "Origin");
        r = qm::bundle::answer_app_request(bundle, policy, std::string(qm::framework::kAppOrigin) + target,
                                           origin.empty() ? qm::framework::kAppOrigin : origin);
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (method != "HEAD") out += r.body;
    send_all(fd, out);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = "embedded", policy_file;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--bundle") which = argv[i + 1];
        else if (arg == "--policy-file") policy_file = argv[i + 1];
        else if (arg == "--port") port = std::atoi(argv[i + 1]);
    }
    std::ifstream in(policy_file);
    std::string policy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!policy.empty() && (policy.back() == '\n' || policy.back() == '\r')) policy.pop_back();
    if (policy.empty()) {
        std::cerr << "bundle-serve: no policy text in \"" << policy_file << "\"\n";
        return 2;
    }
    if (which != "embedded" && which != "fixture") {
        std::cerr << "bundle-serve: --bundle is embedded or fixture\n";
        return 2;
    }
    const qm::bundle::AssetBundle& bundle =
        which == "fixture" ? qm::pages_test::fixture_bundle() : qm::bundle::embedded_bundle();

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("bundle-serve");
        return 1;
    }
    std::cout << "listening " << ntohs(addr.sin_port) << std::endl;

    std::thread([] {
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        std::_Exit(0);
    }).detach();

    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd, std::cref(bundle), std::cref(policy)).detach();
    }
}
