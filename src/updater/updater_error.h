#pragma once
// How an update step failed, in enough detail for the update flow to pick its
// own message (it shows none of these texts).

#include <optional>
#include <string>
#include <string_view>

#include "net/https_client.h"
#include "updater/minisign.h"

namespace qm::updater {

enum class UpdaterErrorKind {
    invalid_settings,   // the updater cannot be built (no endpoint, unusable key, ...)
    request_failed,     // no answer, or its body could not be read (see `http`)
    bad_status,         // an answer with a status the step does not accept (see `status`)
    manifest_invalid,   // the answer is not a release manifest for the target
    signature_invalid,  // the payload failed its signature test (see `signature`)
    install_failed,     // the installer could not be written or started
};

struct UpdaterError {
    UpdaterErrorKind kind;
    std::string detail{};  // for diagnostics only
    int status = 0;
    std::optional<net::HttpError> http{};
    std::optional<SignatureError> signature{};
};

std::string_view updater_error_kind_name(UpdaterErrorKind kind);

}  // namespace qm::updater
