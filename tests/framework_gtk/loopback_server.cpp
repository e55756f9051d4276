/*
 * Answers HTTP requests from a fixed page table on one background thread, one connection at a
 * time. The constructor has the socket listening and the port known before the thread starts, so a
 * client may connect as soon as it returns. The page table is not changed after that and is read
 * without a lock; the recorded paths are guarded by the mutex, and the stop flag and request count
 * are atomic.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qm::framework::testing {

LoopbackServer::LoopbackServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname reads back below.
    addr.sin_port = 0;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    stop_ = true;
    // Joined before the listener is closed, because the thread still polls that descriptor until
    // it sees the flag.
    thread_.join();
    ::close(listener_);
}

std::vector<std::string> LoopbackServer::paths() const {
    std::lock_guard lock(m_);
    return paths_;
}

void LoopbackServer::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit bounds how long an idle server takes to notice the stop flag.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd c{fd, POLLIN, 0};
            // Other clients wait in the backlog meanwhile, so a silent connection holds them up
            // for 2 s at most.
            if (::poll(&c, 1, 2000) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // "GET /path HTTP/1.1". A connection closed or left idle without one
        // (the engine connects ahead of a load it may drop, or a web process
        // is killed with one open) asked for nothing.
        const auto sp1 = request.find(' ');
        // With no first space, npos + 1 wraps to 0 and this search finds nothing either.
        const auto sp2 = request.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) {
            ::close(fd);
            continue;
        }
        // Counted before the path is recorded, so the count can briefly be one ahead of the list.
        // Unknown paths count too.
        ++requests_;
        std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
        {
            std::lock_guard lock(m_);
            paths_.push_back(path);
        }
        auto it = pages_.find(path);
        const bool found = it != pages_.end();
        const std::string body = found ? it->second.body : "not found";
        const std::string response = std::string("HTTP/1.1 ") + (found ? "200 OK" : "404 Not Found") +
                                     "\r\nContent-Type: " + (found ? it->second.content_type : "text/plain") +
                                     "\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        // One write may take only part of the response, so the loop goes on from the bytes already
        // sent.
        while (sent < response.size()) {
            const ssize_t n = ::write(fd, response.data() + sent, response.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
}

}  // namespace qm::framework::testing
