#pragma once
// The update prompt with which the version operations ask the user before an
// update is installed, and tell the outcomes of a check.

#include <string>

#include "framework/app.h"

namespace qm::shell {

// An information dialog titled "Quillmar 更新" with the message, parented to
// the first of the windows versions, live, welcome and main that exists.
// With `confirm`, the buttons "更新并重启" and "稍后"; without, one OK
// button. True when the first button was pressed. Blocks: run it on the
// blocking pool.
bool versions_dialog_task(const framework::App& app, std::string message, bool confirm);

}  // namespace qm::shell
