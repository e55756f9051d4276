#include "backend/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace qm::backend {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";
constexpr std::size_t kTableCap = 256 * 1024 * 1024;

// Addresses as the kernel prints them in /proc/net/tcp and tcp6 (32-bit words
// in host order, which is little-endian here).
constexpr std::string_view kLoopbackV4 = "0100007F";
constexpr std::string_view kAnyV4 = "00000000";
constexpr std::string_view kLoopbackMapped = "0000000000000000FFFF00000100007F";
constexpr std::string_view kAnyV6 = "00000000000000000000000000000000";

struct Listeners {
    std::vector<std::string> exact;     // bound to 127.0.0.1 itself
    std::vector<std::string> wildcard;  // bound to every address
};

// The next blank-separated field of a table line.
std::string_view next_field(std::string_view& line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// Adds the inodes of the sockets listening on port from one table. The table
// also lists every connection (TIME_WAIT ones included), so lines are judged
// by their state before anything else is taken apart.
void scan_table(const fs::path& table, std::uint16_t port, Listeners& found) {
    auto text = platform::read_file(table, kTableCap);
    if (!text) return;
    std::string_view rest = *text;
    rest.remove_prefix(std::min(rest.find('\n'), rest.size()));  // the heading
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the line feed before each line
        const auto end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end);
        std::array<std::string_view, 10> fields;
        for (auto& field : fields) field = next_field(line);
        // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
        if (fields[3] != kListenState || fields[9].empty()) continue;
        const std::string_view local = fields[1];
        const auto colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        unsigned local_port = 0;
        const std::string_view port_text = local.substr(colon + 1);
        const auto [port_end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), local_port, 16);
        if (error != std::errc() || port_end != port_text.data() + port_text.size() || local_port != port) continue;
        const std::string_view address = local.substr(0, colon);
        if (address == kLoopbackV4 || address == kLoopbackMapped)
            found.exact.emplace_back(fields[9]);
        else if (address == kAnyV4 || address == kAnyV6)
            found.wildcard.emplace_back(fields[9]);
    }
}

// The listeners on port as the kernel's socket diagnostics report them; it
// walks only the listening sockets, where the tables above list every
// connection too. None when the interface is not available here.
std::optional<Listeners> query_listeners(std::uint16_t port) {
    platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    Listeners found;
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = family;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = 1u << TCP_LISTEN;
        if (::send(fd.get(), &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) return std::nullopt;

        alignas(nlmsghdr) std::array<char, 32 * 1024> buffer;
        for (bool done = false; !done;) {
            const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            auto length = static_cast<unsigned>(got);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
                const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                if (ntohs(entry->id.idiag_sport) != port) continue;
                const auto* words = entry->id.idiag_src;  // network order
                bool exact = false, any = false;
                if (family == AF_INET) {
                    exact = words[0] == htonl(INADDR_LOOPBACK);
                    any = words[0] == 0;
                } else {
                    const bool mapped_prefix = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff);
                    exact = mapped_prefix && words[3] == htonl(INADDR_LOOPBACK);
                    any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
                }
                const std::string inode = std::to_string(entry->idiag_inode);
                if (exact)
                    found.exact.push_back(inode);
                else if (any)
                    found.wildcard.push_back(inode);
            }
        }
    }
    return found;
}

std::set<std::string> sockets_held_by(const fs::path& proc, pid_t pid) {
    std::set<std::string> held;
    std::error_code ec;
    for (fs::directory_iterator it(proc / std::to_string(pid) / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).string();
        if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
            held.insert(target.substr(8, target.size() - 9));
    }
    return held;
}

constexpr std::size_t kStatCap = 4096;

// The parent of every process, read from /proc/<pid>/stat.
std::multimap<pid_t, pid_t> children_by_parent(const fs::path& proc) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
        // A process may end between the listing and the read; it is skipped.
        auto read = platform::read_file(it->path() / "stat", kStatCap);
        if (!read) continue;
        const std::string& stat = *read;
        // "pid (command) state ppid ...": the command may hold spaces and brackets.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, pid);
    }
    return children;
}

}  // namespace

bool loopback_listener_owned_by(std::uint16_t port, pid_t pid, const fs::path& proc) {
    Listeners found;
    if (auto queried = proc == "/proc" ? query_listeners(port) : std::nullopt) {
        found = std::move(*queried);
    } else {
        scan_table(proc / "net" / "tcp", port, found);
        scan_table(proc / "net" / "tcp6", port, found);
    }
    // A connection goes to a listener bound to the address itself before one bound to every address.
    std::vector<std::string> wanted = found.exact.empty() ? found.wildcard : found.exact;
    if (wanted.empty()) return false;

    std::set<std::string> held = sockets_held_by(proc, pid);
    auto all_held = [&] {
        for (const auto& inode : wanted)
            if (!held.contains(inode)) return false;
        return true;
    };
    if (all_held()) return true;

    const auto children = children_by_parent(proc);
    std::vector<pid_t> queue{pid};
    std::set<pid_t> seen{pid};
    while (!queue.empty()) {
        const pid_t parent = queue.back();
        queue.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
            if (!seen.insert(it->second).second) continue;
            queue.push_back(it->second);
            held.merge(sockets_held_by(proc, it->second));
        }
    }
    return all_held();
}

}  // namespace qm::backend
