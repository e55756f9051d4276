// set-installer-type <executable-in> <executable-out> <nsis|msi|deb|rpm|appimage|none>
//
// Copies an executable and rewrites its installer-type marker to name the
// package type, as the packaging step does. "none" restores the placeholder of
// an unpackaged executable. The input must hold exactly one marker.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/installer_type.h"

namespace {

constexpr std::size_t max_executable_size = std::size_t{1} << 31;

int fail(const std::string& message) {
    std::fprintf(stderr, "set-installer-type: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qm::platform;
    if (argc != 4) {
        std::fprintf(stderr, "usage: set-installer-type <executable-in> <executable-out> "
                             "<nsis|msi|deb|rpm|appimage|none>\n");
        return 2;
    }
    const std::string input = argv[1], output = argv[2];
    const auto type = installer_type_from_name(argv[3]);
    if (!type) {
        std::fprintf(stderr, "set-installer-type: unknown installer type \"%s\"\n", argv[3]);
        return 2;
    }

    auto content = read_file(input, max_executable_size);
    if (!content) return fail(input + ": " + content.error());

    constexpr std::string_view magic = QM_INSTALLER_TYPE_MAGIC;
    const auto at = content->find(magic);
    if (at == std::string::npos) return fail(input + ": no installer-type marker");
    if (content->find(magic, at + 1) != std::string::npos) return fail(input + ": more than one installer-type marker");
    const std::size_t field_at = at + magic.size();
    if (content->size() < field_at + installer_type_field_size) return fail(input + ": the marker is cut short");
    content->replace(field_at, installer_type_field_size, installer_type_field(*type));

    struct stat info {};
    const mode_t mode = ::stat(input.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0755;
    if (auto written = write_file_atomically(output, *content, mode); !written)
        return fail(output + ": " + written.error());
    return 0;
}
