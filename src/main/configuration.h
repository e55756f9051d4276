#pragma once
// The application's fixed configuration: identity, the security policy of its
// pages, the updater settings and the package information. Constant data of
// the build; nothing here is read from files or the environment.

#include <string_view>

#include "framework/config.h"
#include "platform/app_identity.h"

namespace qm::main {

// The public build (updates, with an NSIS installer, and the public menu) and
// the development build (developer menu items, the computer connector).
using platform::dev_identifier;
using platform::is_public_identifier;
using platform::public_identifier;

inline constexpr std::string_view product_name = "Quillmar";
inline constexpr std::string_view main_binary_name = "quillmar";
inline constexpr std::string_view app_version = "0.3.20";

// Applied to every HTML document served from the embedded bundle.
inline constexpr std::string_view security_policy =
    "default-src 'self' ipc: http://ipc.localhost; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost "
    "http://127.0.0.1:* http://localhost:* https:; frame-src 'none'; object-src 'none'; base-uri 'self'; "
    "form-action 'none'";

// Where the updater looks for the latest release manifest, in this order.
inline constexpr std::string_view update_bucket_endpoint = "https://releases.pelda.example/quillmar/desktop/latest.json";
inline constexpr std::string_view update_release_endpoint =
    "https://github.com/pelda/Quillmar/releases/latest/download/latest.json";

// The minisign public key update signatures are checked against: the base64
// of the key file (comment line with the key id, then the key line).
inline constexpr std::string_view updater_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjgwNEZCRTJBNzgxQjBEOQpSV1Rac0lHbjR2c0VhRGk3bVRXNDcx"
    "QTYyUTFwNTRCRU8xc0Q4am9oN3VteTZWbzR3K3FxYkFFTAo=";

// The public pages of the latest release and of all releases.
inline constexpr std::string_view latest_release_page_url = "https://github.com/pelda/Quillmar/releases/latest";
inline constexpr std::string_view releases_page_url = "https://github.com/pelda/Quillmar/releases";

// The configuration for a build with the given identifier (public_identifier
// for `quillmar`, dev_identifier for `quillmar-dev`). Throws std::logic_error
// if the version text does not parse, which the constant always does.
framework::AppConfig build_context_config(std::string_view identifier);

}  // namespace qm::main
