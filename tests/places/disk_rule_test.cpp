// The sentence for a write the disk refused: a folder that is there is named
// alone, as it always was; one that is not there (it could not be made) is
// named with the nearest folder above it that is, whose disk refused.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "places/disk_rule.h"
#include "places/temp_dir.h"

namespace qm::places {
namespace {

using qm::testing::TempDir;
namespace fs = std::filesystem;

TEST(DiskRefusalText, AFolderThatIsThereIsNamedAloneAndOneThatIsNotWithWhereItGoes) {
    struct Refusal {
        DiskRefusal refusal;
        std::string (*there)(FolderOfWrite, std::string_view);
        std::string (*unmade)(FolderOfWrite, std::string_view, std::string_view);
    };
    const Refusal refusals[] = {
        {DiskRefusal::read_only, folder_read_only_text, folder_unmade_read_only_text},
        {DiskRefusal::full, folder_disk_full_text, folder_unmade_disk_full_text},
    };
    TempDir dir;
    const fs::path there = dir / "there";
    fs::create_directories(there);
    struct Case {
        const char* name;
        fs::path folder;
        fs::path on_disk;  // the folder the sentence names for the disk
    };
    const Case cases[] = {
        {"the folder is there", there, there},
        {"its parent is there", there / "unmade", there},
        {"only a folder further up is there", there / "a b" / "unmade", there},
    };
    for (const FolderOfWrite which : {FolderOfWrite::data, FolderOfWrite::config}) {
        for (const Refusal& refusal : refusals) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                SCOPED_TRACE(which == FolderOfWrite::data ? "data" : "config");
                SCOPED_TRACE(refusal.refusal == DiskRefusal::read_only ? "read-only" : "full");
                const std::string expected = c.folder == c.on_disk
                                                 ? refusal.there(which, c.folder.string())
                                                 : refusal.unmade(which, c.folder.string(), c.on_disk.string());
                EXPECT_EQ(disk_refusal_text(which, c.folder, refusal.refusal), expected);
            }
        }
    }
}

}  // namespace
}  // namespace qm::places
