#pragma once
// The signals that ask a program to end (SIGTERM: a kill or a service
// manager; SIGHUP: the session ended; SIGINT: a terminal's Ctrl+C), caught
// for as long as a watch lasts. Each makes the watch's descriptor readable,
// so that a loop runs the application's Quit at its next turn instead of the
// process ending at once with its children's helpers left behind.

namespace qm::framework::headless {

class QuitSignalWatch {
public:
    // Catches the three from now on. One watch at a time in a process.
    QuitSignalWatch();
    // Gives the three back the actions they had before.
    ~QuitSignalWatch();
    QuitSignalWatch(const QuitSignalWatch&) = delete;
    QuitSignalWatch& operator=(const QuitSignalWatch&) = delete;

    // Readable while a signal that came has not been taken.
    int fd() const;
    // Whether one came since the last take; never blocks.
    bool take();
};

}  // namespace qm::framework::headless
