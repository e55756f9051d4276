#pragma once
// The connector's pairings (registrations.json) and the replies of the
// computers page. Configuration and Registration refuse keys they do not
// declare.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/binding.h"

namespace qm::records {

enum class CredentialStorage { keychain, private_file };
template <>
struct EnumWords<CredentialStorage> {
    static constexpr std::array<std::string_view, 2> words{"keychain", "private_file"};
};

// One pairing of this computer with one home. The identities and epochs are
// texts (never numbers); their formats are checked by the store, not here.
struct Registration {
    std::string origin;
    std::string home_instance_id;
    std::string connector_id;
    std::string name;
    std::string paired_principal_id;
    std::string credential_epoch;
    std::string trust_epoch;
    CredentialStorage storage = CredentialStorage::keychain;
    bool enabled = true;
    friend bool operator==(const Registration&, const Registration&) = default;
};

// The whole of registrations.json.
struct Configuration {
    std::string installation_id;
    std::vector<Registration> registrations;
    // home instance id -> reason; ordered by key, written in that order
    std::map<std::string, std::string> auto_pair_blocked;
    friend bool operator==(const Configuration&, const Configuration&) = default;
};

enum class ShareState : std::uint8_t {
    idle,
    starting,
    starting_with_control,
    sharing,
    sharing_with_control,
    controlling,
    stopping,
    unavailable,
};
template <>
struct EnumWords<ShareState> {
    static constexpr std::array<std::string_view, 8> words{
        "idle", "starting", "starting_with_control", "sharing", "sharing_with_control", "controlling", "stopping",
        "unavailable"};
};

struct AutoPairingStatus {
    std::string state;
    std::string message;
};

// One row of the computers list.
struct ComputerStatus {
    std::string registration_id;
    std::string origin;
    std::string home_instance_id;
    std::string connector_id;
    std::string name;
    std::string state;
    CredentialStorage secret_storage = CredentialStorage::keychain;
    bool enabled = false;
    bool capabilities_ready = false;
    std::optional<ShareState> browser_share;  // none: null
    std::optional<ShareState> desktop_share;  // none: null
};

// The reply of computers_get.
struct ComputersView {
    std::vector<ComputerStatus> computers;
    std::optional<AutoPairingStatus> auto_pairing;  // none: null
};

// The reply of computer_pair_preview.
struct PairPreview {
    std::string preview_id;
    std::string origin;
    std::string home_instance_id;
    std::uint64_t expires_in = 0;  // seconds
};

template <>
struct RecordTraits<Registration> {
    static const RecordTable<Registration>& table();
};
template <>
struct RecordTraits<Configuration> {
    static const RecordTable<Configuration>& table();
};
template <>
struct RecordTraits<AutoPairingStatus> {
    static const RecordTable<AutoPairingStatus>& table();
};
template <>
struct RecordTraits<ComputerStatus> {
    static const RecordTable<ComputerStatus>& table();
};
template <>
struct RecordTraits<ComputersView> {
    static const RecordTable<ComputersView>& table();
};
template <>
struct RecordTraits<PairPreview> {
    static const RecordTable<PairPreview>& table();
};

// The bytes of registrations.json -> Configuration, or a failure.
std::expected<Configuration, std::string> parse_registrations_config(std::string_view text);
// A Configuration / Registration from a read document, in object or array form.
std::expected<Configuration, std::string> read_registrations_config(const Value& v);
std::expected<Registration, std::string> read_registration(const Value& v);

// The compact text of registrations.json.
std::string write_registrations_config(const Configuration& config);
void write_registration(JsonWriter& w, const Registration& registration);
void write_credential_storage(JsonWriter& w, CredentialStorage storage);

// The compact reply of computers_get.
std::string computers_view_to_json(const ComputersView& view);
void write_computer_status(JsonWriter& w, const ComputerStatus& row);
void write_share_state(JsonWriter& w, ShareState state);
void write_auto_pairing_status(JsonWriter& w, const AutoPairingStatus& status);

// The compact reply of computer_pair_preview.
std::string pair_preview_to_json(const PairPreview& preview);

}  // namespace qm::records
