/*
 * Answers the page commands under "core:" from a fixed table that ties each name to a permission
 * and an action. A call passes its checks in order: the name is known, the caller holds the
 * permission, and for the event commands the argument is a valid event name. Each refusal rejects
 * the responder and returns, so only a call that passes reaches the null answer at the end.
 */
#include "framework/builtin_commands.h"

#include "framework/app_core.h"
#include "framework/capability.h"
#include "records/json_reader.h"

namespace qm::framework {

namespace {

enum class Builtin { listen, unlisten, start_dragging, toggle_maximize };

struct BuiltinEntry {
    std::string_view name;
    std::string_view permission;
    Builtin which;
};

constexpr BuiltinEntry kBuiltins[] = {
    {"core:event|listen", kPermissionListen, Builtin::listen},
    {"core:event|unlisten", kPermissionUnlisten, Builtin::unlisten},
    {"core:window|start_dragging", kPermissionStartDragging, Builtin::start_dragging},
    {"core:window|internal_toggle_maximize", kPermissionToggleMaximize, Builtin::toggle_maximize},
};

// The event of listen / unlisten {"event": name}; "" when there is none.
std::string event_argument(const Payload& payload) {
    // Only a text payload carries arguments; unreadable text and an "event" that is not a string
    // also end as "".
    const auto* text = std::get_if<std::string>(&payload);
    if (!text) return {};
    const auto args = records::read_generic(*text);
    const records::Value* event = args ? args->find("event") : nullptr;
    return event && event->is_string() ? event->as_string() : std::string();
}

}  // namespace

// Tests the prefix alone, so a "core:" name absent from the table still counts as built-in and is
// rejected as not found.
bool is_builtin_command(std::string_view command) { return command.starts_with("core:"); }

void answer_builtin_command(AppCore& core, const Caller& caller, const std::string& command, const Payload& payload,
                            Responder responder) {
    const BuiltinEntry* found = nullptr;
    for (const auto& b : kBuiltins)
        if (b.name == command) found = &b;
    if (!found) {
        responder.reject_message("Command " + command + " not found");
        return;
    }
    // Comes before the argument check: a caller without the permission gets this refusal even when
    // its event name is bad too.
    if (!core.capabilities().permits(caller, found->permission)) {
        responder.reject_message(command + " not allowed on window \"" + caller.label + "\"; the permission " +
                                 std::string(found->permission) + " is not granted");
        return;
    }
    switch (found->which) {
        case Builtin::start_dragging: core.start_dragging(caller.label); break;
        case Builtin::toggle_maximize: core.toggle_maximize(caller.label); break;
        case Builtin::listen:
        case Builtin::unlisten: {
            const std::string event = event_argument(payload);
            if (!is_event_name(event)) {
                responder.reject_message("invalid args `event` for command `" + command + "`");
                return;
            }
            core.set_listening(caller.label, event, found->which == Builtin::listen);
            break;
        }
    }
    responder.resolve_null();
}

}  // namespace qm::framework
