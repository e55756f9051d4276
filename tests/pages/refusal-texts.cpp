// Prints the refusal sentences the native side answers the pages with, as one
// JSON object, for the page test that holds the pages to them.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bring_up/bring_up_texts.h"
#include "bring_up/local_home.h"
#include "places/places_texts.h"
#include "shell/shell_texts.h"

// The refusals at a file or folder that cannot be written, each with the page's
// name of its cause and the path it names (and, for a folder that cannot be
// made, that folder as `other`). A verb that changes the saved wish
// to run the home adds to the data folder lock's that nothing was saved.
nlohmann::json place_refusals() {
    namespace bring_up = qm::bring_up;
    namespace places = qm::places;
    // Spaces, brackets and markup in a path are the path's own.
    const std::string lock = "/home/ana/My Data (2)/<b>home</b>/backend.lock";
    const std::string state_lock = "/home/ana/.config/Quillmar 2/state.lock";
    const std::string data = "/media/ana/USB DISK/quillmar data";
    const std::string config = "/home/ana/.config/Quillmar 2";
    const std::string not_saved(bring_up::wish_not_saved_tail);
    nlohmann::json out = nlohmann::json::array();
    const auto add = [&](const char* cause, const std::string& path, const std::string& text) {
        out.push_back({{"cause", cause}, {"path", path}, {"text", text}});
    };
    const auto add_unmade = [&](const char* cause, const std::string& other, const std::string& path,
                                const std::string& text) {
        out.push_back({{"cause", cause}, {"other", other}, {"path", path}, {"text", text}});
    };
    for (const std::string& tail : {std::string(), not_saved}) {
        add("folderLock", lock, bring_up::folder_lock_unusable_text(lock) + tail);
        add("folderLockReadOnly", lock, bring_up::folder_lock_read_only_text(lock) + tail);
        add("folderLockFull", lock, bring_up::folder_lock_disk_full_text(lock) + tail);
    }
    add("stateLock", state_lock, places::state_lock_unusable_text(state_lock));
    add("dataReadOnly", data, places::folder_read_only_text(places::FolderOfWrite::data, data));
    add("dataFull", data, places::folder_disk_full_text(places::FolderOfWrite::data, data));
    add("configReadOnly", config, places::folder_read_only_text(places::FolderOfWrite::config, config));
    add("configFull", config, places::folder_disk_full_text(places::FolderOfWrite::config, config));
    // A folder that cannot be made: the folder, then where it goes.
    const std::string data_in = "/media/ana/USB DISK";
    const std::string config_in = "/home/ana/.config";
    add_unmade("dataUnmadeReadOnly", data, data_in,
               places::folder_unmade_read_only_text(places::FolderOfWrite::data, data, data_in));
    add_unmade("dataUnmadeFull", data, data_in,
               places::folder_unmade_disk_full_text(places::FolderOfWrite::data, data, data_in));
    add_unmade("configUnmadeReadOnly", config, config_in,
               places::folder_unmade_read_only_text(places::FolderOfWrite::config, config, config_in));
    add_unmade("configUnmadeFull", config, config_in,
               places::folder_unmade_disk_full_text(places::FolderOfWrite::config, config, config_in));
    return out;
}

int main() {
    using qm::bring_up::HomeWork;
    // Every value of the work type up to far past the last one there is: a
    // work the native side names is listed, however it was added, and only
    // one without a name of its own (the fallback) is left out.
    const std::string unnamed = qm::bring_up::home_busy_text(static_cast<HomeWork>(-1));
    nlohmann::json busy = nlohmann::json::array();
    for (int value = 0; value < 256; ++value) {
        std::string text = qm::bring_up::home_busy_text(static_cast<HomeWork>(value));
        if (text != unnamed) busy.push_back(std::move(text));
    }
    const nlohmann::json texts = {
        {"folderHeld", qm::bring_up::folder_in_use_elsewhere},
        {"eraseHeld", qm::shell::erase_held},
        {"busy", busy},
        {"stateLock", qm::places::state_files_busy},
        // A restore without room, with figures past what a double holds exactly.
        {"noRoom", {{"need", 9007199254740993ULL},
                    {"free", 4096},
                    {"text", qm::shell::backup_no_room_text(9007199254740993ULL, 4096)}}},
        {"noRoomNothingFree", {{"need", 1052672}, {"free", 0}, {"text", qm::shell::backup_no_room_text(1052672, 0)}}},
        // Near the room check's limit: a page of 4 KiB apart.
        {"noRoomClose", {{"need", 4722688}, {"free", 4718592}, {"text", qm::shell::backup_no_room_text(4722688, 4718592)}}},
        {"holed", qm::shell::backup_cannot_be_one},
        {"places", place_refusals()},
    };
    std::cout << texts.dump() << "\n";
    return std::cout.good() ? 0 : 1;
}
