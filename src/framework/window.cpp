/*
 * Turns calls on a window handle into work for the engine, and answers questions about the window
 * from a copy of its state. Operations wrap one engine call in a lambda and give it to
 * AppCore::window_op with the label, while getters go through read_view and never touch the
 * engine. The handle itself holds just the shared core and the label, so each call looks the
 * window up anew and fails once it is gone.
 */
#include "framework/window.h"

#include "framework/app_core.h"

namespace qm::framework {

std::string resolve_window_url(const std::string& url) {
    // An absolute URL names its scheme; anything else is a page of the app origin.
    if (qm::net::Url::parse(url)) return url;
    return app_url(url);
}

Window::Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

bool Window::exists() const { return core_->has_window(label_); }

std::expected<void, std::string> Window::show() const {
    // The lambda owns a copy of the label because it may run on the main thread after this call
    // has returned and the handle is gone; the other operations capture their arguments by value
    // for the same reason.
    return core_->window_op(label_, [label = label_](Engine& e) { e.show_window(label); });
}

std::expected<void, std::string> Window::hide() const {
    return core_->window_op(label_, [label = label_](Engine& e) { e.hide_window(label); });
}

std::expected<void, std::string> Window::set_focus() const {
    return core_->window_op(label_, [label = label_](Engine& e) { e.focus_window(label); });
}

std::expected<void, std::string> Window::unminimize() const {
    return core_->window_op(label_, [label = label_](Engine& e) { e.unminimize_window(label); });
}

std::expected<void, std::string> Window::close() const {
    return core_->window_op(label_, [label = label_](Engine& e) { e.close_window(label); });
}

std::expected<void, std::string> Window::set_title(std::string title) const {
    // Must come before the lambda below, which moves the title away.
    core_->note_title(label_, title);
    return core_->window_op(label_, [label = label_, title = std::move(title)](Engine& e) {
        e.set_window_title(label, title);
    });
}

std::expected<void, std::string> Window::set_size(double width, double height) const {
    return core_->window_op(label_, [label = label_, width, height](Engine& e) { e.set_window_size(label, width, height); });
}

std::expected<void, std::string> Window::navigate(std::string url) const {
    // The URL is resolved here, on the calling thread, so the engine receives a complete one.
    return core_->window_op(label_, [label = label_, url = resolve_window_url(url)](Engine& e) { e.navigate(label, url); });
}

std::expected<void, std::string> Window::eval(std::string script) const {
    return core_->window_op(label_, [label = label_, script = std::move(script)](Engine& e) { e.eval(label, script); });
}

namespace {

// T is named by the caller and F deduced. The getter's result is returned by value, so nothing in
// it refers to the local view.
template <class T, class F>
std::expected<T, std::string> read_view(const AppCore& core, const std::string& label, F get) {
    auto view = core.window_view(label);
    if (!view) return std::unexpected("window " + label + " not found");
    return get(*view);
}

}  // namespace

std::expected<std::string, std::string> Window::url() const {
    auto url = read_view<std::string>(*core_, label_, [](const WindowView& w) { return w.url; });
    // An empty text means no page has a URL yet; refusing it here also keeps parsed_url from
    // reporting it as a parse failure.
    if (url && url->empty()) return std::unexpected("window " + label_ + " has no URL");
    return url;
}

std::expected<qm::net::Url, std::string> Window::parsed_url() const {
    auto text = url();
    if (!text) return std::unexpected(text.error());
    auto parsed = qm::net::Url::parse(*text);
    if (!parsed) return std::unexpected("the URL of window " + label_ + " does not parse: " + parsed.error());
    return std::move(*parsed);
}

std::expected<std::string, std::string> Window::title() const {
    return read_view<std::string>(*core_, label_, [](const WindowView& w) { return w.title; });
}

std::expected<bool, std::string> Window::is_minimized() const {
    return read_view<bool>(*core_, label_, [](const WindowView& w) { return w.minimized; });
}

std::expected<bool, std::string> Window::is_visible() const {
    return read_view<bool>(*core_, label_, [](const WindowView& w) { return w.visible; });
}

std::expected<std::pair<double, double>, std::string> Window::inner_size() const {
    return read_view<std::pair<double, double>>(*core_, label_, [](const WindowView& w) {
        return std::pair{w.width, w.height};
    });
}

}  // namespace qm::framework
