#include "connector/secret_service_store.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// The path-level calls let us look at an item's or a collection's lock before
// anything could ask the keyring to unlock it.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "connector/connector_texts.h"

namespace qm::connector {

namespace {

constexpr const char* schema_name = "com.pelda.quillmar.ComputerCredential";
constexpr const char* secrets_bus_name = "org.freedesktop.secrets";
constexpr const char* secrets_path = "/org/freedesktop/secrets";
constexpr const char* secrets_interface = "org.freedesktop.Secret.Service";

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(secret_store_unavailable)); }

// Owners of what GLib and libsecret hand out, each with its own release.
template <auto release>
struct Release {
    template <class T>
    void operator()(T* owned) const {
        release(owned);
    }
};
template <class T>
using Object = std::unique_ptr<T, Release<g_object_unref>>;
using Error = std::unique_ptr<GError, Release<g_error_free>>;
using Text = std::unique_ptr<gchar, Release<g_free>>;
using TextList = std::unique_ptr<gchar*, Release<g_strfreev>>;
using Table = std::unique_ptr<GHashTable, Release<g_hash_table_unref>>;
using Value = std::unique_ptr<SecretValue, Release<secret_value_unref>>;

// Takes the GError a call left behind, so none leaks whatever path returns.
class ErrorSlot {
public:
    GError** out() { return &raw_; }
    ~ErrorSlot() { Error owned(raw_); }

private:
    GError* raw_ = nullptr;
};

const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = schema_name;
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"credential", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

// A main context of this call's own, made the thread's default for the
// call, so that nothing of it is ever dispatched on the application's main
// loop; what is still queued in it at the end runs before it goes.
class OwnContext {
public:
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnContext() {
        for (int round = 0; round < 64 && g_main_context_iteration(context_, FALSE); ++round) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;

private:
    GMainContext* context_;
};

// Cancels every call made with its cancellable once the limit has passed on
// the store's clock.
class Deadline {
public:
    Deadline(std::chrono::milliseconds limit, platform::Clock& clock) : cancellable_(g_cancellable_new()) {
        const platform::Clock::Monotonic end = clock.monotonic_now() + limit;
        // A clock that moves only when told to wakes the wait on each move;
        // what the wait needs outlives a move told after this has gone.
        watch_ = clock.watch([shared = shared_] {
            std::lock_guard lock(shared->mutex);
            shared->changed.notify_all();
        });
        watcher_ = std::thread([this, &clock, end] {
            std::unique_lock lock(shared_->mutex);
            for (;;) {
                if (shared_->done) return;
                const auto now = clock.monotonic_now();
                if (now >= end) break;
                if (clock.moves_by_itself())
                    shared_->changed.wait_for(lock, end - now);
                else
                    shared_->changed.wait(lock);
            }
            g_cancellable_cancel(cancellable_.get());
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->done = true;
        }
        shared_->changed.notify_all();
        watcher_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    Object<GCancellable> cancellable_;
    platform::ClockWatch watch_;
    std::thread watcher_;
};

// One operation's connection to the keyring: a bus connection of its own
// (never the process's shared one, which ends the process when the bus goes
// away) and the service on it.
class Session {
public:
    Session(std::chrono::milliseconds limit, platform::Clock& clock) : deadline_(limit, clock) {}
    ~Session() {
        service_.reset();
        connection_.reset();
    }

    bool open() {
        ErrorSlot error;
        connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), error.out()));
        if (!connection_) return false;
        // A bus that goes away must not take the application with it.
        g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
        service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable(),
                                                error.out()));
        return service_ != nullptr;
    }

    SecretService* service() const { return service_.get(); }
    GCancellable* cancellable() const { return deadline_.cancellable(); }

private:
    OwnContext context_;
    Deadline deadline_;
    Object<GDBusConnection> connection_;
    Object<SecretService> service_;
};

struct Matches {
    TextList unlocked;
    TextList locked;
};

bool empty(const TextList& list) { return !list || list.get()[0] == nullptr; }

}  // namespace

std::optional<std::string> session_bus_address() {
    if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named && *named) {
        const std::string address(named);
        if (address.find("autolaunch:") != std::string::npos) return std::nullopt;
        return address;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    Text escaped(g_dbus_address_escape_value(socket.c_str()));
    return std::string("unix:path=") + escaped.get();
}

SecretServiceStore::SecretServiceStore(std::string application, std::chrono::milliseconds time_limit,
                                       platform::Clock& clock)
    : application_(std::move(application)), time_limit_(time_limit), clock_(&clock) {}

namespace {

// The items of our schema for the key, in every collection of the keyring.
std::optional<Matches> find_items(Session& session, const std::string& application, const std::string& key) {
    Table attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("application"), const_cast<char*>(application.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("credential"), const_cast<char*>(key.c_str()));
    ErrorSlot error;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const bool found = secret_service_search_for_dbus_paths_sync(session.service(), credential_schema(),
                                                                 attributes.get(), session.cancellable(), &unlocked,
                                                                 &locked, error.out());
    Matches matches{TextList(unlocked), TextList(locked)};
    if (!found) return std::nullopt;
    return matches;
}

// The default collection, only while it is unlocked.
std::optional<Text> unlocked_default_collection(Session& session) {
    ErrorSlot error;
    Text path(secret_service_read_alias_dbus_path_sync(session.service(), "default", session.cancellable(),
                                                        error.out()));
    if (!path) return std::nullopt;
    Object<SecretCollection> collection(secret_collection_new_for_dbus_path_sync(
        session.service(), path.get(), SECRET_COLLECTION_NONE, session.cancellable(), error.out()));
    if (!collection || secret_collection_get_locked(collection.get())) return std::nullopt;
    return path;
}

// Every operation starts here: the bus, the service on it, and its default
// collection, only while that is unlocked.
std::optional<Text> open_unlocked(Session& session) {
    if (!session_bus_address() || !session.open()) return std::nullopt;
    return unlocked_default_collection(session);
}

}  // namespace

std::expected<void, std::string> SecretServiceStore::store(std::string_view key_view, std::string_view secret) {
    const std::string key(key_view);
    Session session(time_limit_, *clock_);
    const auto collection = open_unlocked(session);
    if (!collection) return unavailable();
    // An item of ours that is locked cannot be replaced without the user.
    const auto matches = find_items(session, application_, key);
    if (!matches || !empty(matches->locked)) return unavailable();

    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "application", application_.c_str());
    g_variant_builder_add(&attributes, "{ss}", "credential", key.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema_name);
    const std::string label = std::string(credential_label_prefix) + key;
    Table properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                           reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));
    Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    ErrorSlot error;
    Text item(secret_service_create_item_dbus_path_sync(session.service(), collection->get(), properties.get(),
                                                        value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                        session.cancellable(), error.out()));
    if (!item) return unavailable();
    return {};
}

std::expected<std::string, std::string> SecretServiceStore::load(std::string_view key) {
    Session session(time_limit_, *clock_);
    if (!open_unlocked(session)) return unavailable();
    const auto matches = find_items(session, application_, std::string(key));
    if (!matches) return unavailable();
    if (empty(matches->unlocked)) {
        if (!empty(matches->locked)) return unavailable();
        return std::unexpected(std::string(credential_unreadable));
    }
    ErrorSlot error;
    Value value(secret_service_get_secret_for_dbus_path_sync(session.service(), matches->unlocked.get()[0],
                                                             session.cancellable(), error.out()));
    if (!value) return unavailable();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

std::expected<void, std::string> SecretServiceStore::remove(std::string_view key) {
    Session session(time_limit_, *clock_);
    if (!open_unlocked(session)) return unavailable();
    const auto matches = find_items(session, application_, std::string(key));
    if (!matches || !empty(matches->locked)) return unavailable();
    for (gchar** path = matches->unlocked.get(); path && *path; ++path) {
        ErrorSlot error;
        if (!secret_service_delete_item_dbus_path_sync(session.service(), *path, session.cancellable(), error.out()))
            return unavailable();
    }
    return {};
}

}  // namespace qm::connector
