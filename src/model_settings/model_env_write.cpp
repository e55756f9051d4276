/*
 * Replaces a file by writing the text to a private temporary file in the target's own folder and
 * renaming that over the target. The steps run strictly in order, and each failure is answered
 * with a fixed sentence that carries no path or system error.
 */
#include "model_settings/model_env_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/clock.h"
#include "platform/files.h"

namespace qm::model_settings {

namespace fs = std::filesystem;

namespace {

// In the target's folder because a rename cannot cross file systems; the process id and the
// nanosecond time keep the names of different writers apart.
fs::path temporary_beside(const fs::path& folder) {
    platform::SystemClock clock;
    std::string name = ".model-";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(clock.unix_ns());
    name += ".tmp";
    return folder / name;
}

}  // namespace

std::expected<void, std::string> write_model_env_atomically(const fs::path& target, std::string_view text) {
    const fs::path folder = target.parent_path();
    if (folder.empty()) return std::unexpected(std::string(invalid_folder_text));
    if (!platform::create_private_dir(folder)) return std::unexpected(std::string(create_folder_failed_text));

    const fs::path temporary = temporary_beside(folder);
    auto fd = platform::create_private_file(temporary);
    if (!fd) return std::unexpected(std::string(save_failed_text));
    // The order matters: flushing before the rename keeps the target's name from pointing at
    // content that a crash could still lose, and the first failing step skips the rest.
    const bool written = platform::write_all(fd->get(), text) && ::fsync(fd->get()) == 0 &&
                         ::rename(temporary.c_str(), target.c_str()) == 0 && fd->close();
    if (!written) {
        fd->reset();
        ::unlink(temporary.c_str());  // gone already when only the close failed
        return std::unexpected(std::string(save_failed_text));
    }
    // Makes the rename itself durable; the new content is in place already.
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the replacement is already visible to readers.
    if (dir) ::fsync(dir.get());
    return {};
}

}  // namespace qm::model_settings
