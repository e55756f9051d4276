/*
 * Decides whether a device gets a gray check through its machine identity, trying the stored token
 * first and a signed claim second. The presence of the files is tested before the lock is taken,
 * while their contents are read under it. A stored token that the service refuses leads to one
 * claim, whose new token goes to the same path and is used for a second check.
 */
#include "gray_update/machine_channel.h"

#include "gray_update/gray_state.h"
#include "gray_update/machine/credential_files.h"
#include "gray_update/machine/rollout_files.h"
#include "gray_update/machine_claim.h"

namespace qm::gray_update {
namespace {

using Failure = std::unexpected<std::string>;

// Only a 401 answer to a check gives this status: the status header of a 204 has no word that maps
// to it.
bool refused_token(const CheckResult& outcome) {
    const auto* status = std::get_if<records::RolloutStatus>(&outcome);
    return status && *status == records::RolloutStatus::enrollment_invalid;
}

// Claims with the key. A first claim that does not bring a token leaves the
// device on the stable channel without a word; a re-claim (the stored token
// was refused) removes the token on a denial and fails otherwise.
MachineChannelResult claim_and_check(const framework::App& app, const MachineKey& key, const std::string& version,
                                     const MachineSecretPaths& paths, const platform::DataProtection& protection,
                                     bool reclaim) {
    auto claim = rollout_claim_machine(key, version, app.https_test_transport(), app.clock());
    if (!claim) {
        if (reclaim) return Failure(claim.error());
        return NoMachineIdentity{};
    }
    if (std::holds_alternative<ClaimDenied>(*claim)) {
        if (reclaim) {
            // If the file stayed, the next search would send the refused token again before it got
            // to a claim.
            if (auto removed = delete_credential_file(paths.token); !removed) return Failure(removed.error());
        }
        return NoMachineIdentity{};
    }
    if (std::holds_alternative<ClaimUnverified>(*claim)) {
        if (reclaim) return Failure(std::string(rollout_failed_text));
        return NoMachineIdentity{};
    }
    std::string& token = std::get<std::string>(*claim);
    // Written before the check, so an issued token is kept even when the check after it fails, and
    // before the move below takes the string away.
    if (auto stored = write_credential_file(paths.token, token, protection); !stored) return Failure(stored.error());
    auto client = build_rollout_client(app.https_test_transport());
    if (!client) return Failure(client.error());
    RolloutAccess access{std::move(token), std::move(*client)};
    // The outcome is not tested for a refused token here, so a second 401 goes back to the caller
    // instead of starting another claim.
    auto outcome = rollout_check(access, version);
    if (!outcome) return Failure(outcome.error());
    return MachineCheck{std::move(access), std::move(*outcome)};
}

}  // namespace

MachineChannelResult check_with_machine_identity(const framework::App& app) {
    auto folder = app_rollout_folder(app);
    if (!folder) return Failure(folder.error());
    const MachineSecretPaths paths = machine_secret_paths(*folder);
    auto has_seed = credential_file_exists(paths.seed);
    if (!has_seed) return Failure(has_seed.error());
    if (!*has_seed) {
        auto has_token = credential_file_exists(paths.token);
        if (!has_token) return Failure(has_token.error());
        if (!*has_token) return NoMachineIdentity{};  // no lock taken, nothing touched
    }

    // The token is read only after this point, because another holder of the lock may have
    // replaced or removed it since the tests above.
    auto lock = lock_machine_credentials(paths.seed);
    if (!lock) return Failure(lock.error());
    auto protection = credential_protection();
    if (!protection) return Failure(protection.error());
    auto stored = read_credential_file(paths.token, *protection);
    if (!stored) return Failure(stored.error());
    const std::string& version = app_version(app);

    if (*stored) {
        auto client = build_rollout_client(app.https_test_transport());
        if (!client) return Failure(client.error());
        RolloutAccess access{std::move(**stored), std::move(*client)};
        auto outcome = rollout_check(access, version);
        if (!outcome) return Failure(outcome.error());
        if (!refused_token(*outcome)) return MachineCheck{std::move(access), std::move(*outcome)};
        // The service no longer takes the stored token: prove the identity again.
        auto key = read_machine_credential(paths.seed, *protection);
        if (!key) return Failure(key.error());
        // Without a key no claim can replace the refused token. Unlike the case without a token
        // further down, this is reported as an error.
        if (!*key) return Failure(std::string(credential_error_text));
        return claim_and_check(app, **key, version, paths, *protection, true);
    }
    auto key = read_machine_credential(paths.seed, *protection);
    if (!key) return Failure(key.error());
    // No token and no key turned up under the lock, although a file was seen before it. That
    // counts as having no identity.
    if (!*key) return NoMachineIdentity{};
    return claim_and_check(app, **key, version, paths, *protection, false);
}

}  // namespace qm::gray_update
