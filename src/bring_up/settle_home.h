#pragma once
// The data folder put right after a killed run of the program
// (backend/earlier_run.h), as the home's owner does it before a start or a
// piece of work: with the folder the saved state copies backups to, and
// telling the user what came back.

#include <expected>
#include <string>

#include "backend/earlier_run.h"
#include "framework/app.h"
#include "places/home_layout.h"

namespace qm::bring_up {

// settle_data_folder on the layout; a home it put back is said in a message
// dialog that nothing waits for. Fails as settle_data_folder does.
std::expected<void, std::string> settle_home_folder(const framework::App& app, const places::HomeLayout& layout,
                                                    const backend::EarlierRunCancel& cancelled = {});

}  // namespace qm::bring_up
