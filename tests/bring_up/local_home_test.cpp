// The owner's rules that no interleaving of verbs decides: a start admitted
// and not yet ended counts as the home in use, and the data folder's lock is
// held without a break from a piece of work's end to the start that follows
// it, and for a moment only while nothing else holds it; a later start
// stands in for an earlier one only when it does all that one would.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bring_up/home_owner_private.h"
#include "platform/files.h"

namespace qm::bring_up {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct OwnerFolder : ::testing::Test {
    fs::path dir;
    LocalHome home;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qm-owner-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path lock_file() const { return dir / "backend.lock"; }
    // Whether anybody holds the folder's lock, asked through a file
    // description of our own, which every holder's lock keeps out.
    bool locked() const {
        auto probe = platform::FileLock::try_lock(lock_file());
        return !probe && probe.error().held_elsewhere;
    }
};

TEST_F(OwnerFolder, AStartAdmittedAndNotEndedCountsAsTheHomeInUse) {
    struct Case {
        const char* name;
        // Brings the home into the state; what it returns lives on while the claim is made.
        std::function<std::vector<LocalHome::Admitted>(LocalHome&)> before;
        bool in_use;
    };
    const Case cases[] = {
        {"nothing", [](LocalHome&) { return std::vector<LocalHome::Admitted>{}; }, false},
        {"a start admitted",
         [](LocalHome& h) {
             std::vector<LocalHome::Admitted> kept;
             kept.push_back(std::move(*h.admit_start(true)));
             return kept;
         },
         true},
        {"a start that ended", [](LocalHome& h) { (void)h.admit_start(true); return std::vector<LocalHome::Admitted>{}; },
         false},
        {"a start a caller waits on",
         [](LocalHome& h) {
             std::vector<LocalHome::Admitted> kept;
             kept.push_back(std::move(*h.admit_start_now(false)));
             return kept;
         },
         true},
        {"the start after a piece of work",
         [](LocalHome& h) {
             const auto claim = h.claim_work(HomeWork::backup);
             std::vector<LocalHome::Admitted> kept;
             kept.push_back(std::move(*h.end_work(true, claim->generation, false)));
             return kept;
         },
         true},
        {"a backend up",
         [](LocalHome& h) {
             h.backend_up();
             return std::vector<LocalHome::Admitted>{};
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHome fresh;
        const auto kept = c.before(fresh);
        const auto claim = fresh.claim_work(HomeWork::backup);
        ASSERT_TRUE(claim.has_value());
        EXPECT_EQ(claim->was_in_use, c.in_use);
    }
}

TEST_F(OwnerFolder, AWorksEndHandsTheFolderToTheStartAfterItWithoutABreak) {
    struct Case {
        const char* name;
        std::optional<bool> restart;
        bool stop_during;  // a stop came while the work ran
        bool start_asked;  // a start was asked for during the work
        bool starts;
    };
    const Case cases[] = {
        {"restarted", true, false, false, true},
        {"kept stopped", false, false, true, false},
        {"a start asked for meanwhile", std::nullopt, false, true, true},
        {"nothing asked", std::nullopt, false, false, false},
        {"stopped meanwhile", true, true, false, false},
        {"stopped, then a start asked", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHome fresh;
        ASSERT_TRUE(fresh.hold_folder(lock_file()).has_value());
        const auto claim = fresh.claim_work(HomeWork::restore);
        ASSERT_TRUE(claim.has_value());
        if (c.stop_during) fresh.advance();
        if (c.start_asked) {
            EXPECT_FALSE(fresh.admit_start(true).has_value()) << "a start ran during the work";
        }
        auto start = fresh.end_work(c.restart, claim->generation, false);
        EXPECT_EQ(start.has_value(), c.starts);
        // Held by the start it handed over, or let go of at once.
        EXPECT_EQ(locked(), c.starts);
        start.reset();
        EXPECT_FALSE(locked()) << "held with nothing left to hold it";
    }
}

TEST_F(OwnerFolder, AMomentHoldsTheFolderOnlyWhileNothingElseDoes) {
    {
        auto moment = home.hold_folder_for_moment(lock_file());
        ASSERT_TRUE(moment.has_value());
        EXPECT_TRUE(locked());
    }
    EXPECT_FALSE(locked()) << "a moment kept the folder";

    // A moment on top of a backend of ours leaves the folder to the backend.
    home.backend_up();
    ASSERT_TRUE(home.hold_folder(lock_file()).has_value());
    { EXPECT_TRUE(home.hold_folder_for_moment(lock_file()).has_value()); }
    EXPECT_TRUE(locked());
    home.backend_down();
    EXPECT_FALSE(locked());

    // A start admitted during a moment holds on after it.
    std::optional<LocalHome::Admitted> start;
    {
        auto moment = home.hold_folder_for_moment(lock_file());
        ASSERT_TRUE(moment.has_value());
        start.emplace(std::move(*home.admit_start(true)));
    }
    EXPECT_TRUE(locked()) << "the folder was let go of between the moment and its start";
    start.reset();
    EXPECT_FALSE(locked());
}

TEST_F(OwnerFolder, AnotherProgramsHoldIsWaitedForAMomentAndThenRefused) {
    // Held for longer than the wait: refused as held elsewhere.
    home.set_folder_wait(50ms);
    {
        auto other = platform::FileLock::try_lock(lock_file());
        ASSERT_TRUE(other.has_value());
        auto moment = home.hold_folder_for_moment(lock_file());
        ASSERT_FALSE(moment.has_value());
        EXPECT_TRUE(moment.error().held_elsewhere);
        EXPECT_FALSE(home.hold_folder(lock_file()).has_value());
    }
    EXPECT_FALSE(locked()) << "a refused moment left the folder held";

    // Let go of within the wait: taken.
    home.set_folder_wait(30s);
    auto other = std::make_optional(*platform::FileLock::try_lock(lock_file()));
    std::thread letting_go([&other] {
        std::this_thread::sleep_for(100ms);
        other.reset();
    });
    auto moment = home.hold_folder_for_moment(lock_file());
    letting_go.join();
    EXPECT_TRUE(moment.has_value()) << "another program's moment failed this one";
}

TEST_F(OwnerFolder, TheHolderTakesTheFileItsLockFilesPathNamesAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const auto make = [](const fs::path& file) {
        std::ofstream made(file);
        made << "another file";
    };
    const Case cases[] = {
        {"removed", [](const fs::path& file) { fs::remove(file); }},
        {"removed and made again",
         [&](const fs::path& file) {
             fs::remove(file);
             make(file);
         }},
        {"replaced by another regular file",
         [&](const fs::path& file) {
             make(file.string() + ".new");
             fs::rename(file.string() + ".new", file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHome fresh;
        ASSERT_TRUE(fresh.hold_folder(lock_file()).has_value());
        c.change(lock_file());
        if (c.name != std::string_view("removed")) {
            EXPECT_FALSE(locked()) << "the change left the path's file locked";
        }
        // Another program holds the path's file meanwhile: the holder keeps its own and looks again.
        {
            auto other = platform::FileLock::try_lock(lock_file());
            ASSERT_TRUE(other.has_value());
            fresh.keep_folder_lock_named();
            EXPECT_TRUE(fresh.holds_folder());
        }
        EXPECT_FALSE(locked()) << "the holder took the file while another held it";
        fresh.keep_folder_lock_named();
        EXPECT_TRUE(locked()) << "the holder did not take the path's file again";
        EXPECT_TRUE(fresh.holds_folder());
        fresh.backend_down();
        EXPECT_FALSE(locked()) << "the file taken again was not let go with the folder";
    }
}

TEST_F(OwnerFolder, AStartCalledOffStopsWaitingForAnotherProgramsHold) {
    // A wait no test outlasts: only the call-off ends it.
    home.set_folder_wait(std::chrono::hours(1));
    auto other = platform::FileLock::try_lock(lock_file());
    ASSERT_TRUE(other.has_value());
    int asked = 0;
    const auto held = home.hold_folder(lock_file(), [&] { return ++asked == 3; });
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().held_elsewhere);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(home.holds_folder());
}

TEST_F(OwnerFolder, ALaterStartStandsInForAnEarlierOneOnlyWhenItDoesAllThatOneWould) {
    struct Start {
        bool open_live;
        bool as_wished;
    };
    struct Case {
        const char* name;
        Start earlier;
        Start later;
        bool superseded;
    };
    const Case cases[] = {
        {"the same start twice", {false, false}, {false, false}, true},
        {"the later one opens the live window too", {false, false}, {true, false}, true},
        {"the later one leaves out the live window", {true, false}, {false, false}, false},
        {"both follow the wish", {true, true}, {true, true}, true},
        {"the later one runs the home whatever the wish", {true, true}, {true, false}, true},
        // A start asked for by the user is not dropped for one the saved wish may keep from running.
        {"the later one follows the wish", {true, false}, {true, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto earlier = home.admit_start(c.earlier.open_live, c.earlier.as_wished);
        ASSERT_TRUE(earlier.has_value());
        EXPECT_FALSE(home.superseded(earlier->ticket(), c.earlier.open_live)) << "before any later start";
        auto later = home.admit_start(c.later.open_live, c.later.as_wished);
        ASSERT_TRUE(later.has_value());
        EXPECT_EQ(home.superseded(earlier->ticket(), c.earlier.open_live), c.superseded);
        EXPECT_FALSE(home.superseded(later->ticket(), c.later.open_live)) << "the latest start";
    }
}

TEST_F(OwnerFolder, AWaitForWhatAKilledRunLeftIsWorkThatAStopCallsNoStartThroughAndThatHandsOnItsStart) {
    struct Case {
        const char* name;
        bool of_a_start;   // the start's own settle, else the launch's
        bool stop_during;  // a stop or hold came while it waited
        bool start_asked;  // a start was asked for while it waited
        bool next_start;   // a start is admitted at its end
        // Its guard dropped without ending it, as when the settle unwinds:
        // the start asked for meanwhile is called off then.
        bool unwinds = false;
    };
    const Case cases[] = {
        {"a start's, nothing asked", true, false, false, false},
        // The start goes on once the wait is over and does what the later one would.
        {"a start's, a start asked meanwhile", true, false, true, false},
        {"a start's, stopped meanwhile", true, true, false, false},
        {"a start's, stopped, then a start asked", true, true, true, true},
        {"the launch's, nothing asked", false, false, false, false},
        {"the launch's, a start asked meanwhile", false, false, true, true},
        {"the launch's, stopped, then a start asked", false, true, true, true},
        {"a start's, stopped, then a start asked, unwound", true, true, true, false, true},
        {"the launch's, a start asked meanwhile, unwound", false, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHome fresh;
        ASSERT_TRUE(fresh.hold_folder(lock_file()).has_value());
        std::optional<LocalHome::Admitted> start;
        std::optional<LocalHome::InFlight> in_flight;
        if (c.of_a_start) {
            start.emplace(std::move(*fresh.admit_start(true, true)));
            in_flight.emplace(fresh);
        }
        const StartTicket* ticket = start ? &start->ticket() : nullptr;
        auto settle = fresh.begin_settle(ticket);
        ASSERT_TRUE(settle.has_value());
        EXPECT_EQ(fresh.work(), HomeWork::settle);
        EXPECT_EQ(fresh.claim_work(HomeWork::backup), std::unexpected(HomeWork::settle)) << "other work began";
        // A verb that stops the home does not wait for the start behind the wait.
        EXPECT_TRUE(fresh.wait_for_starts(0ms)) << "the waiting start still counts as in flight";
        if (c.stop_during) fresh.advance();
        if (c.start_asked) {
            EXPECT_FALSE(fresh.admit_start(true).has_value()) << "a start ran beside the wait";
            EXPECT_EQ(fresh.phase(), HomePhase::starting) << "the start behind the wait did not show";
        }
        EXPECT_FALSE(fresh.begin_settle(nullptr).has_value()) << "a second wait began beside the first";

        std::optional<LocalHome::Admitted> next;
        if (c.unwinds) settle.reset();
        else if (auto ended = settle->end(false)) next.emplace(std::move(*ended));
        EXPECT_EQ(next.has_value(), c.next_start);
        EXPECT_EQ(fresh.work(), std::nullopt);
        if (start) {
            EXPECT_FALSE(fresh.wait_for_starts(0ms)) << "the start went on without counting as in flight";
            EXPECT_EQ(fresh.is_current(start->ticket().generation), !c.stop_during);
        }
        in_flight.reset();
        start.reset();
        next.reset();
        if (c.unwinds) {
            auto again = fresh.begin_settle(nullptr);
            ASSERT_TRUE(again.has_value()) << "the unwound wait still counts as work";
            EXPECT_FALSE(again->end(false).has_value()) << "the start asked for during the unwound wait went later";
        }
        // At the exit no start follows a wait, whatever was asked for.
        auto at_exit = fresh.begin_settle(nullptr);
        ASSERT_TRUE(at_exit.has_value());
        EXPECT_FALSE(fresh.admit_start(true).has_value());
        EXPECT_FALSE(at_exit->end(true).has_value()) << "a start followed a wait at the exit";
    }
    // Not begun while other work runs: that work waits for the settle instead.
    ASSERT_TRUE(home.claim_work(HomeWork::backup).has_value());
    EXPECT_FALSE(home.begin_settle(nullptr).has_value());
    EXPECT_EQ(home.work(), HomeWork::backup);
}

TEST_F(OwnerFolder, TheLaunchSettlesOnlyAFolderItTakesFreeAndEachTakingIsSettledAnew) {
    struct Case {
        const char* name;
        // Holds the folder as the case says; what it returns lives on while the settle is asked for.
        std::function<std::optional<LocalHome::Moment>(LocalHome&, const fs::path&)> before;
        bool settles;
    };
    const Case cases[] = {
        {"free", [](LocalHome&, const fs::path&) { return std::optional<LocalHome::Moment>{}; }, true},
        {"a settle holds it",
         [](LocalHome& h, const fs::path& lock) { return h.hold_free_folder_to_settle(lock); }, false},
        {"a moment of ours holds it",
         [](LocalHome& h, const fs::path& lock) { return std::make_optional(std::move(*h.hold_folder_for_moment(lock))); },
         false},
        {"a backend of ours holds it",
         [](LocalHome& h, const fs::path& lock) {
             h.backend_up();
             (void)h.hold_folder(lock);
             return std::optional<LocalHome::Moment>{};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHome fresh;
        const auto kept = c.before(fresh, lock_file());
        auto settle = fresh.hold_free_folder_to_settle(lock_file());
        EXPECT_EQ(settle.has_value(), c.settles);
        EXPECT_EQ(fresh.work(), std::nullopt) << "the check alone showed as work";
    }
    // Another program holds it: no settle, and nothing of ours holds it afterwards.
    {
        auto other = platform::FileLock::try_lock(lock_file());
        ASSERT_TRUE(other.has_value());
        EXPECT_FALSE(home.hold_free_folder_to_settle(lock_file()).has_value());
        EXPECT_FALSE(home.holds_folder());
    }
    // Put right once per taking of the lock: whoever held it in between may have left something.
    {
        auto settle = home.hold_free_folder_to_settle(lock_file());
        ASSERT_TRUE(settle.has_value());
        EXPECT_FALSE(home.folder_settled());
        home.mark_folder_settled();
        EXPECT_TRUE(home.folder_settled());
    }
    EXPECT_FALSE(locked());
    ASSERT_TRUE(home.hold_folder(lock_file()).has_value());
    EXPECT_FALSE(home.folder_settled()) << "a folder taken again counted as put right";
}

}  // namespace
}  // namespace qm::bring_up
