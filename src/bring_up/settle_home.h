#pragma once
// The data folder put right after a killed run of the program
// (backend/earlier_run.h), as the home's owner does it before a start or a
// piece of work, and at launch for a home that does not start then: with the
// folder the saved state copies backups to, and keeping for the windows what
// the user should learn of.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "backend/earlier_run.h"
#include "framework/app.h"
#include "places/home_layout.h"
#include "platform/poison_lock.h"

namespace qm::bring_up {

// What settling did that the windows tell the user, in the language the
// user chose there: when a cut restore's home was last put back (on the
// application's clock, in milliseconds), until a window has been told.
struct HomeNotices {
    platform::PoisonLock<std::optional<std::uint64_t>> put_back_at;
};

// settle_data_folder on the layout; a home it put back is kept in
// HomeNotices and the windows are told through the work listeners (the
// shell shows the status, which carries it). Fails as settle_data_folder
// does; `waiting` as for it.
std::expected<void, std::string> settle_home_folder(const framework::App& app, const places::HomeLayout& layout,
                                                    const backend::EarlierRunCancel& cancelled = {},
                                                    const backend::EarlierRunWaiting& waiting = {});

struct StartTicket;

// settle_home_folder as the home's owner runs it while this program holds
// the data folder: at launch for a home that does not start (`start` none),
// or as a start's own first step. Once it finds something the killed run
// left still running and waits for it, the wait is the work `settle`
// (LocalHome::begin_settle) until the settle is over, unless other work
// runs by then; a start asked for meanwhile goes at its end. `called_off`
// ends it early only before that (a start called off); the exit always.
std::expected<void, std::string> settle_as_owner(const framework::App& app, const places::HomeLayout& layout,
                                                 const StartTicket* start, const std::function<bool()>& called_off);

}  // namespace qm::bring_up
