// headless-drive: the application assembled exactly as the executables do it,
// on the headless engine, acted on through JSON lines. See usage below.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "backend/backend_timing.h"
#include "bring_up/local_home.h"
#include "bundle/embedded_bundle.h"
#include "drive_session.h"
#include "short_sleep_clock.h"
#include "framework/headless/driver.h"
#include "live/update_starter.h"
#include "main/app_main.h"
#include "main/configuration.h"
#include "net/https_client.h"
#include "platform/installer_type.h"
#include "platform/process.h"
#include "platform/subreaper.h"
#include "shell/shell_state.h"
#include "work/child_work.h"

namespace {

// Reads the command line into start options and test hooks, builds the application on the headless
// driver, installs the hooks, then starts it and runs a loop of requests. Each turn takes one line
// from standard input, hands it to the drive session and writes the session's answer as one
// flushed line. Hooks and options have to be in place before the driver starts the application,
// because its work may reach them from then on. The loop ends on a handled quit, the end of input,
// a quit signal or the application's own exit, and the application's exit code becomes that of the
// process.
constexpr std::string_view usage = R"(usage: headless-drive [--identifier ID] [--installer-type nsis|msi|none] [--resources DIR]
                      [--health-wait-ms N] [--poll-ms N] [--reap-ms N] [--folder-look-ms N]
                      [--tailscale-status-ms N] [--test-ca FILE]
                      [--connect-to HOST:PORT:LOOPBACK-PORT]... [--update-pubkey BASE64]
                      [--installer-launcher PROGRAM] [--hold-work-child MOMENT:FILE] [--kill-erase-at STEP]
                      [--hold-work-at MOMENT:FILE] [--stay-after-exit]

Starts the application without a display (identifier default com.pelda.quillmar.dev,
installer type default none, resources default this executable's folder; the
configuration and data folders follow XDG_CONFIG_HOME and XDG_DATA_HOME), runs its
setup hook, then answers each JSON line on standard input with one JSON line on
standard output. It ends after "quit", at the end of its input, when the
application exits by itself, or after SIGTERM, SIGHUP or SIGINT, which run the
application's Quit as in the executables, with the application's exit code. With
--stay-after-exit it does not end with the application: the records
("windows", "scripts", "shown", "events", "opened") can still be read, and
every other request is answered {"error":"the application has exited"}.
--health-wait-ms gives up on a backend that is not healthy after N ms instead of
90 s; --poll-ms makes the authorization-request poller wake every N ms instead
of every 1.5 s.
--reap-ms reaps what the program's children left to it and has ended every N ms
instead of every 10 s.
--folder-look-ms checks that the data folder's lock is on the file its path names
every N ms instead of every 2 s.
--tailscale-status-ms gives the Tailscale client N ms to answer a status question
instead of 3 s.
--test-ca trusts the CA in FILE (made at test time) instead of the system's roots
for every HTTPS request, and each --connect-to sends connections for HOST:PORT to
127.0.0.1:LOOPBACK-PORT, so the service stand-ins answer for the program's hosts.
--update-pubkey replaces the release key of the updater settings (a minisign
public key file in base64, made at test time); only with it does an
update-capable build keep its update task, so a drive never asks the real
update service. --installer-launcher names
the program that an update-capable build starts with a downloaded installer's
path (absolute; without it, installing an update fails).
--hold-work-child holds the work on the home (a restore, an export or import,
a backup's tar) at MOMENT of each child it starts: "held" (started, recorded,
but not yet running anything) or "let-go" (just let run). It appends the
child's process id and a line feed to FILE (absolute), then waits until FILE
is gone, so that a test can kill the program at that moment.
--hold-work-at holds a piece of work that stops the home (a backup, a restore,
an export, an erase) at MOMENT, the same way: "home-stopped" (the backend
stopped, the work about to begin), "record-gone" (a child's record removed
once the child has ended) or "before-restart" (the work over, the home about
to start again); FILE gets the process id of the program (for "record-gone",
of the child).
--kill-erase-at ends the process with SIGKILL when an erase reaches STEP, as a
kill from outside at that moment would: folder-made (its folder made),
recorded (the erase recorded), home-moved (the home moved, the owner key and
port file not yet), moved (all moved, nothing saved), list-saved (the server
list saved, the local state not), saved (both saved, the welcome window not
yet back).

  {"op":"invoke","label":L,"url":U,"command":C,"args":A}
      C called from window L showing U; "bytes":"<base64>" instead of "args" sends a
      byte payload, "url":null an unreadable URL, no "url" the window's own, "sole":false
      a web view that is not its window's only one. A window record is made for L when
      none exists. -> {"ok":true,"reply":R} | {"ok":false,"error":E} | {"answered":false}
      (not answered within "timeoutMs", default 30000); "wait":false answers {"pending":N} at once
  {"op":"answer","id":N}      -> the answer of the call N made with "wait":false, as for invoke
                                 (optional "timeoutMs", default 30000)
  {"op":"windows"}            -> {"windows":[{"label","url","title","width","height",
                                  "minWidth","minHeight","visible"}]}
  {"op":"menu"}               -> {"title":T,"items":[{"id","label","enabled"} | {"separator":true}]}
                                 (the application's submenu; title null when there is none)
  {"op":"click","id":I}       -> {"ok":true}   the menu item I (optional "window":L)
  {"op":"navigate","label":L,"url":U}  -> {"allowed":bool}
  {"op":"loaded","label":L}   -> {"ok":true}   the window's page finished loading
  {"op":"download","label":L,"url":U,"destination":P} -> {"allowed":bool}
                                 the page starts a download of U to the proposed path P
  {"op":"await","label":L,"present":bool,"title":T,"urlPrefix":U,"timeoutMs":N}
                              -> {"ok":bool,"window":W|null}   runs the main thread's work until
                                 window L exists ("present" default true) with a title starting
                                 with T and a URL starting with U (both optional), or is gone
                                 ("present":false); W as in "windows"; N default 10000
  {"op":"get","url":U}        -> {"status","headers":{...},"bodyLength","bodySha256"}
                                 (optional "origin": the requesting page's origin)
  {"op":"events"}             -> {"events":[{"event","target","payload"}]}   new since the last call
  {"op":"scripts"}            -> {"scripts":{L:[script,...]}}                 new since the last call
                                 (those of a window closed since included)
  {"op":"opened"}             -> {"opened":[{"kind":"open"|"reveal","target"}]} new since the last call
  {"op":"dialogs","answers":[{"confirmed":bool,"path":P}]} -> {"ok":true,"queued":n}
                                 answers for the next dialogs, in order
  {"op":"shown"}              -> {"dialogs":[{"kind",...}]}   every dialog shown so far
  {"op":"wait","ms":N}        -> {"ok":true}   runs the main thread's work for N ms
                                 (or until the application exits by itself)
  {"op":"quit"}               -> {"exitCode":N}  the application's exit path, then the end
A request that cannot be carried out is answered {"error":text}.
)";

// The whole text has to be digits: "250" gives 250, while "250ms" stops at the "m" and fails the
// test on the end pointer. Empty text, a sign and a number too large for 64 bits give nothing as
// well. Zero passes, so a caller that cannot use it has to refuse it itself.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// On the work's thread: says `pid` in `file` and waits until the test takes it away.
void hold_in(const std::filesystem::path& file, pid_t pid) {
    // Appending lets several children add a line each to one file, and a file taken away earlier
    // is created again for the next. When it cannot be opened, the work goes on without being
    // held.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = std::to_string(pid) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
    // The overload with an error code does not throw on this thread. A failed look counts as
    // "gone" and ends the wait too.
    std::error_code ec;
    while (std::filesystem::exists(file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The work's thread, at `moment` of each child: says so in `file` and waits until the test takes it away.
qm::work::ChildHold holding_at(qm::work::ChildMoment moment, std::filesystem::path file) {
    // The path is moved into the hook, which is called long after the option text it came from was
    // parsed. At a moment other than the chosen one the hook returns at once, so the work passes
    // through unheld.
    return [moment, file = std::move(file)](qm::work::ChildMoment now, pid_t child) {
        if (now == moment) hold_in(file, child);
    };
}

// Names match exactly, and an unknown one gives nothing, which main turns into a usage error. The
// names here have to agree with those listed in the usage text.
std::optional<qm::shell::EraseStep> erase_step_named(std::string_view name) {
    using qm::shell::EraseStep;
    constexpr std::pair<std::string_view, EraseStep> steps[] = {
        {"folder-made", EraseStep::folder_made}, {"recorded", EraseStep::recorded},
        {"home-moved", EraseStep::home_moved},   {"moved", EraseStep::moved},
        {"list-saved", EraseStep::list_saved},   {"saved", EraseStep::saved},
    };
    for (const auto& [text, step] : steps)
        if (text == name) return step;
    return std::nullopt;
}

// The requests, a line each, read from standard input between pumps.
class Requests {
public:
    // The next line; none at the end of input, or when a quit signal came
    // (readable on `signal_fd`) while waiting for one: `signalled` says so.
    std::optional<std::string> next(int signal_fd, bool& signalled) {
        // The order of the steps matters: complete lines already in the buffer first, then the end
        // of input, and only then a wait. If one read brings "a\nb", this call returns "a" and
        // keeps "b", which goes out once its line feed or the end of input arrives.
        for (;;) {
            // Bytes already taken from the descriptor no longer make poll report it as readable,
            // so waiting before this look could block with a whole request in hand.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (ended_) {
                if (buffer_.empty()) return std::nullopt;
                // A last line without a line feed still counts as a request. The exchange empties
                // the buffer, so the following call reports the end.
                return std::exchange(buffer_, {});
            }
            // The wait has no time limit; input, a quit signal or an error ends it.
            pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                // An interrupted wait is simply repeated. Another error is treated as the end of
                // input, which keeps the loop from spinning on a poll that goes on failing.
                if (errno != EINTR) ended_ = true;
                continue;
            }
            // Tested before the input, so when both are ready the signal wins and the waiting
            // input stays unread.
            if (watched[1].revents & POLLIN) {
                signalled = true;
                return std::nullopt;
            }
            // A closed pipe may report only a hang-up, without POLLIN. Letting it through makes
            // the read below return 0, which is how the end is noticed.
            if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[4096];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            // Both the end (0) and a read error go round the loop once more rather than returning,
            // so that text left in the buffer is still handed out.
            if (got <= 0) {
                ended_ = true;
                continue;
            }
            // A request longer than one chunk grows here over several rounds until its line feed
            // is found.
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    // Bytes read but not yet handed out: possibly several whole lines, and the start of one more.
    std::string buffer_;
    // Once set it stays set, and standard input is not read again.
    bool ended_ = false;
};

// The precision is passed with each text because a string_view need not end in a null byte. The
// result, 2, is for main to return, which sets wrong usage apart from the application's own exit
// codes at the end.
int usage_error(std::string_view message) {
    std::fprintf(stderr, "headless-drive: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(usage.size()), usage.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A newly opened file gets the lowest free descriptor number, so this comes before anything
    // else: a file landing on 0 or 1 would be mixed up with the requests or the answers.
    qm::platform::fill_standard_descriptors();
    using namespace qm;
    main::StartOptions options;
    options.identifier = main::dev_identifier;
    backend::BackendTiming timing;
    // Left alive to the end of the process: detached pollers sleep on it.
    tools::ShortSleepClock* poll_clock = nullptr;
    // Used twice after parsing: it replaces the key in the updater settings, and its absence takes
    // the update starter away.
    std::optional<std::string> update_pubkey;
    std::optional<shell::EraseStep> kill_erase_at;
    bool stay_after_exit = false;
    // The hooks are collected here because the application they belong to does not exist until the
    // options are parsed. One left empty is not installed.
    work::ChildHold hold_work_child;
    work::ChildHold hold_work_record;
    std::function<void(bring_up::WorkMoment)> hold_work;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        }
        if (arg == "--stay-after-exit") {
            stay_after_exit = true;
            continue;
        }
        if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
        // Whatever follows is taken as the value, even text that begins with dashes, and the index
        // moves past it. An option given twice keeps its last value, except for --connect-to,
        // which collects.
        const std::string value = argv[++i];
        if (arg == "--identifier") {
            options.identifier = value;
        } else if (arg == "--installer-type") {
            if (value != "nsis" && value != "msi" && value != "none") return usage_error("unknown installer type");
            // Only "nsis" sets this; "msi" and "none" are both accepted and both leave it false.
            options.bundle_type_known = value == "nsis";
        } else if (arg == "--resources") {
            options.resource_dir = value;
        } else if (arg == "--health-wait-ms") {
            auto ms = whole_number(value);
            if (!ms) return usage_error("--health-wait-ms needs a whole number");
            timing.health_wait.limit = std::chrono::milliseconds(*ms);
            // The pause between two looks must not outlast the whole wait. With a limit of 50 ms,
            // a longer interval is cut to 50 ms and a shorter one stays. The limit has to be set
            // first, since this line reads it.
            timing.health_wait.interval = std::min(timing.health_wait.interval, timing.health_wait.limit);
        } else if (arg == "--poll-ms") {
            auto ms = whole_number(value);
            if (!ms) return usage_error("--poll-ms needs a whole number");
            // Only the length of the sleeps changes, whatever length the poller asks for; the wall
            // and monotonic times it reads stay real.
            poll_clock = new tools::ShortSleepClock(std::chrono::milliseconds(*ms));
        } else if (arg == "--reap-ms") {
            auto ms = whole_number(value);
            // Zero is refused because this is the pause of a repeated task, which would otherwise
            // run without rest.
            if (!ms || *ms == 0) return usage_error("--reap-ms needs a whole number above 0");
            options.reap_interval = std::chrono::milliseconds(*ms);
        } else if (arg == "--folder-look-ms") {
            auto ms = whole_number(value);
            if (!ms || *ms == 0) return usage_error("--folder-look-ms needs a whole number above 0");
            options.folder_look_interval = std::chrono::milliseconds(*ms);
        } else if (arg == "--tailscale-status-ms") {
            auto ms = whole_number(value);
            if (!ms) return usage_error("--tailscale-status-ms needs a whole number");
            options.tailscale.status_limit = std::chrono::milliseconds(*ms);
        } else if (arg == "--test-ca") {
            options.https_test_transport.ca_file = value;
        } else if (arg == "--connect-to") {
            auto route = net::parse_connect_route(value);
            if (!route) return usage_error("--connect-to needs HOST:PORT:LOOPBACK-PORT");
            // Routes add up, so the option can be given once for each host.
            options.https_test_transport.routes.push_back(*route);
        } else if (arg == "--update-pubkey") {
            update_pubkey = value;
        } else if (arg == "--installer-launcher") {
            if (!std::filesystem::path(value).is_absolute()) return usage_error("--installer-launcher needs an absolute path");
            options.installer_launcher = value;
        } else if (arg == "--hold-work-child") {
            // Splits at the first colon, so the path may hold more of them: "held:/tmp/a:b" gives
            // the moment "held" and the file "/tmp/a:b". Without a colon the file is empty, which
            // is not absolute and is refused below.
            const auto colon = value.find(':');
            const std::string moment = value.substr(0, colon);
            const std::filesystem::path file = colon == std::string::npos ? "" : value.substr(colon + 1);
            if ((moment != "held" && moment != "let-go") || !file.is_absolute())
                return usage_error("--hold-work-child needs held:FILE or let-go:FILE, FILE absolute");
            // The check above leaves only two moments, so what is not "held" is "let-go" here.
            hold_work_child =
                holding_at(moment == "held" ? work::ChildMoment::held : work::ChildMoment::let_go, file);
        } else if (arg == "--hold-work-at") {
            const auto colon = value.find(':');
            const std::string moment = value.substr(0, colon);
            const std::filesystem::path file = colon == std::string::npos ? "" : value.substr(colon + 1);
            if (!file.is_absolute()) return usage_error("--hold-work-at needs MOMENT:FILE, FILE absolute");
            // This moment belongs to a child and its hook receives the child's process id, so it
            // is kept as a child hook. The other two concern the work as a whole and report this
            // program's own id.
            if (moment == "record-gone") {
                hold_work_record = holding_at(work::ChildMoment::record_gone, file);
            } else if (moment == "home-stopped" || moment == "before-restart") {
                const auto at = moment == "home-stopped" ? bring_up::WorkMoment::home_stopped
                                                         : bring_up::WorkMoment::before_restart;
                // There is one such hook, so giving both "home-stopped" and "before-restart" keeps
                // the later one. A hold at "record-gone" is stored separately and can stand beside
                // it.
                hold_work = [at, file](bring_up::WorkMoment now) {
                    if (now == at) hold_in(file, ::getpid());
                };
            } else {
                return usage_error("unknown work moment " + moment);
            }
        } else if (arg == "--kill-erase-at") {
            kill_erase_at = erase_step_named(value);
            if (!kill_erase_at) return usage_error("unknown erase step " + value);
        } else {
            return usage_error("unknown option " + std::string(arg));
        }
    }
    options.bundle = &bundle::embedded_bundle();
    timing.poll_clock = poll_clock;
    // Handed over only after the loop, because options in any order may have changed the timing.
    options.timing = timing;

    // Without this, writing to a pipe whose reader has gone would end the process by signal
    // instead of giving an error to the writer.
    platform::ignore_sigpipe();
    (void)platform::become_subreaper();
    framework::AppConfig config = main::build_config_on_own_thread(options.identifier);
    // Has to happen before the configuration is moved into the application below.
    if (update_pubkey) config.plugins["updater"]["pubkey"] = *update_pubkey;
    // Declared before the application, which is built on its engine, so that it is destroyed after
    // it.
    framework::headless::Driver driver;
    // The scripted session waits on purpose and answers dialogs when it chooses.
    driver.keep_dialogs_open_after_waits();
    auto app = main::build_app(std::move(config), options, driver.engine());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return main::exit_fatal;
    }
    // Without a release key of the test's own the update service is not one
    // of its stand-ins: no check starts, neither at start-up nor on request.
    if (auto* task = app->try_state<live::UpdateStarter>(); task && !update_pubkey) task->set_starter({});
    // The hooks go in between building and starting, so that work begun during start-up is already
    // held.
    if (hold_work_child) app->state<work::ChildWork>().hold_children(std::move(hold_work_child));
    if (hold_work_record) app->state<work::ChildWork>().hold_records(std::move(hold_work_record));
    if (hold_work) bring_up::hold_work_at(*app, std::move(hold_work));
    if (kill_erase_at) {
        app->state<shell::ShellState>().erase_step = [at = *kill_erase_at](shell::EraseStep step) {
            if (step == at) {
                // SIGKILL runs no exit handlers, so output still buffered in stdio would be lost
                // without this flush.
                std::fflush(nullptr);
                ::kill(::getpid(), SIGKILL);
            }
            return true;
        };
    }
    // As the executables do: a signal that asks the program to end runs its Quit.
    driver.watch_quit_signals();
    // Comes after the signals are watched, so that one arriving during start-up already leads to
    // Quit.
    driver.start(*app, main::on_run_event);
    driver.pump();

    tools::DriveSession session(driver, *app);
    Requests requests;
    // Looked at before each read, so that once the application has exited the drive does not wait
    // for another line, unless it was told to stay for the records.
    while (!session.done() && (stay_after_exit || !driver.exited())) {
        bool signalled = false;
        const auto line = requests.next(driver.quit_signal_fd(), signalled);
        if (signalled) {
            // Quit runs (or has run) in this pump; the drive ends with it.
            driver.pump();
            break;
        }
        if (!line) break;
        // An empty line gets no answer, so a client that counts answers must not count it as a
        // request.
        if (line->empty()) continue;
        const std::string answer = session.handle(*line) + "\n";
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        // Standard output to a pipe is buffered in blocks. A client that waits for the answer
        // before it sends the next request would otherwise wait forever, as would this program.
        std::fflush(stdout);
    }
    // Reached with the application still running when, for example, the input ended without
    // "quit". The exit is asked for first and the pump then carries it out, so that the exit code
    // can be read below.
    if (!driver.exited()) {
        app->exit(0);
        driver.pump();
    }
    // Falls back to 0 when the driver holds no exit code.
    return driver.exit_code().value_or(0);
}
