#pragma once
// Downloads of a web context's views: each asks the window's download
// handler before it begins (into the Downloads folder, under the last part of
// the suggested name only) and reports its end when it was allowed.

#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "framework/engine.h"
#include "framework/gtk/glib_owners.h"

namespace qm::framework::gtk {

// The label of the window a web view belongs to; "" when it is none of ours.
using LabelOfView = std::function<std::string(WebKitWebView* view)>;

// Watches the context's downloads for as long as the connection lasts.
[[nodiscard]] SignalConnection watch_downloads(WebKitWebContext* context, std::weak_ptr<EngineHost> host,
                                               LabelOfView label_of);

}  // namespace qm::framework::gtk
