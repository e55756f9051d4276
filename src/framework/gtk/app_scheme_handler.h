#pragma once
// The app scheme on a web context: registered secure and CORS-enabled, and
// every request answered by the application's AppSchemeHandler with its real
// status and headers.

#include <memory>

#include <webkit2/webkit2.h>

#include "framework/engine.h"

namespace qm::framework::gtk {

void register_app_scheme(WebKitWebContext* context, std::weak_ptr<EngineHost> host);

}  // namespace qm::framework::gtk
