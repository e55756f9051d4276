/*
 * Turns dialogs shown on the main thread into calls that block a worker. show() posts the request
 * and waits on a shared slot; the first answer to reach the slot wins and wakes the caller. The
 * typed methods wrap show() and pick out the field they return.
 */
#include "framework/dialog.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "framework/app_core.h"

namespace qm::framework {

DialogAnswer Dialogs::show(DialogRequest request) const {
    auto core = core_.lock();
    if (!core) return {};
    // Waiting here would block the very thread that has to show the dialog.
    if (core->is_main_thread())
        throw std::logic_error("a dialog blocks its caller; show it from a worker thread, not the main thread");

    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<DialogAnswer> answer;
        void set(DialogAnswer a) {
            {
                std::lock_guard lock(m);
                // Completion's destructor also calls set() after a real answer, which must stand.
                if (answer) return;
                answer = std::move(a);
            }
            cv.notify_all();
        }
    };
    // Answers "cancelled" when the engine drops the request without answering.
    struct Completion {
        explicit Completion(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
        Completion(const Completion&) = delete;
        ~Completion() { slot->set({}); }
        std::shared_ptr<Slot> slot;
    };
    auto slot = std::make_shared<Slot>();
    {
        // This scope drops the function's own reference before the wait. Held longer, it would
        // keep Completion alive, and a dropped request would leave the caller waiting forever.
        auto completion = std::make_shared<Completion>(slot);
        std::weak_ptr<AppCore> weak = core;
        core->post([weak, completion, request = std::move(request)] {
            auto self = weak.lock();
            if (!self || self->exiting()) return;
            self->show_dialog(request, [completion](DialogAnswer a) { completion->slot->set(std::move(a)); });
        });
    }
    core.reset();  // never hold the application alive while waiting for a person
    std::unique_lock lock(slot->m);
    slot->cv.wait(lock, [&] { return slot->answer.has_value(); });
    return *slot->answer;
}

void Dialogs::message(const MessageDialog& dialog) const { show(dialog); }

bool Dialogs::confirm(const ConfirmDialog& dialog) const { return show(dialog).confirmed; }

std::optional<std::filesystem::path> Dialogs::open_file(const OpenFileDialog& dialog) const { return show(dialog).path; }

std::optional<std::filesystem::path> Dialogs::save_file(const SaveFileDialog& dialog) const { return show(dialog).path; }

std::optional<std::filesystem::path> Dialogs::pick_folder(const PickFolderDialog& dialog) const {
    return show(dialog).path;
}

}  // namespace qm::framework
