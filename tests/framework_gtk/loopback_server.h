#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the pages under test: every request
// gets the body its path maps to (404 otherwise), with CORS open to any origin.
// A connection that carries no request line is closed and not counted.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::framework::testing {

class LoopbackServer {
public:
    struct Page {
        std::string content_type;
        std::string body;
    };
    explicit LoopbackServer(std::map<std::string, Page> pages);
    ~LoopbackServer();
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }
    // The paths asked for so far (without their queries), in order.
    std::vector<std::string> paths() const;

private:
    void serve();
    std::map<std::string, Page> pages_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex m_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

}  // namespace qm::framework::testing
