#include "work/detached_thread.h"

#include <exception>
#include <system_error>
#include <thread>

#include "framework/app.h"
#include "work/error_line.h"

namespace qm::work {

void spawn_detached(std::string name, std::move_only_function<void()> body) {
    try {
        std::thread([name = std::move(name), body = std::move(body)]() mutable {
            try {
                body();
            } catch (const std::exception& e) {
                write_error_line(name + " panicked: ", e.what());
            } catch (...) {
                write_error_line(name + " panicked", "");
            }
        }).detach();
    } catch (const std::system_error&) {
        framework::fatal("failed to spawn thread");
    }
}

}  // namespace qm::work
