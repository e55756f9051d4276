/*
 * Gathers the application's parts in one AppParts object, which the setters fill and build() hands
 * over whole to AppCore::create. The setters return the builder so that calls chain; apart from
 * managed states, a repeated call replaces the earlier value. build() takes the parts out, fills
 * in a missing clock and leaves a fresh, empty set behind.
 */
#include "framework/builder.h"

#include "framework/app_core.h"

namespace qm::framework {

namespace fs = std::filesystem;

Builder::Builder() : parts_(std::make_unique<AppParts>()) {}
Builder::~Builder() = default;
// Leaves the source without parts, so afterwards it can only be destroyed or assigned to.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

void Builder::add_state(const std::type_info& type, std::shared_ptr<void> state) {
    // The exact type is the key: a base class and a class derived from it count as two states.
    const std::type_index index(type);
    for (const auto& s : parts_->states)
        if (s.type == index) work::fatal("state of type " + detail::type_name(type) + " is already managed");
    parts_->states.push_back({index, detail::type_name(type), std::move(state)});
}

void Builder::set_updater(std::type_index type, std::shared_ptr<void> updater) {
    parts_->updater_type = type;
    parts_->updater = std::move(updater);
}

Builder& Builder::dialogs() {
    parts_->dialogs = true;
    return *this;
}

Builder& Builder::on_command(CommandHandler handler) {
    parts_->command_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    parts_->setup_hook = std::move(hook);
    return *this;
}

Builder& Builder::on_menu_event(MenuListener listener) {
    parts_->menu_listener = std::move(listener);
    return *this;
}

Builder& Builder::app_scheme(AppSchemeHandler handler) {
    parts_->app_scheme = std::move(handler);
    return *this;
}

Builder& Builder::exit_on_last_window_closed(bool yes) {
    parts_->exit_on_last_window_closed = yes;
    return *this;
}

Builder& Builder::runtime_options(work::RuntimeOptions options) {
    parts_->runtime_options = std::move(options);
    return *this;
}

Builder& Builder::clock(std::shared_ptr<platform::Clock> clock) {
    parts_->clock = std::move(clock);
    return *this;
}

Builder& Builder::https_test_transport(net::TestTransport transport) {
    parts_->https_test_transport = std::move(transport);
    return *this;
}

Builder& Builder::resource_dir(fs::path dir) {
    parts_->resource_dir = std::move(dir);
    return *this;
}

std::expected<App, std::string> Builder::build(AppConfig config, std::shared_ptr<Engine> engine) {
    // Tested before the parts are taken, so this failure leaves the builder's settings in place
    // for another call.
    if (!engine) return std::unexpected("no engine to build the application on");
    auto parts = std::exchange(parts_, std::make_unique<AppParts>());
    // Not owned when it is the real clock: that one outlives every application.
    if (!parts->clock)
        parts->clock = std::shared_ptr<platform::Clock>(std::shared_ptr<void>(), &platform::system_clock());
    // Must follow the default above, so that the runtime gets a clock in every case: its own when
    // one is named, otherwise the application's.
    if (!parts->runtime_options.clock) parts->runtime_options.clock = parts->clock;
    return AppCore::create(std::move(config), std::move(*parts), std::move(engine))->app();
}

}  // namespace qm::framework
