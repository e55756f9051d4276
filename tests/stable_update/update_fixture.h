/*
 * Lets update tests run the real check, download and installation against a local service under
 * the production host names. UpdateWorld is costly and built once per suite; UpdateHome takes its
 * key and transport to build one application per test. The transport leads both release hosts to
 * the service's port, and the test CA vouches for their names. A test scripts what the service
 * answers, starts the home, and then waits on its gate, dialogs or windows.
 */
#pragma once
// An update-capable application (public identifier, NSIS installer type) on
// the headless engine, whose release endpoints and downloads are answered by
// the update-service stand-in over a test CA, whose release key is made at
// test time, and whose installer launcher is the installer stand-in.

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "main/home_fixture.h"
#include "net/https_client.h"
#include "places/temp_dir.h"
#include "stable_update/update_gate.h"
#include "updater/minisign_tool.h"

namespace qm::stable_update::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// This host appears in the CA's names, in the download addresses and in the transport's table; all
// three have to agree for a request to reach the service.
inline constexpr const char* kBucket = "releases.pelda.example";
inline constexpr const char* kInstaller = "Quillmar_0.3.21_windows-x64.exe";
inline constexpr const char* kManifestPath = "/quillmar/desktop/latest.json";
inline constexpr const char* kMirrorPath = "/pelda/Quillmar/releases/latest/download/latest.json";

// What every test of the suite shares: the CA, the stand-in, the key and a signed installer.
struct UpdateWorld {
    // The order matters: the service needs the CA's folder, and sign reads the installer file, so
    // key and file must exist before it.
    UpdateWorld() {
        ca.emplace(folder.path() / "ca", std::vector<std::string>{kBucket, "github.com"}, std::vector<std::string>{});
        service.emplace("update-service", folder.path() / "scenario.json", ca->dir(), folder.path() / "requests.log");
        key = qm::testing::make_minisign_key(folder.path(), "release");
        // A fixed seed gives the same bytes on every run. With the two letters in front the
        // payload is 300,002 bytes long.
        std::mt19937 random(17);
        payload = "MZ";
        for (int i = 0; i < 300'000; ++i) payload.push_back(static_cast<char>(random()));
        qm::testing::write_file(installer_file(), payload);
        signature = sign("version:0.3.21");
    }
    fs::path installer_file() const { return folder.path() / kInstaller; }
    // Signs the file on disk, not the payload member, so a test that alters a copy of the payload
    // gets one the signature does not fit.
    std::string sign(const std::string& comment, bool legacy = false) const {
        return qm::testing::to_base64(qm::testing::minisign_sign(key, installer_file(), comment, legacy));
    }
    static std::string url(const std::string& path) { return std::string("https://") + kBucket + path; }
    static json manifest(const std::string& version, const std::string& download_url, const std::string& signature) {
        return {{"version", version},
                {"platforms", {{"windows-x86_64-nsis", {{"url", download_url}, {"signature", signature}}}}}};
    }
    // The bucket answers `latest`, the mirror fails, the installer is served as given.
    void script(const json& latest, const json& download = json::object()) const {
        // An empty object stands for the regular download; anything else replaces the whole
        // answer, for instance {"status", 404} to make it fail.
        json installer = download.empty() ? json{{"status", 200}, {"file", installer_file().string()}} : download;
        // Sends the complete set of routes each time, so a call keeps nothing of a download answer
        // given earlier.
        service->script({{"routes",
                          {{{"path", kManifestPath}, {"response", latest}},
                           {{"path", kMirrorPath}, {"response", {{"status", 500}}}},
                           {{"path", std::string("/quillmar/desktop/") + kInstaller}, {"response", installer}}}}});
    }
    // The version changes only the manifest. The installer and its signature, made with the
    // comment "version:0.3.21", stay the same, so offering another version pairs it with a
    // signature that names 0.3.21.
    void offer(const std::string& version = "0.3.21") const {
        script({{"status", 200}, {"json", manifest(version, url(std::string("/quillmar/desktop/") + kInstaller), signature)}});
    }
    std::size_t requests_to(const std::string& path) const {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& r : service->requests()) n += r["path"] == path;
        return n;
    }
    net::TestTransport transport() const {
        return {ca->ca_file(), {{kBucket, 443, service->port()}, {"github.com", 443, service->port()}}};
    }

    // Declared first and so destroyed last: the CA, the service's script and log, and the
    // installer all lie in this folder.
    qm::testing::TempDir folder;
    std::optional<qm::testing::TestCa> ca;
    std::optional<qm::testing::StandIn> service;
    qm::testing::MinisignKey key;
    std::string payload;
    std::string signature;
};

// One application: a home of its own, TMPDIR inside it, and the installer
// stand-in's record file there.
class UpdateHome {
public:
    explicit UpdateHome(const UpdateWorld& world, std::optional<fs::path> launcher = standin_launcher(),
                        std::optional<std::string> pubkey = std::nullopt,
                        std::shared_ptr<platform::Clock> clock = nullptr)
        : home_(main::testing::HomeOptions{.identifier = "com.pelda.quillmar",
                                           .nsis = true,
                                           .update_pubkey = pubkey ? pubkey : world.key.public_base64(),
                                           .installer_launcher = std::move(launcher),
                                           .clock = std::move(clock),
                                           .https_test_transport = world.transport()}),
          tmp_("TMPDIR", (home_.root() / "tmp").string()),
          record_("QUILLMAR_INSTALLER_STANDIN_RECORD", (home_.root() / "installer-record.json").string()) {
        fs::create_directories(home_.root() / "tmp");
    }
    static fs::path standin_launcher() { return qm::testing::standins_dir() / "installer" / "installer"; }

    main::testing::Home& home() { return home_; }
    framework::App& app() { return *home_.app; }
    framework::headless::Driver& driver() { return home_.driver; }
    UpdateGate& gate() { return app().state<UpdateGate>(); }
    fs::path record_file() const { return home_.root() / "installer-record.json"; }

    // True as soon as the gate is not busy, which includes a check that has not begun yet; false
    // when the limit runs out.
    bool idle(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return home_.until([&] { return !gate().busy->load(); }, limit);
    }
    // Waits for the next dialog to open and gives it.
    std::optional<framework::DialogRequest> next_dialog() {
        // Only dialogs opened after this call count. With two shown so far it waits for a third,
        // so one that opened before the call is not returned and the wait ends with nullopt.
        const std::size_t before = driver().dialogs_shown().size();
        if (!home_.until([&] { return driver().open_dialog_count() > 0 && driver().dialogs_shown().size() > before; }))
            return std::nullopt;
        return driver().dialogs_shown().back();
    }
    std::vector<std::string> progress_windows() const {
        std::vector<std::string> labels;
        for (const auto& l : home_.driver.window_labels())
            if (l.starts_with("update-progress-")) labels.push_back(l);
        return labels;
    }

private:
    // Declared before the two variables because their values are paths under its root. They are
    // also destroyed before it, while that folder is still there.
    main::testing::Home home_;
    qm::testing::ScopedEnv tmp_;
    qm::testing::ScopedEnv record_;
};

// Gives an empty text for the other kinds of dialog, so comparing with an expected message fails
// without a check of the kind.
inline std::string message_of(const framework::DialogRequest& dialog) {
    if (const auto* m = std::get_if<framework::MessageDialog>(&dialog)) return m->message;
    if (const auto* c = std::get_if<framework::ConfirmDialog>(&dialog)) return c->message;
    return "";
}

}  // namespace qm::stable_update::testing
