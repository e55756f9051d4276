/*
 * Ties a GLib signal handler to a C++ object that can be moved and that disconnects the handler on
 * demand. The instance is held through a weak reference, so a connection neither keeps it alive
 * nor touches it once it is gone. connected() and disconnect() first turn that into a temporary
 * strong reference.
 */
#include "framework/gtk/glib_owners.h"

namespace qm::framework::gtk {

void SignalConnection::WeakRefDeleter::operator()(GWeakRef* ref) const {
    // GLib tracks a weak reference by its address, so it must be cleared before the memory is
    // freed.
    g_weak_ref_clear(ref);
    delete ref;
}

SignalConnection::SignalConnection(gpointer instance, gulong handler_id) : handler_id_(handler_id) {
    if (!instance || handler_id == 0) return;
    // Kept on the heap because a GWeakRef may not change its address, while the connection itself
    // can be moved.
    instance_.reset(new GWeakRef);
    g_weak_ref_init(instance_.get(), instance);
}

SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
        // The handler held so far is disconnected before the other one is taken over, or it would
        // stay connected with no owner.
        disconnect();
        instance_ = std::move(other.instance_);
        handler_id_ = std::exchange(other.handler_id_, 0);
    }
    return *this;
}

bool SignalConnection::connected() const {
    if (!instance_) return false;
    GObjectPtr<GObject> instance = GObjectPtr<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(instance_.get())));
    return instance && g_signal_handler_is_connected(instance.get(), handler_id_);
}

void SignalConnection::disconnect() {
    if (!instance_) return;
    // Held for the call: the instance may be on its way out on another path.
    GObjectPtr<GObject> instance = GObjectPtr<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(instance_.get())));
    // GLib warns when asked to disconnect a handler that is already gone, hence the check.
    if (instance && g_signal_handler_is_connected(instance.get(), handler_id_))
        g_signal_handler_disconnect(instance.get(), handler_id_);
    instance_.reset();
    handler_id_ = 0;
}

}  // namespace qm::framework::gtk
