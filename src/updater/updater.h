#pragma once
// The framework's updater: asks the configured endpoints for a release
// manifest, offers a release only when it is newer than the running version,
// downloads its installer and tests the installer's minisign signature.
//
//   auto updater = Updater::build(settings);          // invalid_settings
//   auto found = updater->check();                    // error, none, or an Update
//   auto bytes = found->download(on_chunk, on_done);  // tested before they are returned
//
// Every request is https only, follows redirects only to https, and is cut
// when it cannot connect within the connect limit or when no bytes arrive
// within the idle limit; there is no overall limit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/url.h"
#include "records/value.h"
#include "updater/minisign.h"
#include "updater/semver.h"
#include "updater/updater_error.h"
#include "updater/updater_settings.h"

namespace qm::updater {

// One release offered for this build's target.
class Update {
public:
    // chunk_length, and the announced length of the whole body when the answer
    // announced one.
    using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
    using FinishCallback = std::function<void()>;

    const std::string& version() const { return version_; }  // as this program writes it
    const std::string& current_version() const { return settings_->current_version; }
    const std::string& target() const { return settings_->target; }
    const net::Url& download_url() const { return download_url_; }
    const std::string& signature() const { return signature_; }
    const records::Value& manifest() const { return manifest_; }  // as it was read

    // Downloads the installer (status 200 only, at most download_cap bytes,
    // announced or received), calls on_chunk for each piece and on_finish when
    // the body is complete, then tests the signature. Returns the bytes only
    // when the test holds.
    std::expected<std::string, UpdaterError> download(const ChunkCallback& on_chunk,
                                                      const FinishCallback& on_finish) const;

    // The signature test: the release's signature over the bytes, with the
    // configured key, and the signed version when the settings require it.
    std::expected<void, UpdaterError> verify(std::span<const char> bytes) const;

    // Hands verified bytes to the installer: writes them into a fresh private
    // folder (0700) as a new file named `file_name` (created exclusively,
    // 0600), runs the settings' before_exit, then starts the launcher with the
    // file's path as its only argument (no shell, empty standard streams) and
    // lets it run on. Gives the installer's path once it has started; the
    // caller then ends the application. A failure before the launch removes
    // what was written.
    std::expected<std::filesystem::path, UpdaterError> install(std::span<const char> bytes,
                                                               std::string_view file_name) const;

private:
    friend class Updater;
    Update(std::shared_ptr<const UpdaterSettings> settings, std::string version, net::Url download_url,
           std::string signature, records::Value manifest)
        : settings_(std::move(settings)), version_(std::move(version)), download_url_(std::move(download_url)),
          signature_(std::move(signature)), manifest_(std::move(manifest)) {}

    std::shared_ptr<const UpdaterSettings> settings_;
    std::string version_;
    net::Url download_url_;
    std::string signature_;
    records::Value manifest_;
};

class Updater {
public:
    // Fails (invalid_settings) without an endpoint, with an endpoint that is
    // not an absolute URL, with a public key that is not a minisign key, with
    // no target, or with a running version that does not parse.
    static std::expected<Updater, UpdaterError> build(UpdaterSettings settings);

    // Asks the endpoints in order. An endpoint that cannot be reached, answers
    // a status other than 200 or 204, or whose manifest cannot be read, passes
    // the question on to the next one; the last one's failure is the result.
    // 204, or a manifest whose version is not newer than the running one: no update.
    std::expected<std::optional<Update>, UpdaterError> check() const;

    // A manifest obtained elsewhere (a release offered by another service),
    // judged as if an endpoint had answered with it.
    std::expected<std::optional<Update>, UpdaterError> update_from_manifest(records::Value manifest) const;

    const UpdaterSettings& settings() const { return *settings_; }

private:
    Updater(std::shared_ptr<const UpdaterSettings> settings, Version current)
        : settings_(std::move(settings)), current_(std::move(current)) {}
    std::shared_ptr<const UpdaterSettings> settings_;
    Version current_;
};

}  // namespace qm::updater
