#include "platform/app_identity.h"

namespace qm::platform {

bool is_public_identifier(std::string_view identifier) { return identifier == public_identifier; }

std::string_view workspace_menu_name(std::string_view identifier) {
    return is_public_identifier(identifier) ? "工作区" : "开发版";
}

}  // namespace qm::platform
