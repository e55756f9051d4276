#include "commands/fixed_answers.h"

#include "commands/commands_texts.h"

namespace qm::commands {

Outcome answer_null(const CommandCall&) { return null_reply(); }
Outcome answer_false(const CommandCall&) { return JsonText{"false"}; }
Outcome answer_empty_list(const CommandCall&) { return JsonText{"[]"}; }

Outcome refuse_site_fetch(const CommandCall&) { return std::unexpected(std::string(site_fetch_unsupported)); }
Outcome refuse_runner_add(const CommandCall&) {
    return std::unexpected(std::string(runner_add_unsupported));
}
Outcome refuse_pair_link_info(const CommandCall&) { return std::unexpected(std::string("unreachable")); }

Outcome keep_running_info(const CommandCall&) {
    records::Value reply = records::Value::object();
    reply.set("autoLogin", nullptr);
    reply.set("autoRestart", nullptr);
    return json_reply(reply);
}

Outcome app_info_body(const CommandCall& call) {
    // The protocol values stay those of the program the pages were written
    // for, whatever this build runs on.
    records::Value reply = records::Value::object();
    reply.set("version", call.app.config().package.version_text);
    reply.set("os", "windows");
    reply.set("arch", "x86_64");
    reply.set("system", nullptr);
    reply.set("graphics", nullptr);
    return json_reply(reply);
}

}  // namespace qm::commands
