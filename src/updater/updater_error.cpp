/*
 * Gives each UpdaterErrorKind its enumerator's spelling as a view of a string literal, valid for
 * the program's whole run.
 */
#include "updater/updater_error.h"

namespace qm::updater {

std::string_view updater_error_kind_name(UpdaterErrorKind kind) {
    switch (kind) {
        case UpdaterErrorKind::invalid_settings: return "invalid_settings";
        case UpdaterErrorKind::request_failed: return "request_failed";
        case UpdaterErrorKind::bad_status: return "bad_status";
        case UpdaterErrorKind::manifest_invalid: return "manifest_invalid";
        case UpdaterErrorKind::signature_invalid: return "signature_invalid";
        case UpdaterErrorKind::install_failed: return "install_failed";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "unknown";
}

}  // namespace qm::updater
