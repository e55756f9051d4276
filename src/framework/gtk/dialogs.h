#pragma once
// Native dialogs: GTK message dialogs for messages and confirmations, the
// desktop's file choosers for files and folders. Each is modal to its parent
// window (when it has one) and answered exactly once. Main thread only.

#include <functional>
#include <map>
#include <memory>

#include <gtk/gtk.h>

#include "framework/dialog.h"

namespace qm::framework::gtk {

class GtkDialogs {
public:
    GtkDialogs();
    ~GtkDialogs();
    GtkDialogs(const GtkDialogs&) = delete;
    GtkDialogs& operator=(const GtkDialogs&) = delete;

    // Shows the dialog; `done` gets the answer once, when the user answers or
    // when cancel_all() runs first.
    void show(const DialogRequest& request, GtkWindow* parent, std::function<void(DialogAnswer)> done);
    // Closes every open dialog and answers it as cancelled.
    void cancel_all();

private:
    struct Open;
    void open_message(GtkWindow* parent, DialogKind kind, const std::string& title, const std::string& message,
                      const std::optional<std::pair<std::string, std::string>>& buttons,
                      std::function<void(DialogAnswer)> done);
    void open_chooser(GtkFileChooserAction action, const std::string& title, const std::vector<FileFilter>& filters,
                      const std::optional<std::filesystem::path>& directory, const std::string& file_name,
                      GtkWindow* parent, std::function<void(DialogAnswer)> done);
    // Closes the dialog under `key`, then answers it.
    void finish(void* key, DialogAnswer answer);

    std::map<void*, std::unique_ptr<Open>> open_;
};

}  // namespace qm::framework::gtk
