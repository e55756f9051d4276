#pragma once
// The answerer of the app origin: every request of an application window for
// app://localhost/... is answered from the embedded bundle by this function.

#include <string>
#include <string_view>

#include "bundle/asset_bundle.h"
#include "framework/app_scheme.h"

namespace qm::bundle {

// Answers a request for `url` (the whole request URL). `security_policy` is the
// configured policy text, sent (with nonces and script hashes) on HTML answers.
// `requester_origin` is the origin of the window that asked; it is echoed in
// Access-Control-Allow-Origin only when it is one of the app origin's forms, so
// a page of another origin never gets leave to read bundle files.
// Pages are served at app://localhost/<key> (see framework/app_scheme.h).
framework::AppResponse answer_app_request(const AssetBundle& bundle, std::string_view security_policy,
                                          std::string_view url,
                                          std::string_view requester_origin = framework::kAppOrigin);

}  // namespace qm::bundle
