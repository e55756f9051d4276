/*
 * Streams the installer into one string and returns it only after its signature holds. The head
 * handler decides whether the body is read at all, the chunk handler collects it and reports
 * progress, and the tests after the stream turn the outcome into bytes or a sentence.
 */
#include "gray_update/gray_download.h"

namespace qm::gray_update {

std::expected<std::string, std::string> download_gray_installer(const RolloutAccess& access,
                                                                 const updater::Update& update,
                                                                 const DownloadProgress& progress,
                                                                 const std::function<void()>& body_complete) {
    const auto failed = [] { return std::unexpected(std::string(gray_download_failed_text)); };
    auto request = gray_download_request(access, update.version(), update.download_url());
    if (!request) return std::unexpected(request.error());

    std::string bytes;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    bool accepted = false;
    net::BodyHandlers handlers;
    handlers.on_head = [&](const net::ResponseHead& head) {
        // Refused before a byte of the body is read.
        if (head.status != 200 || (head.content_length && *head.content_length > installer_body_cap)) return false;
        // Kept outside the handler, so that the test after the stream can tell an accepted head
        // from a refused one.
        accepted = true;
        // A declared length of 0 leaves total empty, so a listener never gets 0 as the whole size.
        if (head.content_length && *head.content_length != 0) total = head.content_length;
        progress(0, total);
        return true;
    };
    handlers.on_chunk = [&](std::span<const char> chunk) {
        bytes.append(chunk.data(), chunk.size());
        received += chunk.size();
        progress(received, total);
        return true;
    };
    // The cap is passed here too, since an answer without a declared length gets through the head
    // test.
    auto answer = access.client.stream(*request, installer_body_cap, std::move(handlers));
    if (!answer || !accepted) return failed();

    body_complete();
    if (!update.verify(bytes)) return std::unexpected(std::string(gray_signature_failed_text));
    return bytes;
}

}  // namespace qm::gray_update
