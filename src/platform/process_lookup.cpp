#include "platform/process_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace qm::platform {

namespace {

std::expected<FileIdentity, OsError> identity_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(OsError::last());
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The interpreter a "#!" line names, as the kernel reads it: the first word
// after "#!" on the first line, within its first 256 bytes. Nothing for a
// file that is no script.
std::expected<std::optional<std::string>, OsError> interpreter_of(const std::filesystem::path& file) {
    auto opened = open_regular_file(file, O_RDONLY, Links::follow);
    if (!opened) {
        const RegularFileError& error = opened.error();
        // A program may be run without being readable; a script cannot.
        if (error.code == EACCES) return std::nullopt;
        // The system runs only a regular file.
        if (error.kind == RegularFileError::Kind::not_regular) return std::unexpected(OsError{EACCES});
        return std::unexpected(OsError{error.code});
    }
    const UniqueFd& fd = opened->fd;
    char head[256];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(OsError::last());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view text(head, got);
    if (!text.starts_with("#!")) return std::nullopt;
    std::size_t start = 2;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\0')
        ++end;
    return std::string(text.substr(start, end - start));
}

// How many scripts deep the kernel follows interpreters.
constexpr int interpreter_depth = 4;

}  // namespace

std::expected<Executable, OsError> executable_run_for(const std::filesystem::path& program) {
    std::filesystem::path file = program;
    for (int depth = 0; depth <= interpreter_depth; ++depth) {
        // The kernel would look a relative interpreter up from the child's folder.
        if (!file.is_absolute()) return std::unexpected(OsError{ENOEXEC});
        const auto identity = identity_of(file);
        if (!identity) return std::unexpected(identity.error());
        auto interpreter = interpreter_of(file);
        if (!interpreter) return std::unexpected(interpreter.error());
        if (!*interpreter) {
            std::error_code ec;
            auto resolved = std::filesystem::canonical(file, ec);
            if (ec) return std::unexpected(OsError{ec.value()});
            return Executable{std::move(resolved), *identity};
        }
        file = std::move(**interpreter);
    }
    return std::unexpected(OsError{ELOOP});
}

std::optional<FileIdentity> running_executable(pid_t pid) {
    auto identity = identity_of(std::filesystem::path("/proc") / std::to_string(pid) / "exe");
    if (!identity) return std::nullopt;
    return *identity;
}

namespace {

// A stat line is a few hundred bytes.
constexpr std::size_t stat_cap = 4096;

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
    const auto text = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat", stat_cap);
    if (!text) return std::nullopt;
    // The command name may hold anything, ')' and spaces included: the
    // fields are counted from its last ')'.
    const auto name_end = text->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(name_end + 1);
    std::vector<std::string_view> fields;
    while (fields.size() < 20) {
        const auto begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    ProcessStat stat;
    if (fields.size() < 20 || fields[0].size() != 1 || !parse_whole_number(fields[1], stat.parent) ||
        !parse_whole_number(fields[2], stat.group) || !parse_whole_number(fields[3], stat.session) ||
        !parse_whole_number(fields[19], stat.start))
        return std::nullopt;
    stat.state = fields[0][0];
    return stat;
}

UniqueFd open_process_file(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

UniqueFd open_process_fd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

}  // namespace qm::platform
