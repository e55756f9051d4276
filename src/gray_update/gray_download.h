#pragma once
// The gray channel's part of installing an offered update: the installer
// fetched with the token that found the offer, held in memory under the
// installer limit, then its signature tested with the application's release
// key.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gray_update/gray_texts.h"
#include "gray_update/rollout_client.h"
#include "updater/updater.h"

namespace qm::gray_update {

// Received so far, and the whole size when the answer declared one (not 0).
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The installer bytes once their signature holds. `progress` hears 0 when the
// answer arrives, then every chunk; `body_complete` runs when the last byte is
// in, before the signature test. Failures: gray_download_failed_text (address
// refused, no answer, not 200, over the limit declared or received, a broken
// body) or gray_signature_failed_text.
std::expected<std::string, std::string> download_gray_installer(const RolloutAccess& access,
                                                                 const updater::Update& update,
                                                                 const DownloadProgress& progress,
                                                                 const std::function<void()>& body_complete);

}  // namespace qm::gray_update
