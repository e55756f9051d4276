#pragma once
// A mutex over a value that remembers when an operation failed abnormally
// while holding it: a guard destroyed during exception unwinding marks the
// lock poisoned. A poisoned lock is never repaired; it still locks, and its
// users answer the poisoned state with their own fixed results.
//
//   PoisonLock<std::optional<int>> slot;
//   auto guard = slot.lock();
//   if (guard.poisoned()) return fallback;
//   *guard = 3;

#include <exception>
#include <mutex>
#include <optional>

namespace qm::platform {

template <class T>
class PoisonLock {
public:
    class Guard {
        struct Adopt {
            explicit Adopt() = default;
        };

    public:
        // Only try_lock can name Adopt: a guard over a mutex it already holds.
        Guard(PoisonLock& owner, std::unique_lock<std::mutex> held, Adopt)
            : owner_(owner), lock_(std::move(held)), exceptions_at_entry_(std::uncaught_exceptions()),
              was_poisoned_(owner.poisoned_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
        }

        // Whether the lock was poisoned when this guard took it.
        bool poisoned() const { return was_poisoned_; }
        T& operator*() const { return owner_.value_; }
        T* operator->() const { return &owner_.value_; }

    private:
        friend class PoisonLock;
        explicit Guard(PoisonLock& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()),
              was_poisoned_(owner.poisoned_) {}

        PoisonLock& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
        bool was_poisoned_;
    };

    PoisonLock() = default;
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    // Blocks until the lock is free; check Guard::poisoned() before using the value.
    Guard lock() { return Guard(*this); }

    // Takes the lock only when it is free at once; none while someone holds it.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) return std::nullopt;
        return std::optional<Guard>(std::in_place, *this, std::move(held), typename Guard::Adopt{});
    }

    bool is_poisoned() {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    T value_{};
};

}  // namespace qm::platform
