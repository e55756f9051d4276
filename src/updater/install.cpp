// Update::install: handing a verified installer to the program that runs it.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/subreaper.h"
#include "platform/unique_fd.h"
#include "updater/updater.h"

namespace qm::updater {

namespace {

namespace fs = std::filesystem;

UpdaterError install_failure(std::string detail) {
    return UpdaterError{UpdaterErrorKind::install_failed, std::move(detail)};
}

// A bare file name: the installer must land inside its own folder.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Removes the folder made for one installer, and the installer in it.
class FolderCleanup {
public:
    explicit FolderCleanup(fs::path folder) : folder_(std::move(folder)) {}
    ~FolderCleanup() {
        if (folder_.empty()) return;
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    void keep() { folder_.clear(); }

private:
    fs::path folder_;
};

std::expected<fs::path, UpdaterError> make_private_folder(const fs::path& root) {
    std::string pattern = (root / "quillmar-update-XXXXXX").string();
    // mkdtemp makes a new folder with mode 0700 under a name nobody had.
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(install_failure("cannot make the installer folder: " + platform::last_os_error_text()));
    return fs::path(pattern);
}

std::expected<void, UpdaterError> write_installer(const fs::path& file, std::span<const char> bytes) {
    auto fd = platform::create_private_file(file);
    if (!fd) return std::unexpected(install_failure("cannot create the installer: " + fd.error()));
    if (auto written = platform::write_all(fd->get(), std::string_view(bytes.data(), bytes.size())); !written)
        return std::unexpected(install_failure("cannot write the installer: " + written.error()));
    if (::fsync(fd->get()) != 0)
        return std::unexpected(install_failure("cannot flush the installer: " + platform::last_os_error_text()));
    return {};
}

}  // namespace

std::expected<fs::path, UpdaterError> Update::install(std::span<const char> bytes, std::string_view file_name) const {
    const auto& launcher = settings_->installer_launcher;
    if (!launcher) return std::unexpected(install_failure("no program can run an installer here"));
    if (!is_plain_file_name(file_name)) return std::unexpected(install_failure("the installer name is not a file name"));

    auto folder = make_private_folder(platform::temp_dir());
    if (!folder) return std::unexpected(folder.error());
    FolderCleanup cleanup(*folder);
    const fs::path installer = *folder / std::string(file_name);
    if (auto written = write_installer(installer, bytes); !written) return std::unexpected(written.error());

    if (settings_->before_exit) settings_->before_exit();

    platform::Command command(*launcher);
    // A group of its own: a signal meant for this application (a terminal's
    // Ctrl+C) does not reach the installer that replaces it.
    command.new_session()
        .arg(installer.string())
        .stdin_to(platform::Stdio::null())
        .stdout_to(platform::Stdio::null())
        .stderr_to(platform::Stdio::null());
    // What the installer starts, however it detaches, is not ended as we exit.
    platform::let_run_on(command);
    auto child = platform::spawn(command);
    if (!child) return std::unexpected(install_failure("cannot start the installer: " + child.error()));
    // The installer outlives this process, and needs its file after we are gone.
    child->detach();
    cleanup.keep();
    return installer;
}

}  // namespace qm::updater
