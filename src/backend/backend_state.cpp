/*
 * Keeps the one backend child and its launch record in step, from storing to stopping.
 * backend_store_child puts both in under both locks; the queries then compare the caller's pid and
 * port with what is stored and mostly poll the child too, so that an ended or replaced child is
 * not taken for the current one. Taking the ticket empties it but leaves the record, which
 * backend_stop removes. A poisoned lock is answered with a refusal or an empty result, not an
 * exception.
 */
#include "backend/backend_state.h"

#include "backend/backend_texts.h"

namespace qm::backend {

namespace {

std::uint32_t pid_of(const platform::Child& child) { return static_cast<std::uint32_t>(child.id()); }

// Polling without waiting reports neither a status nor an error.
bool still_running(platform::Child& child) {
    // An inner empty optional means the child has not ended. A failed poll counts as not running,
    // so no port or ticket is given out for a child that cannot be checked.
    auto polled = child.try_wait();
    return polled && !polled->has_value();
}

}  // namespace

// With the clock at 100 s the deadline is 160 s. The group field is left null here.
LaunchTicket start_deadline(std::string ticket, std::uint32_t pid, std::uint16_t port, platform::Clock& clock) {
    return LaunchTicket{
        .ticket = std::move(ticket),
        .deadline = clock.monotonic_now() + launch_ticket_lifetime,
        .pid = pid,
        .port = port,
    };
}

std::expected<void, std::string> backend_store_child(Backend& backend, platform::Child child, LaunchTicket record,
                                                     const StoreCheck& check) {
    std::string error;
    {
        // This block ends before the refused child is dropped, so killing and waiting for it holds
        // up nobody who needs either lock.
        auto stored = backend.child.lock();
        std::optional<std::string> refused;
        if (stored.poisoned()) {
            error = backend_state_unavailable;
        } else if (check && (refused = check())) {
            error = std::move(*refused);
        } else {
            auto launch = backend.launch.lock();
            if (launch.poisoned()) {
                // The check has already passed here; a refusal from it comes before the tests on
                // the record and the pids.
                error = pair_state_unavailable;
            } else if (stored->has_value() || pid_of(child) != record.pid) {
                error = backend_changed;
            } else {
                *launch = std::move(record);
                // Record and child go in while both locks are held, so a reader that takes both
                // cannot see one without the other.
                stored->emplace(std::move(child));
                return {};
            }
        }
    }
    // Nobody may keep the child: dropping its handle kills and reaps it.
    return std::unexpected(std::move(error));
}

void backend_stop(Backend& backend) {
    // Dropped last: the group's record goes once the child has.
    std::optional<LaunchTicket> record;
    auto stored = backend.child.lock();
    if (stored.poisoned()) return;
    {
        // Held only for the exchange, so the record can be reached again while the child is being
        // killed. If this lock is poisoned the record stays, but the child is still stopped.
        auto launch = backend.launch.lock();
        if (!launch.poisoned()) record = std::exchange(*launch, std::nullopt);
    }
    if (!stored->has_value()) return;
    // The child lock is kept until the child is reaped, so a new one cannot be stored beside it.
    stored->reset();  // the handle kills and reaps the child
}

std::optional<platform::UniqueFd> stored_child_pidfd(Backend& backend, std::uint32_t pid) {
    auto stored = backend.child.lock();
    if (stored.poisoned() || !stored->has_value() || pid_of(**stored) != pid) return std::nullopt;
    auto opened = (*stored)->open_pidfd();
    if (!opened) return std::nullopt;
    // The caller owns the descriptor and can wait on it without holding the child lock.
    return std::move(*opened);
}

StoredChildEnd stored_child_end(Backend& backend, std::uint32_t pid,
                                const std::function<void(const platform::ExitStatus&)>& on_end) {
    auto stored = backend.child.lock();
    // Known by its id: a child of ours that took over that id would have
    // needed the launched one reaped and replaced first.
    if (stored.poisoned() || !stored->has_value() || pid_of(**stored) != pid) return {};
    auto polled = (*stored)->try_wait();
    // A failed poll looks the same to the caller as a child still running: stored, with no end.
    if (!polled || !polled->has_value()) return {.stored = true, .ended = std::nullopt};
    // on_end must not call functions here that lock the child, since that lock is already held.
    // The ended child also stays stored afterwards.
    if (on_end) on_end(**polled);
    return {.stored = true, .ended = **polled};
}

std::optional<std::uint16_t> backend_port(Backend& backend) {
    auto stored = backend.child.lock();
    if (stored.poisoned() || !stored->has_value()) return std::nullopt;
    if (!still_running(**stored)) return std::nullopt;
    auto launch = backend.launch.lock();
    if (launch.poisoned() || !launch->has_value()) return std::nullopt;
    // The port belongs to the record, so it is given out only when the record is that of the
    // stored child.
    if (pid_of(**stored) != (*launch)->pid) return std::nullopt;
    return (*launch)->port;
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> pending_native_pair_backend(Backend& backend) {
    auto stored = backend.child.lock();
    if (stored.poisoned() || !stored->has_value()) return std::nullopt;
    if (!still_running(**stored)) return std::nullopt;
    auto launch = backend.launch.lock();
    if (launch.poisoned() || !launch->has_value()) return std::nullopt;
    const LaunchTicket& record = **launch;
    if (pid_of(**stored) != record.pid || !record.ticket) return std::nullopt;
    return std::pair{pid_of(**stored), record.port};
}

bool backend_is_current(Backend& backend, std::uint32_t pid, std::uint16_t port) {
    auto stored = backend.child.lock();
    if (stored.poisoned() || !stored->has_value()) return false;
    auto launch = backend.launch.lock();
    if (launch.poisoned() || !launch->has_value()) return false;
    const LaunchTicket& record = **launch;
    // The poll stands last, so the child is asked only once pid and port match.
    return record.pid == pid && record.port == port && pid_of(**stored) == pid && still_running(**stored);
}

std::expected<std::string, std::string> take_native_pair_ticket(Backend& backend, std::uint32_t pid,
                                                                 std::uint16_t port, platform::Clock& clock) {
    auto stored = backend.child.lock();
    if (stored.poisoned()) return std::unexpected(std::string(backend_uncheckable));
    if (!stored->has_value()) return std::unexpected(std::string(backend_stopped));
    auto launch = backend.launch.lock();
    if (launch.poisoned()) return std::unexpected(std::string(pair_uncheckable));
    if (!launch->has_value()) return std::unexpected(std::string(pair_ticket_unavailable));
    LaunchTicket& record = **launch;
    // A failed match spends the ticket too: with 41 stored, a call for 40 empties it, and a later
    // call for 41 gets pair_ticket_used.
    if (pid_of(**stored) != pid || record.pid != pid || record.port != port || !still_running(**stored)) {
        record.ticket.reset();
        return std::unexpected(std::string(backend_changed_restart));
    }
    // Taken out before the deadline is looked at, so an expired ticket is spent as well: the first
    // late call gets pair_ticket_expired, the next pair_ticket_used. At exactly the deadline it is
    // already expired.
    std::optional<std::string> taken = std::exchange(record.ticket, std::nullopt);
    if (!taken) return std::unexpected(std::string(pair_ticket_used));
    if (clock.monotonic_now() >= record.deadline)
        return std::unexpected(std::string(pair_ticket_expired));
    return std::move(*taken);
}

// Needs the launch lock alone, which keeps to the lock order. Matching pid and port keeps a late
// discard for an earlier launch from emptying the ticket of a newer one.
void discard_native_pair_ticket(Backend& backend, std::uint32_t pid, std::uint16_t port) {
    auto launch = backend.launch.lock();
    if (launch.poisoned() || !launch->has_value()) return;
    if ((*launch)->pid == pid && (*launch)->port == port) (*launch)->ticket.reset();
}

}  // namespace qm::backend
