#pragma once
// The local home's phase. The words are what the status and its event carry.

#include <optional>
#include <string_view>

namespace qm::places {

enum class HomePhase { off, starting, running, stopped, failing };

constexpr std::string_view phase_word(HomePhase phase) {
    switch (phase) {
        case HomePhase::starting: return "starting";
        case HomePhase::running: return "running";
        case HomePhase::stopped: return "stopped";
        case HomePhase::failing: return "failing";
        case HomePhase::off: break;
    }
    return "off";
}

// Why a start that got as far as "starting" ended failing. The words are what
// the status carries beside the phase; the windows say each in the user's
// language.
enum class HomeFailure {
    launch,            // the backend did not start or answer
    log,               // the backend's log could not be opened as a file or emptied
    ended,             // the backend ended by itself
    owner_key,         // the owner key file is not a key
    state_busy,        // another program kept the state files locked past the wait
    state_lock,        // the state files' lock file is a link, a folder or not writable
    record,            // the home could not be recorded as running
    store,             // the backend's record in this program refused the child
    live,              // the live window could not be opened on the home
    erase_unfinished,  // an erase the last run left cannot be finished
    disk,              // the data folder's disk is full (or likely so, when the backend failed on it)
    read_only,         // the data folder's disk is mounted read-only
    config_full,       // the configuration folder's disk is full
    config_read_only,  // the configuration folder's disk is mounted read-only
    folder_lock,       // the data folder's lock file is a link, a folder or another odd kind
    other,
};

constexpr std::string_view failure_word(HomeFailure failure) {
    switch (failure) {
        case HomeFailure::launch: return "launch";
        case HomeFailure::log: return "log";
        case HomeFailure::ended: return "ended";
        case HomeFailure::owner_key: return "ownerKey";
        case HomeFailure::state_busy: return "stateBusy";
        case HomeFailure::state_lock: return "stateLock";
        case HomeFailure::record: return "record";
        case HomeFailure::store: return "store";
        case HomeFailure::live: return "live";
        case HomeFailure::erase_unfinished: return "erase";
        case HomeFailure::disk: return "disk";
        case HomeFailure::read_only: return "readOnly";
        case HomeFailure::config_full: return "configFull";
        case HomeFailure::config_read_only: return "configReadOnly";
        case HomeFailure::folder_lock: return "folderLock";
        case HomeFailure::other: break;
    }
    return "other";
}

}  // namespace qm::places
