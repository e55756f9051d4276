#pragma once
// Bodies whose answer is fixed: the commands a shell window may call that this
// version answers without doing anything (the guard has already accepted the
// window), and the small fixed replies app_info and keep_running.

#include "commands/reply.h"
#include "commands/command_table.h"

namespace qm::commands {

Outcome answer_null(const CommandCall& call);
Outcome answer_false(const CommandCall& call);
Outcome answer_empty_list(const CommandCall& call);

// site_fetch, runner_add and pair_link_info: refused after the guard.
Outcome refuse_site_fetch(const CommandCall& call);
Outcome refuse_runner_add(const CommandCall& call);
Outcome refuse_pair_link_info(const CommandCall& call);

// {"autoLogin":null,"autoRestart":null}
Outcome keep_running_info(const CommandCall& call);
// {"arch":"x86_64","graphics":null,"os":"windows","system":null,"version":<package version>}
Outcome app_info_body(const CommandCall& call);

}  // namespace qm::commands
