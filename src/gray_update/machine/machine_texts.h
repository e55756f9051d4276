#pragma once
// What the machine identity and its credential files say to the user, in one place.

#include <string_view>

namespace qm::gray_update {

// Every failure of the credential files and the machine identity.
inline constexpr std::string_view credential_error_text = "无法访问本机灰度凭据，请在版本管理中检查设备登记。";

}  // namespace qm::gray_update
