#pragma once
// Reading a child's standard output and error together, so that neither pipe
// can fill up and stall the child while we wait on the other.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace qm::platform {

enum class OutputStream { out, err };

// Both output pipes of a child (spawned with Stdio::pipe() for each), read in
// turns by the caller, never blocking for longer than it asks. A pipe that
// reaches its end is closed. Made while the child is unreaped, a wait also
// ends when the child does, so a caller polling its exit learns of it at once.
class ChildOutputPipes {
public:
    using OnPiece = std::function<void(OutputStream, std::string_view)>;

    explicit ChildOutputPipes(Child& child);

    // Waits up to `timeout` for output on either pipe or for the child's end
    // (reported once; a negative timeout waits until something happens), then
    // reads once from each pipe that is ready and hands each piece to
    // on_piece. A read failure closes that pipe and is answered with the
    // system's text; so is a failed wait, which closes both.
    std::expected<void, std::string> pump(std::chrono::milliseconds timeout, const OnPiece& on_piece);

    // Whether either pipe is still open.
    bool open() const { return out_ || err_; }
    // Whether a wait ends by itself when the child does (the system can tell).
    bool tells_exit() const { return tells_exit_; }
    // Stops reading: closes both pipes.
    void close();

private:
    UniqueFd out_;
    UniqueFd err_;
    UniqueFd exit_;  // readable once the child has ended; closed after it said so
    bool tells_exit_ = false;
};

// How long reading goes on once the child has ended and what it left in its
// group was killed: only a process that left the group can hold a pipe then.
inline constexpr std::chrono::milliseconds after_end_read_limit{2000};

// Takes both output pipes of the child and reads them until both end. Each
// piece of standard output is handed to on_stdout; standard error is read and
// dropped. Once the child has ended (it stays unreaped), whatever it left
// running in its process group is killed and the pipes are read for at most
// `after_end`, so a helper holding them cannot keep the caller waiting.
// Fails with the system's text when polling or reading fails.
std::expected<void, std::string> drain_child_output(Child& child,
                                                    const std::function<void(std::string_view)>& on_stdout,
                                                    std::chrono::milliseconds after_end = after_end_read_limit);

}  // namespace qm::platform
