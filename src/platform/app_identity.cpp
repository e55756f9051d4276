/*
 * Compares the identifier with the single public constant; the workspace menu's name follows from
 * that one answer.
 */
#include "platform/app_identity.h"

#include "platform/platform_texts.h"

namespace qm::platform {

bool is_public_identifier(std::string_view identifier) { return identifier == public_identifier; }

std::string_view workspace_menu_name(std::string_view identifier) {
    return is_public_identifier(identifier) ? workspace_menu_public : workspace_menu_development;
}

}  // namespace qm::platform
