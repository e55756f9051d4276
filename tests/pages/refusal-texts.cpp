// Prints the refusal sentences the native side answers the pages with, as one
// JSON object, for the page test that holds the pages to them.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bring_up/bring_up_texts.h"
#include "bring_up/local_home.h"
#include "places/places_texts.h"
#include "shell/shell_texts.h"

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
        {"holed", qm::shell::backup_cannot_be_one},
    };
    std::cout << texts.dump() << "\n";
    return std::cout.good() ? 0 : 1;
}
