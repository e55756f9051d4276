#pragma once
// Backing the local home up into "<data>/backups/quillmar-<seconds>.tar.gz"
// with the system's tar, the backup settings (a second folder that gets a
// copy of each new archive), and restoring the home from one archive through
// the runtime.
//
// An archive holds the owner key, so it is created new with mode 0600 and
// never through an existing name or link; its copy is written to a
// temporary sibling in the copy folder (".partial-quillmar-…", which the next
// backup removes should it be left) and renamed into place. A home that is a
// link is archived as the folder it leads to. Pruning keeps
// the new archive and the newest other one, and removes only files and
// links (as links).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "shell/backup_list.h"
#include "shell/shell_texts.h"

namespace qm::shell {


// local_server_backup: the new archive's path. A home that runs or is
// starting is stopped around the backup ("stopped", then started again),
// whatever the outcome: tar never reads a home in use.
std::expected<std::string, std::string> backup_local_server(const framework::App& app);

// local_server_backups_set: saves nightly and copyTo (absent clears it), then
// emits the status; copyTo must be an absolute path of an existing folder.
std::expected<void, std::string> set_local_backups(const framework::App& app, bool nightly,
                                                   const std::optional<std::string>& copy_to);

// The runtime's restore of the home from an archive: the application, the
// data folder and the archive, an open descriptor of the file that was
// checked (the runtime must read that file, not a name); the runtime's error
// text.
using HomeRestore = std::function<std::expected<void, std::string>(
    const framework::App& app, const std::filesystem::path& data_dir, int archive)>;

// What a restore the checks let through came to: the user declined it at the
// confirmation (answered with restore_cancelled), or the home was restored.
enum class RestoreOutcome { declined, restored };

// local_server_restore's blocking body: checks the archive (a regular file
// with an archive name, inside the backups folder or the copy folder, by
// canonical path), asks the user, opens the archive and checks it again as
// opened (it may have been swapped during the question), stops the backend,
// runs `restore` on that open file, and starts the home again when the
// restore worked or the home was running. Never on the main thread.
std::expected<RestoreOutcome, std::string> confirm_local_server_restore(const framework::App& app,
                                                                        const std::string& file,
                                                                        const HomeRestore& restore);

}  // namespace qm::shell
