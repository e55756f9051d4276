#pragma once
// The asynchronous runtime: a fixed pool of worker threads for short tasks, a
// blocking pool that grows with demand for work that waits (dialogs, child
// processes, files, network), and timers.
//
// Every task gets a number from one monotonic counter shared by both pools.
// An exception that escapes a task is caught at the task's boundary and turns
// into a TaskFailure, whose text() reads "task 7 panicked with message \"...\"".
//
// Besides, one lane of blocking tasks taken in turn: they run on the blocking
// pool one at a time, in the order they were spawned, while every other task
// goes on beside them.
//
// Usage:
//   auto h = runtime.spawn_blocking([] { return ask_user(); });
//   h.then([](std::expected<bool, TaskFailure> r) { ... });   // on a worker, later
//   auto r = h.join();                                      // or block for it
//
// All members are safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/clock.h"

namespace qm::work {

using TaskId = std::uint64_t;

// Why a task gave no result.
struct TaskFailure {
    enum class Kind { panicked, cancelled };
    TaskId id = 0;
    Kind kind = Kind::panicked;
    std::optional<std::string> message;  // what() of a std::exception, else none

    // "task {id} panicked", "task {id} panicked with message \"{message}\"" (the
    // message quoted and escaped) or "task {id} was cancelled".
    std::string text() const;
};

namespace detail {

// Completion state shared by a task and its handles.
template <class T>
struct TaskState {
    using Result = std::expected<T, TaskFailure>;
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result> result;
    std::function<void(Result)> continuation;  // run once, on a worker
};

// Stores the closure's outcome, catching what it throws.
template <class T, class F>
std::expected<T, TaskFailure> run_guarded(TaskId id, F& fn) {
    try {
        if constexpr (std::is_void_v<T>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (const std::exception& e) {
        return std::unexpected(TaskFailure{id, TaskFailure::Kind::panicked, std::string(e.what())});
    } catch (...) {
        return std::unexpected(TaskFailure{id, TaskFailure::Kind::panicked, std::nullopt});
    }
}

}  // namespace detail

class Runtime;

// A handle to a spawned task. Copyable; every copy sees the same result.
// Dropping every handle does not cancel the task.
template <class T>
class TaskHandle {
public:
    using Result = std::expected<T, TaskFailure>;

    TaskId id() const { return id_; }

    bool is_finished() const {
        std::lock_guard lock(state_->m);
        return state_->result.has_value();
    }

    // Blocks until the task ends. Do not call it on the main thread for a task
    // that needs the main thread (a dialog, a window): that would deadlock.
    Result join() const {
        std::unique_lock lock(state_->m);
        state_->cv.wait(lock, [&] { return state_->result.has_value(); });
        return *state_->result;
    }

    // Waits at most `timeout`; nothing when the task is still running then.
    std::optional<Result> join_for(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(state_->m);
        if (!state_->cv.wait_for(lock, timeout, [&] { return state_->result.has_value(); })) return std::nullopt;
        return *state_->result;
    }

    // Runs `fn(result)` on a worker once the task has ended, without holding a
    // thread while waiting. Only one continuation per task; a second call
    // replaces a continuation that has not run yet.
    void then(std::function<void(Result)> fn) const;

private:
    friend class Runtime;
    TaskHandle(TaskId id, std::shared_ptr<detail::TaskState<T>> state, std::shared_ptr<void> core)
        : id_(id), state_(std::move(state)), core_(std::move(core)) {}
    TaskId id_;
    std::shared_ptr<detail::TaskState<T>> state_;
    std::shared_ptr<void> core_;  // the runtime's shared core, kept for then()
};

// A scheduled timer. cancel() stops it if it has not fired yet.
class TimerHandle {
public:
    TimerHandle() = default;
    // True when this call stopped the timer before it fired.
    bool cancel();
    bool active() const;

private:
    friend class Runtime;
    struct Shared;
    explicit TimerHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

struct RuntimeOptions {
    unsigned worker_threads = 0;           // 0: the number of cores, at least 2
    unsigned max_blocking_threads = 512;   // the blocking pool never grows past this
    std::chrono::milliseconds blocking_keep_alive{10'000};  // idle blocking threads end after this
    // The timers' clock. None: the real clock (an application's runtime gets
    // the application's clock).
    std::shared_ptr<platform::Clock> clock = {};
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Cancels tasks that have not started ("task N was cancelled") and stops the
    // timers. Threads still running a task are left to finish it on their own.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A short task on a worker thread.
    template <class F>
    auto spawn(F fn) -> TaskHandle<std::invoke_result_t<F&>> {
        return submit<F>(std::move(fn), Pool::workers);
    }

    // A task that may block, on the blocking pool. The pool starts a new thread
    // whenever no idle one is waiting, up to max_blocking_threads.
    template <class F>
    auto spawn_blocking(F fn) -> TaskHandle<std::invoke_result_t<F&>> {
        return submit<F>(std::move(fn), Pool::blocking);
    }

    // A task that may block, run on the blocking pool after every task spawned
    // in turn before it has ended, and before any spawned in turn after it.
    template <class F>
    auto spawn_blocking_in_turn(F fn) -> TaskHandle<std::invoke_result_t<F&>> {
        return submit<F>(std::move(fn), Pool::in_turn);
    }

    // Runs `fn` on a worker once `delay` has passed on the runtime's clock
    // (on a clock that does not move by itself: once a test has moved it so far).
    TimerHandle after(std::chrono::nanoseconds delay, std::function<void()> fn);

    // Observability for diagnostics and tests.
    unsigned worker_count() const;
    unsigned blocking_thread_count() const;  // blocking threads alive now
    TaskId last_task_id() const;             // 0 before the first task

    // Stops accepting work and cancels what has not started. Idempotent.
    void shutdown();

private:
    template <class T>
    friend class TaskHandle;

    struct Core;
    using Job = std::move_only_function<void(bool cancelled)>;
    enum class Pool { workers, blocking, in_turn };

    TaskId next_id();
    // Queues a job; once the runtime has shut down the job runs at once with
    // cancelled = true.
    void enqueue(Job job, Pool pool) { enqueue_on(*core_, std::move(job), pool); }

    template <class F>
    auto submit(F fn, Pool pool) -> TaskHandle<std::invoke_result_t<F&>> {
        using T = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::TaskState<T>>();
        const TaskId id = next_id();
        std::shared_ptr<void> core = core_;
        enqueue(
            [core, id, state, fn = std::move(fn)](bool cancelled) mutable {
                typename detail::TaskState<T>::Result result =
                    cancelled ? std::unexpected(TaskFailure{id, TaskFailure::Kind::cancelled, std::nullopt})
                              : detail::run_guarded<T>(id, fn);
                complete<T>(core, state, std::move(result));
            },
            pool);
        return TaskHandle<T>(id, std::move(state), std::move(core));
    }

    template <class T>
    static void complete(const std::shared_ptr<void>& core, const std::shared_ptr<detail::TaskState<T>>& state,
                         std::expected<T, TaskFailure> result) {
        std::function<void(std::expected<T, TaskFailure>)> next;
        {
            std::lock_guard lock(state->m);
            state->result = result;
            next = std::move(state->continuation);
            state->continuation = nullptr;
        }
        state->cv.notify_all();
        if (next)
            run_continuation(core, [next = std::move(next), result = std::move(result)]() mutable { next(std::move(result)); });
    }

    // Runs a continuation on a worker, or inline when the runtime has shut down.
    static void run_continuation(const std::shared_ptr<void>& core, std::move_only_function<void()> fn);
    static void enqueue_on(Core& core, Job job, Pool pool);

    std::shared_ptr<Core> core_;
};

template <class T>
void TaskHandle<T>::then(std::function<void(Result)> fn) const {
    std::unique_lock lock(state_->m);
    if (state_->result) {
        Result r = *state_->result;
        lock.unlock();
        Runtime::run_continuation(core_, [fn = std::move(fn), r = std::move(r)]() mutable { fn(std::move(r)); });
        return;
    }
    state_->continuation = std::move(fn);
}

// Called from a task taken in turn: the tasks spawned in turn after it may
// start now, while it goes on. Anywhere else, or a second time, nothing.
void leave_lane();

}  // namespace qm::work
