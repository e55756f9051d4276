#pragma once
// The machine code for the versions page: offered for copying only while the
// device is not enrolled, under UpdateGate's busy flag. Blocks on file and
// key work: the command table runs it on the blocking pool.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "gray_update/gray_texts.h"

namespace qm::gray_update {

std::expected<std::string, std::string> machine_code_for_page(const framework::App& app);

}  // namespace qm::gray_update
