/*
 * Follows each download of a web context from its start to its end and lets the host decide
 * whether it may proceed. watch_downloads() listens for new downloads, and started() gives each
 * one a shared DownloadState and connects three handlers to it. decide_destination() picks the
 * path and asks the host, "failed" marks the state, and "finished" reports the result if the
 * download had been accepted.
 */
#include "framework/gtk/downloads.h"

#include <filesystem>

namespace qm::framework::gtk {

namespace fs = std::filesystem;

namespace {

// One download, shared by its handlers, which live as long as the download.
struct DownloadState {
    std::weak_ptr<EngineHost> host;
    std::string label;
    std::string url;
    fs::path destination;
    // WebKit emits "finished" after "failed" as well, so the outcome is kept in these flags until
    // then.
    bool accepted = false;
    bool failed = false;
};

gboolean decide_destination(DownloadState& state, WebKitDownload* download, const gchar* suggested) {
    auto host = state.host.lock();
    auto dir = host ? host->download_dir() : std::nullopt;
    // Only the last part of the suggested name: a server cannot pick the folder.
    const fs::path name = fs::path(suggested ? suggested : "").filename();
    // A suggestion of "../../a.txt" is reduced to "a.txt", while "docs/" leaves an empty name and
    // ".." stays as it is; the last two are refused.
    const bool usable = dir && !name.empty() && name != "." && name != "..";
    if (usable) state.destination = *dir / name;
    // The order matters: usable implies that the host was locked, so host is dereferenced only
    // when it exists. A download with no window label is refused without asking.
    if (!usable || state.label.empty() || !host->on_download_requested(state.label, state.url, state.destination)) {
        webkit_download_cancel(download);
        // TRUE tells WebKit that the signal was handled, for a refusal too.
        return TRUE;
    }
    state.accepted = true;
    // WebKit is given a file URI here, and the conversion needs an absolute path, so
    // download_dir() has to be absolute.
    if (GFreePtr<char> uri{g_filename_to_uri(state.destination.c_str(), nullptr, nullptr)})
        webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void started(WebKitDownload* download, const std::weak_ptr<EngineHost>& host, const LabelOfView& label_of) {
    auto state = std::make_shared<DownloadState>();
    state->host = host;
    // Without a view the label stays empty, and decide_destination() will cancel the download.
    if (WebKitWebView* view = webkit_download_get_web_view(download)) state->label = label_of(view);
    if (WebKitURIRequest* request = webkit_download_get_request(download))
        state->url = webkit_uri_request_get_uri(request);
    // Connected while "download-started" is being handled, so that the handlers are in place
    // before WebKit asks for a destination.
    connect_for_instance_life<gboolean(WebKitDownload*, gchar*)>(
        download, "decide-destination",
        [state](WebKitDownload* d, gchar* suggested) { return decide_destination(*state, d, suggested); });
    connect_for_instance_life<void(WebKitDownload*, GError*)>(download, "failed",
                                                              [state](WebKitDownload*, GError*) { state->failed = true; });
    connect_for_instance_life<void(WebKitDownload*)>(download, "finished", [state](WebKitDownload*) {
        if (!state->accepted) return;  // refused: it never began
        if (auto app = state->host.lock())
            app->on_download_finished(state->label, state->url, state->destination, !state->failed);
    });
}

}  // namespace

// The caller must keep the returned connection. Downloads that have already started hold their own
// handlers and do not depend on it.
SignalConnection watch_downloads(WebKitWebContext* context, std::weak_ptr<EngineHost> host, LabelOfView label_of) {
    return connect_signal<void(WebKitWebContext*, WebKitDownload*)>(
        context, "download-started",
        [host = std::move(host), label_of = std::move(label_of)](WebKitWebContext*, WebKitDownload* download) {
            started(download, host, label_of);
        });
}

}  // namespace qm::framework::gtk
