#pragma once
// The command table: one row per command a page may call, naming its kind
// (synchronous or asynchronous) and where a synchronous body runs, the
// argument keys it reads in order, the window guard it runs and its body.
//
// A command is registered only once its body exists; until then its name is
// not found. Adding one is one row in command_table.cpp, e.g.
//
//   sync_command("local_server_stop", shell::check_shell_caller,
//                [](const CommandCall& c) {
//                    return reply_of(shell::stop_local_server(c.app, c.arg<bool>(0),
//                                                             c.arg<std::optional<std::uint64_t>>(1)));
//                },
//                {{"forget", ArgType::boolean}, {"minutes", ArgType::optional_u64}}),
//
// A synchronous body that waits on a child, a pipe or the network runs off the
// main thread and answers from there, with the same reply and after the events
// it emitted, so the page cannot tell: blocking_command runs it on the
// runtime's blocking pool beside everything else, in_turn_command in the one
// lane where such bodies run one at a time in the order they were called (the
// verbs on the local home, which must not overtake one another).
//
//   async_command("local_server_restore", shell::check_shell_caller,
//                 [](CommandTask task) {
//                     task.answer_from_blocking([task] { return reply_of(restore(task.app(), task.arg<std::string>(0))); },
//                                               "本机恢复未完成，请检查当前服务状态");
//                 },
//                 {{"file", ArgType::text}}),
//
// The dispatcher (dispatcher.h) takes the calling window, reads the declared
// keys, runs the guard and only then the body, so a body starts with its
// window already accepted and its arguments read. A guard or body never sees
// a call it must not answer: the dispatcher answers every refusal itself.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/reply.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "records/command_args.h"

namespace qm::commands {

using records::ArgDecl;
using records::ArgType;
using records::ArgValue;

// What a synchronous body is given: the application, the calling window and
// the values of its declared keys, in declaration order (each as the
// alternative of records::ArgValue its ArgType names).
struct CommandCall {
    const framework::App& app;
    const framework::Caller& window;
    std::string_view command;
    const std::vector<ArgValue>& args;

    template <class T>
    const T& arg(std::size_t index) const {
        return std::get<T>(args.at(index));
    }
};

// An asynchronous command's task. It owns the call from the moment the
// dispatcher starts it until it answers; copies share the one call. Runs on
// the runtime's workers; put anything that blocks on the blocking pool.
class CommandTask {
public:
    CommandTask(framework::App app, framework::Caller window, std::string command, framework::Responder responder);

    const framework::App& app() const;
    const framework::Caller& window() const;
    std::string_view command() const;
    template <class T>
    const T& arg(std::size_t index) const {
        return std::get<T>(args().at(index));
    }
    const std::vector<ArgValue>& args() const;
    CommandCall call() const;

    // Answers the call; only the first answer counts.
    void answer(const Outcome& outcome) const;
    bool answered() const;

    // Runs `work` on the blocking pool and answers with its outcome, without
    // holding a worker while it runs. When the work does not finish (it threw,
    // or the runtime cancelled it) the answer is `unfinished`, or without one
    // the runtime's own text ("task 7 panicked", "task 7 was cancelled").
    // `after` runs once the work has ended, whatever its result, before the
    // answer (to release a busy flag).
    void answer_from_blocking(std::function<Outcome()> work, std::optional<std::string> unfinished = std::nullopt,
                              std::function<void()> after = {}) const;

    // For the dispatcher: the values read from the call's arguments.
    void set_args(std::vector<ArgValue> args) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using Guard = std::expected<void, std::string> (*)(const framework::Caller& window);
using SyncBody = Outcome (*)(const CommandCall& call);
using AsyncBody = void (*)(CommandTask task);

// The argument keys of a command, in the order they are read.
class ArgList {
public:
    static constexpr std::size_t capacity = 6;
    constexpr ArgList() = default;
    constexpr ArgList(std::initializer_list<ArgDecl> decls) {
        if (decls.size() > capacity) throw std::logic_error("too many argument keys");
        for (const ArgDecl& d : decls) decls_[count_++] = d;
    }
    constexpr std::span<const ArgDecl> span() const { return {decls_.data(), count_}; }

private:
    std::array<ArgDecl, capacity> decls_{};
    std::size_t count_ = 0;
};

// Where a synchronous body runs.
enum class SyncOn {
    main_thread,    // before dispatch returns
    blocking_pool,  // on the runtime's blocking pool, beside other work
    in_turn,        // on the blocking pool, one at a time in the order called
};

struct CommandRow {
    std::string_view name;
    Guard guard = nullptr;
    ArgList args;
    SyncBody sync = nullptr;   // exactly one of sync and async is set
    AsyncBody async = nullptr;
    SyncOn sync_on = SyncOn::main_thread;
};

constexpr CommandRow sync_command(std::string_view name, Guard guard, SyncBody body, ArgList args = {}) {
    return CommandRow{name, guard, args, body, nullptr, SyncOn::main_thread};
}
constexpr CommandRow blocking_command(std::string_view name, Guard guard, SyncBody body, ArgList args = {}) {
    return CommandRow{name, guard, args, body, nullptr, SyncOn::blocking_pool};
}
constexpr CommandRow in_turn_command(std::string_view name, Guard guard, SyncBody body, ArgList args = {}) {
    return CommandRow{name, guard, args, body, nullptr, SyncOn::in_turn};
}
constexpr CommandRow async_command(std::string_view name, Guard guard, AsyncBody body, ArgList args = {}) {
    return CommandRow{name, guard, args, nullptr, body, SyncOn::main_thread};
}

// Command names are 6 to 27 bytes long, and none has 7.
inline constexpr std::size_t shortest_name = 6;
inline constexpr std::size_t longest_name = 27;

// Rows grouped by the byte length of their names. Finding a name is one
// branch on its length and a byte comparison with each name of that length:
// no hashing, no allocation.
class CommandTable {
public:
    // Throws std::logic_error for a row without guard or body, a name of a
    // length no command has, or a name given twice.
    explicit CommandTable(std::span<const CommandRow> rows);

    // The row of exactly this name (case-sensitive, whole name), or null.
    const CommandRow* find(std::string_view name) const noexcept;
    std::span<const CommandRow> rows() const { return rows_; }

private:
    std::span<const CommandRow> rows_;
    std::array<std::vector<const CommandRow*>, longest_name + 1> by_length_;
};

// The application's commands.
const CommandTable& command_table();

}  // namespace qm::commands
