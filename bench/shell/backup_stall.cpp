// The main loop during a backup of a large home: local_server_backup through
// the command table on the real GTK engine, with a timer on the main thread
// ticking every 5 ms; the longest time between two ticks while the backup
// runs is the main loop's longest stall. Against the plain alternative in the
// same run: `tar czf` of the same folder.
//
//   backup_stall [--runs N] [--mebibytes M]
//
// Runs on $DISPLAY in the XDG folders of the environment (bench/report gives
// it a private Xvfb and a private HOME); fills the home with M MiB (256) of
// bytes gzip cannot shrink. The runs of the two alternate. Prints one line
// for each figure, medians of N runs (3).

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "framework/app.h"
#include "framework/gtk/gtk_engine.h"
#include "main/app_main.h"
#include "net/url.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using Steady = std::chrono::steady_clock;

int runs = 3;
std::size_t mebibytes = 256;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

fs::path data_dir() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    return fs::path(data_home ? data_home : ".") / "com.pelda.quillmar" / "desktop-home";
}

void fill_home(const fs::path& home) {
    fs::create_directories(home);
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::vector<char> block(4u << 20);
    for (std::size_t n = 0; n < mebibytes / 4; ++n) {
        random.read(block.data(), static_cast<std::streamsize>(block.size()));
        std::ofstream(home / ("part-" + std::to_string(n) + ".bin"), std::ios::binary)
            .write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// `tar czf` of the home, as a user would archive the folder: its time.
double plain_tar(const fs::path& data, const fs::path& out) {
    platform::Command command("/bin/tar");
    command.args({"czf", out.string(), "-C", data.string(), "home"});
    const auto started = Steady::now();
    auto child = platform::spawn(command);
    const bool done = child && [&] {
        auto status = child->wait();
        return status && status->success();
    }();
    if (!done) {
        std::fprintf(stderr, "tar czf failed\n");
        std::exit(1);
    }
    const double took = ms(Steady::now() - started);
    fs::remove(out);
    return took;
}

struct Run {
    std::mutex m;
    std::vector<Steady::time_point> ticks;
    Steady::time_point asked;
    std::optional<Steady::time_point> answered;
    std::string reply;
};

gboolean tick(gpointer data) {
    auto* run = static_cast<Run*>(data);
    std::lock_guard lock(run->m);
    run->ticks.push_back(Steady::now());
    return G_SOURCE_CONTINUE;
}

struct Figures {
    std::vector<double> backup_ms, tar_ms, stall_ms;
};

void back_up(const framework::App& app, Figures& figures, int left);

// One backup through the command table, as the welcome window's page asks for it.
void start_backup(const framework::App& app, Figures& figures, int left) {
    auto run = std::make_shared<Run>();
    const guint timer = g_timeout_add(5, tick, run.get());
    framework::Invocation call;
    call.command = "local_server_backup";
    call.caller = framework::Caller{"welcome", net::Url::parse("app://localhost/shell/index.html").value(), true};
    call.payload = std::string("{}");
    call.responder = framework::Responder(call.command, [app, run, timer, &figures, left](bool ok, std::string json) {
        {
            std::lock_guard lock(run->m);
            run->answered = Steady::now();
            run->reply = ok ? json : "failed: " + json;
        }
        (void)app.run_on_main_thread([app, run, timer, &figures, left] {
            g_source_remove(timer);
            std::lock_guard lock(run->m);
            if (run->reply.starts_with("failed")) {
                std::fprintf(stderr, "backup %s\n", run->reply.c_str());
                app.exit(1);
                return;
            }
            Steady::duration longest{};
            Steady::time_point last = run->asked;
            for (const auto t : run->ticks) {
                longest = std::max(longest, t - last);
                last = t;
            }
            longest = std::max(longest, *run->answered - last);
            figures.backup_ms.push_back(ms(*run->answered - run->asked));
            figures.stall_ms.push_back(ms(longest));
            std::error_code ec;
            fs::remove_all(data_dir() / "backups", ec);
            back_up(app, figures, left - 1);
        });
    });
    {
        std::lock_guard lock(run->m);
        run->asked = Steady::now();
    }
    commands::invoke_dispatch(app, call);
}

void back_up(const framework::App& app, Figures& figures, int left) {
    if (left == 0) {
        app.exit(0);
        return;
    }
    // The plain run first, while no backup runs; the loop is not measured then.
    figures.tar_ms.push_back(plain_tar(data_dir(), fs::temp_directory_path() / "qm-backup-stall-plain.tar.gz"));
    // A backup names its archive by the second: the next one in a new second.
    g_usleep(1'100'000);
    start_backup(app, figures, left);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--mebibytes") == 0) mebibytes = std::max(4, std::atoi(argv[i + 1]));
    }
    fill_home(data_dir() / "home");

    Figures figures;
    // The program's own assembly, with a setup hook that only starts the runs.
    main::StartOptions options;
    options.identifier = "com.pelda.quillmar.dev";
    options.setup = [&figures](framework::App& app) -> std::expected<void, std::string> {
        (void)app.run_on_main_thread([app, &figures] { back_up(app, figures, runs); });
        return {};
    };
    auto engine = framework::gtk::make_engine({.ephemeral_web_data = true});
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().c_str());
        return 1;
    }
    auto app = main::build_app(main::build_config_on_own_thread(options.identifier), options, *engine);
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    if (const int code = app->run(main::on_run_event); code != 0) return code;

    const double backup = median(figures.backup_ms), tar = median(figures.tar_ms);
    std::printf("backup of a %zu MiB home: %.0f ms\n", mebibytes, backup);
    std::printf("plain tar czf: %.0f ms\n", tar);
    std::printf("ratio: %.2f\n", backup / tar);
    std::printf("longest main loop stall: %.1f ms (max of the runs %.1f ms)\n", median(figures.stall_ms),
                *std::max_element(figures.stall_ms.begin(), figures.stall_ms.end()));
    return 0;
}
