#pragma once
// Owners for what GLib, GTK and WebKit hand out, so that nothing here is
// freed, unreferenced or disconnected by hand:
//   GObjectPtr<T>     one reference to a GObject
//   ToplevelPtr       a toplevel widget: destroyed, then released, with its owner
//   GFreePtr<T>       memory to give back with g_free
//   GErrorPtr, GBytesPtr, UserScriptPtr
//   SignalConnection  one signal handler whose callable belongs to it
//   hand_to_glib      a value that GLib keeps as user data and frees itself

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <utility>

namespace qm::framework::gtk {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller already owns (what a *_new function
    // returns for a plain GObject).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Takes a reference of its own; sinks a floating one (a new widget).
    static GObjectPtr ref_sink(T* object) {
        if (object) g_object_ref_sink(object);
        return GObjectPtr(object);
    }

    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
    }

private:
    explicit GObjectPtr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// A toplevel window or dialog this program made. GTK keeps toplevels alive
// until they are destroyed, so the owner destroys it (unless GTK is doing so
// already, when the user closed it) and then lets go of its own reference.
class ToplevelPtr {
public:
    ToplevelPtr() = default;
    explicit ToplevelPtr(GtkWidget* toplevel) : widget_(GObjectPtr<GtkWidget>::ref_sink(toplevel)) {}
    ToplevelPtr(ToplevelPtr&&) noexcept = default;
    ToplevelPtr& operator=(ToplevelPtr&& other) noexcept {
        if (this != &other) {
            destroy();
            widget_ = std::move(other.widget_);
        }
        return *this;
    }
    ~ToplevelPtr() { destroy(); }

    GtkWidget* get() const { return widget_.get(); }
    GtkWindow* window() const { return GTK_WINDOW(widget_.get()); }

private:
    void destroy() {
        // A no-op on a widget that is being destroyed already.
        if (widget_) gtk_widget_destroy(widget_.get());
        widget_.reset();
    }
    GObjectPtr<GtkWidget> widget_;
};

struct GFreeDeleter {
    void operator()(void* memory) const { g_free(memory); }
};
template <class T>
using GFreePtr = std::unique_ptr<T, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

struct UserScriptDeleter {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptDeleter>;

// A value handed to GLib as user data, with the notify by which GLib frees it
// once it is done with it (an idle source, a URI scheme registration).
struct GLibUserData {
    gpointer data;
    GDestroyNotify destroy;
};
template <class T>
GLibUserData hand_to_glib(T value) {
    return {new T(std::move(value)), +[](gpointer data) { delete static_cast<T*>(data); }};
}

// One signal handler. Its callable belongs to the handler and is freed with
// it; the connection disconnects the handler when it is dropped. When the
// instance goes first, GLib frees the callable and dropping the connection
// does nothing more. Made by connect_signal().
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong handler_id);
    SignalConnection(SignalConnection&&) noexcept = default;
    SignalConnection& operator=(SignalConnection&& other) noexcept;
    ~SignalConnection() { disconnect(); }

    bool connected() const;
    void disconnect();

private:
    struct WeakRefDeleter {
        void operator()(GWeakRef* ref) const;
    };
    // Follows the instance without keeping it alive; on the heap so that the
    // connection can move (GLib keeps the reference's address).
    std::unique_ptr<GWeakRef, WeakRefDeleter> instance_;
    gulong handler_id_ = 0;
};

namespace detail {

// The C handler of a signal whose handler type is Signature (without the
// trailing user data), calling the std::function kept as that user data.
template <class Signature>
struct SignalTrampoline;

template <class R, class... Args>
struct SignalTrampoline<R(Args...)> {
    using Callable = std::function<R(Args...)>;
    static R call(Args... args, gpointer data) { return (*static_cast<Callable*>(data))(args...); }
    static void free(gpointer data, GClosure*) { delete static_cast<Callable*>(data); }
};

// Connects and returns the handler id (0 when GLib refused the signal name).
template <class Signature, class F>
gulong connect_callable(gpointer instance, const char* signal, F&& fn) {
    using T = SignalTrampoline<Signature>;
    auto* callable = new typename T::Callable(std::forward<F>(fn));
    const gulong id = g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(&T::call), callable,
                                            &T::free, GConnectFlags(0));
    // GLib takes the callable only when it made the handler.
    if (id == 0) delete callable;
    return id;
}

}  // namespace detail

// Connects `fn` to `signal` of `instance`; the handler lasts as long as the
// returned connection (or the instance). Signature is the handler's type
// without its user data, e.g. void(WebKitWebView*, WebKitLoadEvent).
template <class Signature, class F>
[[nodiscard]] SignalConnection connect_signal(gpointer instance, const char* signal, F&& fn) {
    return SignalConnection(instance, detail::connect_callable<Signature>(instance, signal, std::forward<F>(fn)));
}

// Connects `fn` for the whole life of `instance`: for objects that live
// shorter than whoever connects (a download), whose handlers hold what they
// need themselves.
template <class Signature, class F>
void connect_for_instance_life(gpointer instance, const char* signal, F&& fn) {
    detail::connect_callable<Signature>(instance, signal, std::forward<F>(fn));
}

}  // namespace qm::framework::gtk
