#pragma once
// The computer connector's application-wide state: the loaded registrations,
// the last automatic-pairing outcome, the pending pair previews and the
// running connector of each paired home, plus the exiting flag.
//
// Lock order: `operation` before `state`. A connector operation (start-up,
// pairing, removal, sharing, folder settings) holds `operation` from start to
// end, dialogs and child runs included; `state` is held only for short
// sections and never while a dialog is open. The supervisors and the stop of
// all connectors hold `state` while they stop a child.
//
// The manager is owned shared (the application's managed states are): the
// detached start-up and supervisor threads hold it by shared ownership, never
// the application, and are counted so that a test can wait for all of them.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connector/child_reports.h"
#include "connector/connector_child.h"
#include "connector/secret_store.h"
#include "framework/app.h"
#include "platform/poison_lock.h"
#include "records/connector_records.h"

namespace qm::connector {

namespace fs = std::filesystem;

inline constexpr std::string_view development_identifier = "com.pelda.quillmar.dev";

// One surface (browser or desktop) of a running connector. Without a
// generation the record counts as idle wherever it is shown.
struct ShareRecord {
    std::optional<std::string> generation;  // the child's name for its current preview run
    std::uint8_t state = 0;                 // a ShareState number, 0 to 7
};

// The running connector of one home.
struct ConnectorEntry {
    std::unique_ptr<ConnectorChild> child;  // none once stopped
    ConnectorStatus status = ConnectorStatus::connecting;
    ShareRecord browser_share = {};
    ShareRecord desktop_share = {};
    std::uint64_t start_number = 0;  // 0 after a failed start, a removal or a stop of all connectors
};

// Removes the generation of both share records.
void clear_share_generations(ConnectorEntry& entry);

// A pair preview waiting for its confirmation.
struct PendingPreview {
    std::string origin;  // the normalised origin
    std::string home_instance_id;
    std::chrono::steady_clock::time_point deadline;
    bool allow_loopback_http = false;
};

struct ConnectorState {
    std::optional<records::Configuration> configuration;    // none until first loaded
    std::optional<records::AutoPairingStatus> auto_pairing;  // none until an automatic pairing recorded one
    std::map<std::string, PendingPreview> previews;          // by preview id
    std::map<std::string, ConnectorEntry> connectors;        // by home_instance_id
    std::uint64_t start_counter = 0;
};

// Where a folder grant's directory identity comes from: two texts that name
// a directory whatever its path. This platform has none: the default source
// refuses with "此系统尚未支持本机文件授权".
class DirectoryIdentitySource {
public:
    virtual ~DirectoryIdentitySource() = default;
    virtual std::expected<std::array<std::string, 2>, std::string> identify(const fs::path& directory);
};

class ConnectorManager : public std::enable_shared_from_this<ConnectorManager> {
public:
    platform::PoisonLock<ConnectorState> state;
    platform::PoisonLock<std::monostate> operation;
    std::atomic<bool> exiting{false};

    // Seams, set before the first connector operation and left alone after.
    std::shared_ptr<SecretStore> secret_store = std::make_shared<UnavailableSecretStore>();
    std::shared_ptr<DirectoryIdentitySource> directory_identities = std::make_shared<DirectoryIdentitySource>();
    ChildTimings timings = {};
    std::chrono::milliseconds supervisor_slice{1000};  // how often a quiet child is looked at

    // The detached threads of this manager (start-up, supervisors).
    void thread_started();
    void thread_ended();
    std::size_t running_threads();
    // Waits until none runs; false when `limit` passed first.
    bool wait_for_threads(std::chrono::milliseconds limit);

private:
    std::mutex threads_mutex_;
    std::condition_variable threads_changed_;
    std::size_t threads_ = 0;
};

// Runs fn on a detached thread counted by the manager, which it keeps alive.
// A thread that cannot be started is fatal ("failed to spawn thread").
void spawn_manager_thread(const std::shared_ptr<ConnectorManager>& manager, std::move_only_function<void()> fn);

// The shared handle of the application's manager.
std::shared_ptr<ConnectorManager> manager_of(const framework::App& app);

// The connections folder, computer-connections in the application data
// folder, not created here: only under the development identifier
// ("应用通道与本机秘密存储不一致，未启动电脑连接"); "无法找到本机配置" when the
// data folder cannot be resolved.
std::expected<fs::path, std::string> connections_dir(const framework::App& app);
inline fs::path secrets_dir_of(const fs::path& connections) { return connections / "secrets"; }

// Stops every running connector, at exit and before an update installer runs:
// sets the exiting flag first (so no new connector starts), then, unless the
// state lock is poisoned, resets each entry's start number, stops its child
// and marks it "disconnected" (a "replaced" entry keeps its status). Does not
// take the operation lock, so it never waits for a running operation.
void stop_all_connectors(ConnectorManager& manager);

// One row per registration and the automatic-pairing status;
// "无法读取电脑状态" when the state lock is poisoned.
std::expected<records::ComputersView, std::string> computers_status(ConnectorManager& manager);

// "http://127.0.0.1:<port>" of the running local backend, only while the
// local state's recorded address normalises to exactly that text.
std::optional<std::string> local_backend_origin(const framework::App& app);

// Marks a start that failed during start-up: a running entry without a child
// (and not "replaced") gets "error"; without an entry, a new one with "error".
void mark_registration_error(ConnectorManager& manager, const std::string& home_instance_id);

}  // namespace qm::connector
