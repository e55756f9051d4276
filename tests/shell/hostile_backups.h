#pragma once
// A backups folder holding, beside two real archives (a file and a link to
// it), entries with an archive's name that are no archive of this home: links
// out, a folder and a link to it, a FIFO, a device, and names the list could
// not show as they are. The backup list and the restore are both checked
// against it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "places/temp_dir.h"

namespace qm::shell::testing {

struct HostileEntry {
    std::string what;
    std::string name;
    // What the restore answers for it; none where it is not tried (a name the
    // page cannot hand back as it is).
    std::optional<std::string> restore_refusal;
};

inline constexpr const char* not_here = "只能从这里的备份恢复";
inline constexpr const char* no_such = "没有这份备份";

// The real archives the folder holds besides the hostile entries.
inline const std::vector<std::string> real_archives = {"quillmar-1.tar.gz", "quillmar-latest.tar.gz"};

// Lays the folder out; `outside` is a folder elsewhere. A device needs the
// right to make one (root): without it that row is left out, and said so.
inline std::vector<HostileEntry> lay_out_hostile_backups(const std::filesystem::path& backups,
                                                         const std::filesystem::path& outside,
                                                         const std::string& archive_bytes) {
    namespace fs = std::filesystem;
    fs::create_directories(backups);
    fs::create_directories(outside);
    qm::testing::write_file(backups / "quillmar-1.tar.gz", archive_bytes);
    fs::create_symlink("quillmar-1.tar.gz", backups / "quillmar-latest.tar.gz");

    std::vector<HostileEntry> made;
    const auto link = [&](const char* what, const std::string& name, const fs::path& target, const char* refusal) {
        fs::create_symlink(target, backups / name);
        made.push_back({what, name, refusal});
    };
    qm::testing::write_file(outside / "quillmar-9.tar.gz", archive_bytes);
    qm::testing::write_file(backups / "notes.txt", "not an archive");
    fs::create_directories(backups / "quillmar-folder.tar.gz" / "quillmar-2.tar.gz");
    made.push_back({"a folder", "quillmar-folder.tar.gz", no_such});

    link("a link to /etc/passwd", "quillmar-passwd.tar.gz", "/etc/passwd", not_here);
    link("a link to an archive outside", "quillmar-outside.tar.gz", outside / "quillmar-9.tar.gz", not_here);
    link("a link to the folder", "quillmar-folder-link.tar.gz", "quillmar-folder.tar.gz", no_such);
    link("a link into the folder's inside", "quillmar-deep.tar.gz", backups / "quillmar-folder.tar.gz" / "quillmar-2.tar.gz",
         no_such);
    link("a link to a file inside without an archive's name", "quillmar-notes.tar.gz", "notes.txt", not_here);
    link("a link to nothing", "quillmar-gone.tar.gz", "quillmar-none.tar.gz", no_such);
    link("a link to /dev/null", "quillmar-null.tar.gz", "/dev/null", not_here);

    EXPECT_EQ(::mkfifo((backups / "quillmar-fifo.tar.gz").c_str(), 0600), 0);
    made.push_back({"a FIFO", "quillmar-fifo.tar.gz", no_such});
    if (::mknod((backups / "quillmar-device.tar.gz").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
        made.push_back({"a character device", "quillmar-device.tar.gz", no_such});
    else
        std::cout << "[ note ] no character device made here (needs root); that row is left out\n";

    qm::testing::write_file(backups / "quillmar-a\nb.tar.gz", archive_bytes);
    made.push_back({"a name with a line feed", "quillmar-a\nb.tar.gz", std::nullopt});
    qm::testing::write_file(backups / "quillmar-\xff.tar.gz", archive_bytes);
    made.push_back({"a name that is not UTF-8", "quillmar-\xff.tar.gz", std::nullopt});
    return made;
}

}  // namespace qm::shell::testing
