#pragma once
// The word rules: what follows a name-like word of a line that must not be
// shown, by the word and by the command the line holds.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "redaction/secret_values_private.h"

namespace qm::redaction::detail {

// The commands whose password is a flag's value, each known by a word of
// the line before the flag: a login (docker login, podman login) takes it
// after -p, sshpass after -p or attached to it, redis-cli after -a; the
// mysql family takes it attached (-pVALUE), and elsewhere -p is a port.
enum class Command : std::uint8_t { any, login, mysql, sshpass, redis_cli };

// What the line's words so far say about the commands it holds.
struct CommandWords {
    std::uint8_t seen = 0;  // a bit per Command
    void saw(std::string_view word);
    bool holds(Command command) const {
        return command == Command::any || (seen & (1u << static_cast<unsigned>(command))) != 0;
    }
};

// A name-like word at [i, j): what follows it that must not be shown.
// `opens_line`: the word is where a file's setting starts its line.
// Returns where scanning goes on (past what was hidden).
std::size_t hide_after_word(std::string_view s, std::size_t i, std::size_t j, bool in_netrc, bool opens_line,
                            const CommandWords& command, std::vector<Span>& out, Carry& carry, Named& named);

}  // namespace qm::redaction::detail
