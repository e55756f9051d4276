#pragma once
// Native dialogs. Every call BLOCKS until the user answers, so it is made from
// a blocking-pool task or another worker thread, never from the main thread
// (that throws std::logic_error): the request is posted to the main thread,
// shown there, and the caller waits for the answer. When the application ends
// while a dialog is open, the dialog is answered as cancelled.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::framework {

enum class DialogKind { info, warning, error };

struct FileFilter {
    std::string name = {};                     // "Quillmar 搬家包"
    std::vector<std::string> extensions = {};  // without the dot: {"gz"}
};

// One OK button.
struct MessageDialog {
    std::string title = {};
    std::string message = {};
    DialogKind kind = DialogKind::info;
    std::optional<std::string> parent = {};  // label of the window it is modal to
};

// Two buttons; the answer is true only for the first (affirmative) one.
struct ConfirmDialog {
    std::string title = {};
    std::string message = {};
    std::string ok_label = {};
    std::string cancel_label = {};
    DialogKind kind = DialogKind::warning;
    std::optional<std::string> parent = {};
};

struct OpenFileDialog {
    std::string title = {};
    std::vector<FileFilter> filters = {};
    std::optional<std::filesystem::path> directory = {};
    std::optional<std::string> parent = {};
};

struct SaveFileDialog {
    std::string title = {};
    std::vector<FileFilter> filters = {};
    std::optional<std::filesystem::path> directory = {};
    std::string file_name = {};  // suggested name
    std::optional<std::string> parent = {};
};

struct PickFolderDialog {
    std::string title = {};
    std::optional<std::filesystem::path> directory = {};
    std::optional<std::string> parent = {};
};

using DialogRequest = std::variant<MessageDialog, ConfirmDialog, OpenFileDialog, SaveFileDialog, PickFolderDialog>;

// What an engine reports back: the button (true = affirmative; a message
// dialog's OK is true) or the chosen path. Closing or cancelling gives
// confirmed false and no path.
struct DialogAnswer {
    bool confirmed = false;
    std::optional<std::filesystem::path> path = {};
};

class App;

// The dialog facility, obtained with App::dialogs() once Builder::dialogs()
// added it.
class AppCore;

class Dialogs {
public:
    void message(const MessageDialog& dialog) const;
    bool confirm(const ConfirmDialog& dialog) const;
    std::optional<std::filesystem::path> open_file(const OpenFileDialog& dialog) const;
    std::optional<std::filesystem::path> save_file(const SaveFileDialog& dialog) const;
    std::optional<std::filesystem::path> pick_folder(const PickFolderDialog& dialog) const;

    // The general form of the calls above.
    DialogAnswer show(DialogRequest request) const;

private:
    friend class AppCore;
    explicit Dialogs(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

    std::weak_ptr<AppCore> core_;
};

}  // namespace qm::framework
