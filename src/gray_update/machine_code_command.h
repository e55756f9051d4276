#pragma once
// The machine code for the versions page: offered for copying only while the
// device is not enrolled, under UpdateGate's busy flag. Blocks on file and
// key work: the command table runs it on the blocking pool.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace qm::gray_update {

inline constexpr std::string_view enrolled_machine_code_text = "请先退出当前灰度，再复制机器码。";

std::expected<std::string, std::string> machine_code_for_page(const framework::App& app);

}  // namespace qm::gray_update
