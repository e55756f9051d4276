#pragma once
// The exit's reading of processes' /proc files, with chosen processes shown
// as a program shows inside its exec (an empty command line and an empty
// environment): so that a test meets that moment on every run, not only when
// the system happens to be slow.

#include <fcntl.h>
#include <sys/types.h>

#include <map>

#include "platform/process_lookup.h"
#include "platform/subreaper.h"
#include "platform/unique_fd.h"

namespace qm::platform::testing {

class ShownInExec {
public:
    // The next `readings` readings of the process's command line or
    // environment find them empty; every one when `readings` is negative.
    void hold(pid_t pid, int readings) { left_[pid] = readings; }

    // Valid while this object lives.
    ProcessFileOpener opener() {
        return [this](pid_t pid, const char* name) {
            const auto held = left_.find(pid);
            if (held == left_.end() || held->second == 0) return open_process_file(pid, name);
            if (held->second > 0) --held->second;
            return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        };
    }

private:
    std::map<pid_t, int> left_;
};

}  // namespace qm::platform::testing
