#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace qm::net {

namespace {

// The name the headers were built for: libcurl has kept this one across its
// releases, as the program's own link would have asked for it.
constexpr const char* library_name = "libcurl.so.4";

// Fills `slot`; the first name not found is kept in `missing`.
template <typename Fn>
void find(void* handle, const char* name, Fn& slot, std::string& missing) {
    slot = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!slot && missing.empty()) missing = name;
}

std::expected<CurlLibrary, std::string> load() {
    void* handle = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return std::unexpected(std::string("the HTTP library cannot be loaded: ") + (why ? why : library_name));
    }
    CurlLibrary lib{};
    std::string missing;
    find(handle, "curl_easy_strerror", lib.easy_strerror, missing);
    find(handle, "curl_easy_init", lib.easy_init, missing);
    find(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
    find(handle, "curl_easy_setopt", lib.easy_setopt, missing);
    find(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
    find(handle, "curl_multi_init", lib.multi_init, missing);
    find(handle, "curl_multi_cleanup", lib.multi_cleanup, missing);
    find(handle, "curl_multi_add_handle", lib.multi_add_handle, missing);
    find(handle, "curl_multi_remove_handle", lib.multi_remove_handle, missing);
    find(handle, "curl_multi_perform", lib.multi_perform, missing);
    find(handle, "curl_multi_info_read", lib.multi_info_read, missing);
    find(handle, "curl_multi_poll", lib.multi_poll, missing);
    find(handle, "curl_slist_append", lib.slist_append, missing);
    find(handle, "curl_slist_free_all", lib.slist_free_all, missing);
    decltype(&::curl_global_init) global_init = nullptr;
    find(handle, "curl_global_init", global_init, missing);
    // The library stays loaded for the process's life either way: the
    // functions found may already be referenced.
    if (!missing.empty()) return std::unexpected("the HTTP library lacks " + missing);
    // curl_global_init is not safe to race; this runs once for the process.
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return std::unexpected(std::string(lib.easy_strerror(code)));
    return lib;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
    static std::once_flag once;
    static std::expected<CurlLibrary, std::string> loaded = std::unexpected(std::string());
    std::call_once(once, [] { loaded = load(); });
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace qm::net
