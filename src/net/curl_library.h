#pragma once
// libcurl, loaded when the first HTTP client is built rather than with the
// program: the library and the TLS, LDAP and SSH libraries it brings are a
// dozen shared objects and about 3 MiB of the process, and a start that makes
// no outside request never needs them. Loaded once per process and never
// unloaded; curl_global_init has run by the time it is handed out.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace qm::net {

struct CurlLibrary {
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// The loaded library, or why it cannot be used (not found, a function
// missing, or its global set-up failed); the same answer every time.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace qm::net
