/*
 * Finds a newer release, downloads its installer and releases the bytes only after their signature
 * has been tested. Updater::build checks the settings once and freezes them in a shared const
 * object; check() asks the endpoints in turn and hands each manifest to update_from_manifest,
 * which compares versions and makes an Update. That Update shares the settings, so it stays usable
 * after its Updater is gone. download() and verify() parse key and signature through the same
 * helper and judge the result through check_comment, so both apply the same rules.
 */
#include "updater/updater.h"

#include "records/json_reader.h"
#include "updater/release_manifest.h"

namespace qm::updater {
namespace {

UpdaterError failure(UpdaterErrorKind kind, std::string detail) { return UpdaterError{kind, std::move(detail)}; }

// The HttpError is kept whole in `http` beside the text, so a caller can branch on its kind
// without parsing `detail`.
UpdaterError request_failure(const net::HttpError& error) {
    UpdaterError failed = failure(UpdaterErrorKind::request_failed, std::string(net::http_error_kind_name(error.kind)) +
                                                                        ": " + error.detail);
    failed.http = error;
    return failed;
}

UpdaterError signature_failure(const SignatureError& error) {
    UpdaterError failed = failure(UpdaterErrorKind::signature_invalid,
                                  std::string(signature_error_kind_name(error.kind)) + ": " + error.detail);
    failed.signature = error;
    return failed;
}

// Builds a new client for each operation from the shared settings. https is demanded twice, for
// the address asked first and for redirects, since each option covers only its own case.
std::expected<net::HttpsClient, UpdaterError> client_for(const UpdaterSettings& settings) {
    net::HttpsClientOptions options;
    options.connect_timeout = settings.connect_timeout;
    options.idle_timeout = settings.idle_timeout;
    options.https_only = true;
    options.redirects = net::RedirectPolicy::https_only;
    options.test_transport = settings.test_transport;
    auto client = net::HttpsClient::build(options);
    if (!client) return std::unexpected(request_failure(client.error()));
    return std::move(*client);
}

// The key and signature of a release, parsed before anything is downloaded.
struct SignatureCheck {
    MinisignPublicKey key;
    MinisignSignature signature;
};

// The key is parsed before the signature, so when both are unreadable the key's error is the one
// reported. Either failure comes back as signature_invalid, whereas Updater::build reports an
// unusable key as invalid_settings.
std::expected<SignatureCheck, UpdaterError> prepare_check(const UpdaterSettings& settings, const std::string& signature) {
    auto key = MinisignPublicKey::parse_base64(settings.pubkey);
    if (!key) return std::unexpected(signature_failure(key.error()));
    auto parsed = MinisignSignature::parse_base64(signature);
    if (!parsed) return std::unexpected(signature_failure(parsed.error()));
    return SignatureCheck{*key, std::move(*parsed)};
}

// What a verified trusted comment must still say.
std::expected<void, UpdaterError> check_comment(const UpdaterSettings& settings,
                                                const std::expected<std::string, SignatureError>& comment,
                                                const std::string& version) {
    // `comment` carries either the trusted comment or the reason the signature test failed. The
    // failure must be ruled out first: the version named in the comment means something only once
    // the signature holds.
    if (!comment) return std::unexpected(signature_failure(comment.error()));
    if (settings.require_signed_version)
        if (auto signed_version = check_signed_version(*comment, version); !signed_version)
            return std::unexpected(signature_failure(signed_version.error()));
    return {};
}

}  // namespace

std::expected<void, UpdaterError> Update::verify(std::span<const char> bytes) const {
    auto check = prepare_check(*settings_, signature_);
    if (!check) return std::unexpected(check.error());
    return check_comment(*settings_, minisign_verify(check->key, check->signature, bytes), version_);
}

std::expected<std::string, UpdaterError> Update::download(const ChunkCallback& on_chunk,
                                                          const FinishCallback& on_finish) const {
    // Key and signature are parsed before a client exists, so a malformed signature costs no
    // request.
    auto check = prepare_check(*settings_, signature_);
    if (!check) return std::unexpected(check.error());
    // Fails here for a signature made with another key: nothing is fetched for it.
    auto verifier = MinisignVerifier::begin(check->key, check->signature);
    if (!verifier) return std::unexpected(signature_failure(verifier.error()));
    auto client = client_for(*settings_);
    if (!client) return std::unexpected(client.error());

    // The handlers below capture these locals by reference, so they must outlive the stream() call
    // that runs the handlers.
    std::string bytes;
    std::optional<std::uint64_t> announced;
    net::BodyHandlers handlers;
    handlers.on_head = [&](const net::ResponseHead& head) {
        // Stored here so that on_chunk can pass the same total with each piece; it stays empty
        // when the answer announced no length.
        announced = head.content_length;
        // One buffer of the announced size: growing it by doubling would hold
        // the old and the new one at once, half again the installer's size.
        if (head.status == 200 && announced && *announced <= settings_->download_cap)
            bytes.reserve(static_cast<std::size_t>(*announced));
        return head.status == 200;
    };
    const bool prehashed = check->signature.prehashed;
    handlers.on_chunk = [&](std::span<const char> chunk) {
        bytes.append(chunk.data(), chunk.size());
        // The prehashed form is hashed as the bytes arrive; the legacy one is
        // checked over the finished buffer, so no second copy is kept.
        if (prehashed) verifier->update(chunk);
        // Both callbacks may be empty, and calling an empty std::function throws, hence the tests.
        // The count passed is this piece's size, not a running total: pieces of 4096 and 1000
        // bytes are reported as 4096, then 1000.
        if (on_chunk) on_chunk(chunk.size(), announced);
        return true;
    };
    net::HttpRequest request;
    request.url = download_url_.href();
    request.headers = {{"Accept", "application/octet-stream"}};
    auto head = client->stream(request, settings_->download_cap, std::move(handlers));
    if (!head) return std::unexpected(request_failure(head.error()));
    // The status is tested again on the returned head, so an answer such as 404 becomes bad_status
    // with its number instead of an empty body going on to the signature test.
    if (head->status != 200) {
        UpdaterError failed = failure(UpdaterErrorKind::bad_status, "the download answered " + std::to_string(head->status));
        failed.status = head->status;
        return std::unexpected(failed);
    }
    // Tells only that the body is complete. The signature is tested afterwards, so a caller can
    // see on_finish and still get signature_invalid.
    if (on_finish) on_finish();

    // The verifier was fed chunk by chunk only for the prehashed form, so only then can finish()
    // give the result; the legacy form needs the whole buffer.
    auto comment = prehashed ? verifier->finish() : minisign_verify(check->key, check->signature, bytes);
    if (auto checked = check_comment(*settings_, comment, version_); !checked) return std::unexpected(checked.error());
    return bytes;
}

std::expected<Updater, UpdaterError> Updater::build(UpdaterSettings settings) {
    if (settings.endpoints.empty()) return std::unexpected(failure(UpdaterErrorKind::invalid_settings, "no endpoint"));
    // Each endpoint is parsed after substitution, because that is the form check() will request.
    for (const auto& endpoint : settings.endpoints)
        if (!net::Url::parse(substitute_endpoint(endpoint, settings)))
            return std::unexpected(failure(UpdaterErrorKind::invalid_settings, "an endpoint is not an absolute URL"));
    if (auto key = MinisignPublicKey::parse_base64(settings.pubkey); !key)
        return std::unexpected(failure(UpdaterErrorKind::invalid_settings, "the public key: " + key.error().detail));
    if (settings.target.empty()) return std::unexpected(failure(UpdaterErrorKind::invalid_settings, "no target"));
    // The running version is read before `settings` is moved into the shared object below.
    auto current = Version::parse(settings.current_version);
    if (!current)
        return std::unexpected(failure(UpdaterErrorKind::invalid_settings, "the running version: " + current.error()));
    return Updater(std::make_shared<const UpdaterSettings>(std::move(settings)), std::move(*current));
}

// Versions are compared with the full ordering, so numbers count as numbers and build metadata
// breaks ties. With 0.3.20 running, 0.3.9 and 0.3.20-rc.1 give no update, while 0.3.20+1 does. An
// empty optional is a success, not a failure.
std::expected<std::optional<Update>, UpdaterError> Updater::update_from_manifest(records::Value manifest) const {
    auto release = parse_release_manifest(manifest, settings_->target);
    if (!release) return std::unexpected(failure(UpdaterErrorKind::manifest_invalid, release.error()));
    // Only a newer release is offered: never the same version, never a downgrade.
    if (!(release->version > current_)) return std::optional<Update>();
    return Update(settings_, std::move(release->version_text), std::move(release->url), std::move(release->signature),
                  std::move(manifest));
}

std::expected<std::optional<Update>, UpdaterError> Updater::check() const {
    auto client = client_for(*settings_);
    if (!client) return std::unexpected(client.error());
    // Build refuses an empty endpoint list, so this starting value is replaced by a real failure
    // before it could be returned.
    UpdaterError last = failure(UpdaterErrorKind::request_failed, "no endpoint was asked");
    for (const auto& endpoint : settings_->endpoints) {
        net::HttpRequest request;
        request.url = substitute_endpoint(endpoint, *settings_);
        request.headers = {{"Accept", "application/json"}};
        auto response = client->send(request, settings_->manifest_cap, [](int status) { return status == 200; });
        if (!response) {
            last = request_failure(response.error());
            continue;
        }
        // 204 is a definite answer and ends the search; later endpoints are not asked.
        if (response->head.status == 204) return std::optional<Update>();
        if (response->head.status != 200) {
            last = failure(UpdaterErrorKind::bad_status, "an endpoint answered " + std::to_string(response->head.status));
            last.status = response->head.status;
            continue;
        }
        auto document = records::read_document(response->body);
        if (!document) {
            last = failure(UpdaterErrorKind::manifest_invalid, "the manifest is not JSON: " + document.error());
            continue;
        }
        // Only a failure moves on to the next endpoint. A readable manifest with an older or equal
        // version yields an empty optional, which is returned below like an offer, so the order of
        // endpoints matters.
        auto update = update_from_manifest(std::move(*document));
        if (!update) {
            last = update.error();
            continue;
        }
        return update;
    }
    return std::unexpected(last);
}

}  // namespace qm::updater
