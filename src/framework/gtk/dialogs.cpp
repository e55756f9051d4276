/*
 * Shows GTK dialogs without blocking and passes each answer to a callback. show() picks a message
 * dialog or a file chooser by the request's type, and both paths store an Open record in open_
 * under the dialog's own pointer before the dialog appears. The response handler turns the GTK
 * response into a DialogAnswer and calls finish() with that pointer, which removes the record,
 * closes the dialog and then runs the callback. cancel_all() goes through finish() as well, so a
 * dialog is answered by whichever comes first.
 */
#include "framework/gtk/dialogs.h"

#include "framework/gtk/glib_owners.h"

namespace qm::framework::gtk {

namespace fs = std::filesystem;

namespace {

GtkMessageType message_type(DialogKind kind) {
    switch (kind) {
        case DialogKind::warning: return GTK_MESSAGE_WARNING;
        case DialogKind::error: return GTK_MESSAGE_ERROR;
        // Kinds other than warning and error are shown as information.
        default: return GTK_MESSAGE_INFO;
    }
}

}  // namespace

// An open dialog: the widget or chooser, its response handler and who waits.
// Dropping it closes the dialog; the handler goes first.
struct GtkDialogs::Open {
    // Only one of message and chooser is set. Members are destroyed in reverse order of
    // declaration, so response must stay last to be disconnected before the dialog is released.
    ToplevelPtr message;                    // message and confirmation dialogs
    GObjectPtr<GtkFileChooserNative> chooser;  // file and folder choosers
    std::function<void(DialogAnswer)> done;
    SignalConnection response;
};

GtkDialogs::GtkDialogs() = default;
// Defined here because deleting the map's records needs the complete Open type. Destruction closes
// open dialogs without calling their callbacks, so cancel_all() has to run earlier for those who
// wait to get an answer.
GtkDialogs::~GtkDialogs() = default;

void GtkDialogs::show(const DialogRequest& request, GtkWindow* parent, std::function<void(DialogAnswer)> done) {
    std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, MessageDialog>) {
                // No button pair means a single OK button. Just one branch runs per request, so
                // moving done in each of them is sound.
                open_message(parent, d.kind, d.title, d.message, std::nullopt, std::move(done));
            } else if constexpr (std::is_same_v<D, ConfirmDialog>) {
                open_message(parent, d.kind, d.title, d.message, std::pair{d.ok_label, d.cancel_label}, std::move(done));
            } else if constexpr (std::is_same_v<D, OpenFileDialog>) {
                open_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, d.title, d.filters, d.directory, {}, parent, std::move(done));
            } else if constexpr (std::is_same_v<D, SaveFileDialog>) {
                open_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, d.title, d.filters, d.directory, d.file_name, parent,
                             std::move(done));
            } else {
                // The remaining alternative is the folder chooser, which has neither filters nor a
                // proposed name.
                open_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, d.title, {}, d.directory, {}, parent,
                             std::move(done));
            }
        },
        request);
}

void GtkDialogs::open_message(GtkWindow* parent, DialogKind kind, const std::string& title, const std::string& message,
                              const std::optional<std::pair<std::string, std::string>>& buttons,
                              std::function<void(DialogAnswer)> done) {
    auto open = std::make_unique<Open>();
    // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
    // format.
    open->message = ToplevelPtr(gtk_message_dialog_new(parent,
                                                       GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                       message_type(kind), buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK,
                                                       "%s", message.c_str()));
    GtkWidget* dialog = open->message.get();
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (buttons) {
        // These buttons answer ACCEPT or CANCEL, while the stock button answers OK, which is why
        // the handler takes both OK and ACCEPT as confirmed. Closing the window gives another
        // response and counts as not confirmed.
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->second.c_str(), GTK_RESPONSE_CANCEL);
    }
    open->done = std::move(done);
    // The handler belongs to the open dialog, which this object owns.
    open->response = connect_signal<void(GtkDialog*, gint)>(dialog, "response", [this](GtkDialog* self, gint response) {
        finish(self, DialogAnswer{.confirmed = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_ACCEPT});
    });
    // The raw pointer was taken before the record moved into the map. It is the same address the
    // handler receives as self, so finish() can look it up.
    open_[dialog] = std::move(open);
    gtk_widget_show(dialog);
}

void GtkDialogs::open_chooser(GtkFileChooserAction action, const std::string& title,
                              const std::vector<FileFilter>& filters, const std::optional<fs::path>& directory,
                              const std::string& file_name, GtkWindow* parent,
                              std::function<void(DialogAnswer)> done) {
    auto open = std::make_unique<Open>();
    // A native chooser is a plain GObject and not a widget, so it is held by reference and shown
    // through the GtkNativeDialog calls.
    open->chooser = GObjectPtr<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr));
    GtkFileChooserNative* chooser = open->chooser.get();
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions are expected without a dot: "pdf" becomes "*.pdf", while ".pdf" would become
        // "*..pdf".
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(fc, filter);
    }
    if (directory) gtk_file_chooser_set_current_folder(fc, directory->c_str());
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // The chooser itself asks before an existing file is chosen, so an accepted path may name
        // a file the user agreed to replace.
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!file_name.empty()) gtk_file_chooser_set_current_name(fc, file_name.c_str());
    }
    open->done = std::move(done);
    open->response = connect_signal<void(GtkNativeDialog*, gint)>(
        chooser, "response", [this](GtkNativeDialog* self, gint response) {
            DialogAnswer answer;
            if (response == GTK_RESPONSE_ACCEPT) {
                // A choice without a local path gives null here, and the answer then stays
                // unconfirmed.
                if (GFreePtr<char> file{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))}) {
                    answer.confirmed = true;
                    answer.path = fs::path(file.get());
                }
            }
            finish(self, std::move(answer));
        });
    open_[chooser] = std::move(open);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDialogs::finish(void* key, DialogAnswer answer) {
    auto it = open_.find(key);
    // A key that is no longer in the map has been answered already, which keeps a second response
    // from calling done again.
    if (it == open_.end()) return;
    // The record leaves the map before the callback runs, because done may open another dialog or
    // cancel the rest and so change open_.
    std::unique_ptr<Open> open = std::move(it->second);
    open_.erase(it);
    auto done = std::move(open->done);
    open.reset();  // closes the dialog
    if (done) done(std::move(answer));
}

// Takes the first entry anew each time, since finish() erases it and a callback may alter the map.
// A dialog opened by such a callback is cancelled too.
void GtkDialogs::cancel_all() {
    while (!open_.empty()) finish(open_.begin()->first, {});
}

}  // namespace qm::framework::gtk
