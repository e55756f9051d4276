#pragma once
// The application's one local backend child and the record of how it was
// launched. Lock order: `child` before `launch`, released in reverse; nothing
// takes `child` while holding `launch`. Callers that bring the backend up
// hold their own start lock before either of these.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/backend_group.h"
#include "platform/poison_lock.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/random.h"

namespace qm::backend {

// How the stored child was launched. The ticket is handed out at most once and
// only until `deadline`; the record itself stays until the child is stopped.
struct LaunchTicket {
    std::optional<std::string> ticket;  // absent once handed out or discarded
    platform::Clock::Monotonic deadline;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    // The child's process group as recorded in the data folder; the record
    // goes once the child has stopped and no copy of this is left.
    std::shared_ptr<const GroupRecord> group = nullptr;
};

// The managed state: registered empty at start, stopped at exit.
struct Backend {
    platform::PoisonLock<std::optional<platform::Child>> child;
    platform::PoisonLock<std::optional<LaunchTicket>> launch;
};

// A launch ticket is usable for this long after its child was spawned.
inline constexpr auto launch_ticket_lifetime = std::chrono::seconds(60);

// A new record for a child spawned just now; the deadline runs on `clock`.
LaunchTicket start_deadline(std::string ticket, std::uint32_t pid, std::uint16_t port, platform::Clock& clock);

// Asked while the child lock is held: a refusal text, or none to go on.
using StoreCheck = std::function<std::optional<std::string>()>;

// Stores a started child with its record. Refused when a child is already
// stored or the pids differ, or with the text of `check`; a refused child is
// killed and waited for first. Because backend_stop takes the same lock, a
// check that answers once a stop must be the last one (the application's
// exit) keeps the child from outliving that stop.
std::expected<void, std::string> backend_store_child(Backend& backend, platform::Child child, LaunchTicket record,
                                                     const StoreCheck& check = {});

// Forgets the record and kills, waits for and drops the stored child. Does
// nothing when nothing is stored or the child lock is poisoned.
void backend_stop(Backend& backend);

// A descriptor that becomes readable once the stored child launched as `pid`
// has ended (see Child::open_pidfd); none when another or none is stored, or
// when the descriptor cannot be had.
std::optional<platform::UniqueFd> stored_child_pidfd(Backend& backend, std::uint32_t pid);

// Where the stored child launched as `pid` stands, for a watch on it.
struct StoredChildEnd {
    bool stored = false;                        // it is still the stored child
    std::optional<platform::ExitStatus> ended;  // how it ended, once it has
};
// Asked with the child lock held, which every stop and store take too, so
// that neither comes between: once that child has ended (it is reaped then,
// and its group killed), `on_end` runs with how, still under the lock.
StoredChildEnd stored_child_end(Backend& backend, std::uint32_t pid,
                                const std::function<void(const platform::ExitStatus&)>& on_end);

// The port of the stored child while it still runs and matches its record.
std::optional<std::uint16_t> backend_port(Backend& backend);

// The (pid, port) of a running child whose ticket has not been used yet.
std::optional<std::pair<std::uint32_t, std::uint16_t>> pending_native_pair_backend(Backend& backend);

// Whether the running child is still the one launched as pid on port.
bool backend_is_current(Backend& backend, std::uint32_t pid, std::uint16_t port);

// Hands the ticket of the child launched as pid on port out, once, within its
// deadline on `clock` (the one the record was started on).
std::expected<std::string, std::string> take_native_pair_ticket(Backend& backend, std::uint32_t pid,
                                                                 std::uint16_t port, platform::Clock& clock);

// Drops the unused ticket of the matching record; the record stays.
void discard_native_pair_ticket(Backend& backend, std::uint32_t pid, std::uint16_t port);

// Two lower-case hex digits per byte, appended.
using platform::append_hex;

}  // namespace qm::backend
