#pragma once
// A hint, lasting as long as this handle, that a window is about to be
// created: the bring-up takes one while a backend starts whose window
// follows, so the engine can get a web view ready in the meantime instead of
// after the backend answers. Only speed depends on it: windows behave the
// same with or without a hint.
//
//   auto hint = app.expect_window();   // any thread
//   ... start the backend, then create the window ...
//   // the hint ends with the handle; a view nobody took is dropped

#include <memory>

namespace qm::framework {

class AppCore;

class WindowHint {
public:
    WindowHint() = default;  // no hint
    WindowHint(WindowHint&& other) noexcept = default;
    WindowHint& operator=(WindowHint&& other) noexcept;
    WindowHint(const WindowHint&) = delete;
    WindowHint& operator=(const WindowHint&) = delete;
    ~WindowHint() { end(); }

    // Ends the hint now; later calls do nothing.
    void end();

private:
    friend class App;
    explicit WindowHint(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

    std::weak_ptr<AppCore> core_;
};

}  // namespace qm::framework
