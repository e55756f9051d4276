#pragma once
// The shell's server list commands and its links out: choosing the home the
// live window shows, forgetting a home, signing out of the home shown,
// opening a web address in the browser, showing a folder of the
// application's own data, and Tailscale's pages.
//
// All are synchronous command bodies; the dispatcher has already accepted the
// calling window. server_choose runs off the main thread (it may ask the local
// backend for a login), the others on it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "shell/shell_texts.h"

namespace qm::shell {

inline constexpr std::string_view sign_out_script =
    "fetch('/api/auth/sign-out',{method:'POST'}).finally(()=>location.replace('/login'))";
inline constexpr std::string_view tailscale_download_page = "https://tailscale.com/download";
inline constexpr std::string_view tailscale_dns_page = "https://login.tailscale.com/admin/dns";

// server_choose: the address joins the list and becomes current (saved
// before anything is shown), then the home is shown: the local home through a
// fresh login (or a start when it does not run), another loopback home or a
// remote one directly.
std::expected<void, std::string> server_choose_body(const framework::App& app, const std::string& server,
                                                    const std::optional<std::string>& page);
// server_remove: the address leaves the list; when it is the home shown, the
// live window closes and the live address empties.
std::expected<void, std::string> server_remove_body(const framework::App& app, const std::string& server);
// server_sign_out: signs the live window out of the home it shows, when that
// is this home; otherwise nothing.
std::expected<void, std::string> server_sign_out_body(const framework::App& app, const std::string& server);
// open_external: http and https addresses only, handed to the system's opener.
std::expected<void, std::string> open_external_body(const framework::App& app, const std::string& url);
// reveal_folder: an existing item inside the data folder (by canonical path,
// whole components), shown by the system's opener.
std::expected<void, std::string> reveal_folder_body(const framework::App& app, const std::string& path);
// tailscale_open: "https" opens the tailnet's DNS settings page; anything
// else the download page, as there is no Tailscale application to start here.
std::expected<void, std::string> tailscale_open_body(const framework::App& app, const std::optional<std::string>& page);

}  // namespace qm::shell
