#pragma once
// The framework's own page commands ("core:..."): listening to events and the
// window controls, each guarded by a permission of the runtime capabilities
// (see capability.h). They never reach the application's command handler.

#include <string>
#include <string_view>

#include "framework/invocation.h"

namespace qm::framework {

class AppCore;

// Whether the command is the framework's own (its name starts with "core:").
bool is_builtin_command(std::string_view command);

// Answers a built-in command: an unknown one with "Command {name} not found",
// one whose permission the caller lacks with the refusal naming it.
void answer_builtin_command(AppCore& core, const Caller& caller, const std::string& command, const Payload& payload,
                            Responder responder);

}  // namespace qm::framework
