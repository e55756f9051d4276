#include "work/detached_thread.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "work/error_line.h"
#include "work/fatal.h"

namespace qm::work {

namespace {

// Never destroyed: a thread may end while the process's statics go.
struct Registry {
    std::mutex m;
    std::condition_variable ended;
    std::size_t running = 0;
};

Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

void run_guarded(const std::string& name, std::move_only_function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        write_error_line(name + " panicked: ", e.what());
    } catch (...) {
        write_error_line(name + " panicked", "");
    }
}

}  // namespace

void spawn_detached(std::string name, std::move_only_function<void()> body) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.m);
        ++r.running;
    }
    try {
        std::thread([name = std::move(name), body = std::move(body)]() mutable {
            {
                // What the work holds goes before the thread counts as ended.
                auto work = std::move(body);
                run_guarded(name, work);
            }
            Registry& reg = registry();
            std::lock_guard lock(reg.m);
            --reg.running;
            reg.ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        work::fatal("failed to spawn thread");
    }
}

std::size_t detached_running() {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    return r.running;
}

bool drain_detached(std::chrono::milliseconds limit, platform::Clock& clock) {
    Registry& r = registry();
    const auto deadline = clock.monotonic_now() + limit;
    // A clock that moves only when told to wakes the wait on each move; the
    // registry outlives any late call of this.
    const platform::ClockWatch watch = clock.watch([&r] {
        std::lock_guard lock(r.m);
        r.ended.notify_all();
    });
    std::unique_lock lock(r.m);
    for (;;) {
        if (r.running == 0) return true;
        const auto now = clock.monotonic_now();
        if (now >= deadline) return false;
        if (clock.moves_by_itself())
            r.ended.wait_for(lock, deadline - now);
        else
            r.ended.wait(lock);
    }
}

}  // namespace qm::work
