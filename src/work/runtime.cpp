#include "work/runtime.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "records/json_writer.h"

namespace qm::work {

namespace {

// What the task taken in turn on this thread calls to leave the lane.
thread_local std::move_only_function<void()>* lane_exit = nullptr;

}  // namespace

void leave_lane() {
    if (lane_exit && *lane_exit) std::exchange(*lane_exit, nullptr)();
}

std::string TaskFailure::text() const {
    std::string out = "task " + std::to_string(id);
    if (kind == Kind::cancelled) return out + " was cancelled";
    out += " panicked";
    // A JSON string literal is the quoted, escaped form we want for the message.
    if (message) {
        out += " with message ";
        records::append_json_string(out, *message);
    }
    return out;
}

struct TimerHandle::Shared {
    std::atomic<int> state{0};  // 0 pending, 1 fired, 2 cancelled
};

bool TimerHandle::cancel() {
    if (!shared_) return false;
    int expected = 0;
    return shared_->state.compare_exchange_strong(expected, 2);
}

bool TimerHandle::active() const { return shared_ && shared_->state.load() == 0; }

// Shared by the runtime object and its threads, so a thread that outlives the
// Runtime (still busy with a task at shutdown) never touches freed memory.
struct Runtime::Core : std::enable_shared_from_this<Runtime::Core> {
    RuntimeOptions options;
    std::shared_ptr<platform::Clock> clock;
    platform::ClockWatch clock_watch;  // wakes the timer thread when a test moves the clock

    std::mutex m;
    std::condition_variable worker_cv;
    std::condition_variable blocking_cv;
    std::condition_variable timer_cv;
    std::deque<Job> worker_queue;
    std::deque<Job> blocking_queue;
    // The tasks taken in turn that wait for the one running; while
    // `in_turn_running`, one job of the blocking queue runs them one by one.
    std::deque<Job> in_turn_queue;
    bool in_turn_running = false;
    bool stopping = false;
    unsigned blocking_alive = 0;
    unsigned blocking_idle = 0;

    struct Timer {
        std::shared_ptr<TimerHandle::Shared> shared;
        std::function<void()> fn;
    };
    std::multimap<platform::Clock::Monotonic, Timer> timers;
    bool timer_wake = false;

    std::atomic<TaskId> last_id{0};
    std::vector<std::thread> workers;
    std::thread timer_thread;

    void worker_loop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m);
                worker_cv.wait(lock, [&] { return stopping || !worker_queue.empty(); });
                if (worker_queue.empty()) return;  // stopping and drained
                job = std::move(worker_queue.front());
                worker_queue.pop_front();
            }
            job(false);
        }
    }

    static void blocking_loop(std::shared_ptr<Core> self) {
        std::unique_lock lock(self->m);
        for (;;) {
            if (self->blocking_queue.empty()) {
                if (self->stopping) break;
                ++self->blocking_idle;
                const bool woke = self->blocking_cv.wait_for(lock, self->options.blocking_keep_alive, [&] {
                    return self->stopping || !self->blocking_queue.empty();
                });
                --self->blocking_idle;
                if (!woke || self->blocking_queue.empty()) break;  // idle too long, or stopping
            }
            Job job = std::move(self->blocking_queue.front());
            self->blocking_queue.pop_front();
            lock.unlock();
            job(false);
            job = nullptr;  // release what the job captured before idling
            lock.lock();
        }
        --self->blocking_alive;
    }

    // The blocking job that runs the tasks taken in turn until none waits.
    static void run_in_turn(const std::shared_ptr<Core>& self, bool cancelled) {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(self->m);
                if (self->in_turn_queue.empty()) {
                    self->in_turn_running = false;
                    return;
                }
                job = std::move(self->in_turn_queue.front());
                self->in_turn_queue.pop_front();
                cancelled = cancelled || self->stopping;
            }
            // A task that leaves the lane hands the rest of the queue to a
            // new blocking job and goes on alone; this one then ends with it.
            bool left = false;
            std::move_only_function<void()> leave = [&self, &left] {
                left = true;
                enqueue_on(*self, [self](bool c) { run_in_turn(self, c); }, Pool::blocking);
            };
            auto* outer = std::exchange(lane_exit, &leave);
            job(cancelled);
            lane_exit = outer;
            if (left) return;
        }
    }

    void timer_loop() {
        std::unique_lock lock(m);
        for (;;) {
            if (stopping) return;
            const auto now = clock->monotonic_now();
            std::vector<Timer> due;
            while (!timers.empty() && timers.begin()->first <= now) {
                due.push_back(std::move(timers.begin()->second));
                timers.erase(timers.begin());
            }
            if (!due.empty()) {
                for (auto& t : due) {
                    worker_queue.push_back([t = std::move(t)](bool cancelled) mutable {
                        int expected = 0;
                        if (!cancelled && t.shared->state.compare_exchange_strong(expected, 1)) t.fn();
                    });
                }
                worker_cv.notify_all();
                continue;
            }
            timer_wake = false;
            if (timers.empty() || !clock->moves_by_itself()) {
                timer_cv.wait(lock, [&] { return stopping || timer_wake; });
            } else {
                // Convert the deadline on the runtime's clock to real time.
                const auto wait = timers.begin()->first - now;
                timer_cv.wait_for(lock, wait, [&] { return stopping || timer_wake; });
            }
        }
    }
};

Runtime::Runtime(RuntimeOptions options) : core_(std::make_shared<Core>()) {
    core_->options = std::move(options);
    // Not owned when it is the real clock: that one outlives the runtime.
    core_->clock = core_->options.clock ? core_->options.clock
                                        : std::shared_ptr<platform::Clock>(std::shared_ptr<void>(), &platform::system_clock());
    unsigned n = core_->options.worker_threads;
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    if (core_->options.max_blocking_threads == 0) core_->options.max_blocking_threads = 1;
    std::weak_ptr<Core> weak = core_;
    core_->clock_watch = core_->clock->watch([weak] {
        if (auto core = weak.lock()) {
            {
                std::lock_guard lock(core->m);
                core->timer_wake = true;
            }
            core->timer_cv.notify_all();
        }
    });
    // Each worker holds the core: the last handle on the runtime may be dropped
    // by a job on a worker, and that worker then outlives the runtime briefly.
    for (unsigned i = 0; i < n; ++i) core_->workers.emplace_back([core = core_] { core->worker_loop(); });
    core_->timer_thread = std::thread([core = core_.get()] { core->timer_loop(); });
}

Runtime::~Runtime() {
    shutdown();
    // Workers only run short jobs; join them. A worker cannot join itself when
    // its own job drops the runtime: it is let go and ends after that job.
    // Blocking threads hold their own reference and are not joined.
    for (auto& t : core_->workers) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    if (core_->timer_thread.joinable()) core_->timer_thread.join();
    core_->clock_watch = {};
}

void Runtime::shutdown() {
    std::deque<Job> worker_jobs, blocking_jobs, in_turn_jobs;
    {
        std::lock_guard lock(core_->m);
        if (core_->stopping) return;
        core_->stopping = true;
        // Take the jobs that have not started; the workers exit once the queue is empty.
        worker_jobs.swap(core_->worker_queue);
        blocking_jobs.swap(core_->blocking_queue);
        in_turn_jobs.swap(core_->in_turn_queue);
        for (auto& [due, timer] : core_->timers) {
            int pending = 0;
            timer.shared->state.compare_exchange_strong(pending, 2);
        }
        core_->timers.clear();
    }
    core_->worker_cv.notify_all();
    core_->blocking_cv.notify_all();
    core_->timer_cv.notify_all();
    for (auto& job : worker_jobs) job(true);
    for (auto& job : blocking_jobs) job(true);
    for (auto& job : in_turn_jobs) job(true);
}

TaskId Runtime::next_id() { return core_->last_id.fetch_add(1) + 1; }

TaskId Runtime::last_task_id() const { return core_->last_id.load(); }

unsigned Runtime::worker_count() const { return static_cast<unsigned>(core_->workers.size()); }

unsigned Runtime::blocking_thread_count() const {
    std::lock_guard lock(core_->m);
    return core_->blocking_alive;
}

void Runtime::enqueue_on(Core& core, Job job, Pool pool) {
    std::unique_lock lock(core.m);
    if (core.stopping) {
        lock.unlock();
        job(true);
        return;
    }
    if (pool == Pool::in_turn) {
        core.in_turn_queue.push_back(std::move(job));
        if (core.in_turn_running) return;
        // No task taken in turn runs: one blocking job runs this one and
        // whatever is queued behind it meanwhile.
        core.in_turn_running = true;
        job = [self = core.shared_from_this()](bool cancelled) { Core::run_in_turn(self, cancelled); };
    }
    if (pool == Pool::workers) {
        core.worker_queue.push_back(std::move(job));
        lock.unlock();
        core.worker_cv.notify_one();
        return;
    }
    core.blocking_queue.push_back(std::move(job));
    // Start a thread unless enough idle ones are already waiting for the queue.
    const bool grow =
        core.blocking_idle < core.blocking_queue.size() && core.blocking_alive < core.options.max_blocking_threads;
    if (grow) {
        ++core.blocking_alive;
        std::thread(&Core::blocking_loop, core.shared_from_this()).detach();
    }
    lock.unlock();
    core.blocking_cv.notify_one();
}

void Runtime::run_continuation(const std::shared_ptr<void>& core, std::move_only_function<void()> fn) {
    enqueue_on(*static_cast<Core*>(core.get()), [fn = std::move(fn)](bool) mutable { fn(); }, Pool::workers);
}

TimerHandle Runtime::after(std::chrono::nanoseconds delay, std::function<void()> fn) {
    auto shared = std::make_shared<TimerHandle::Shared>();
    {
        std::lock_guard lock(core_->m);
        if (core_->stopping) {
            shared->state = 2;
            return TimerHandle(shared);
        }
        const auto due =
            core_->clock->monotonic_now() + std::chrono::duration_cast<platform::Clock::Monotonic::duration>(delay);
        core_->timers.emplace(due, Core::Timer{shared, std::move(fn)});
        core_->timer_wake = true;
    }
    core_->timer_cv.notify_all();
    return TimerHandle(shared);
}

}  // namespace qm::work
