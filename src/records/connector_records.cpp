/*
 * Binds the pairing records and the computers page replies to their JSON keys, then offers thin
 * functions that read or write them. Each table() pairs keys with struct members, and Codec and
 * record_text do the conversion for the functions below. The two stored records use snake_case
 * keys and pass true as the table's second argument, while the reply records use camelCase keys
 * and pass false. A change of key here changes the file format or what the page receives.
 */
#include "records/connector_records.h"

namespace qm::records {

// Each key is declared required, including those whose members have defaults in the struct, such
// as storage and enabled. The true makes the record refuse keys that are not listed, so a new
// member needs its line here before a file may carry it.
const RecordTable<Registration>& RecordTraits<Registration>::table() {
    using P = Presence;
    // Built on the first call and shared from then on, so the returned reference stays good for
    // the life of the program; C++ makes this first initialisation thread-safe.
    static const RecordTable<Registration> table{
        "Registration",
        true,
        {
            field<&Registration::origin>("origin", P::required),
            field<&Registration::home_instance_id>("home_instance_id", P::required),
            field<&Registration::connector_id>("connector_id", P::required),
            field<&Registration::name>("name", P::required),
            field<&Registration::paired_principal_id>("paired_principal_id", P::required),
            field<&Registration::credential_epoch>("credential_epoch", P::required),
            field<&Registration::trust_epoch>("trust_epoch", P::required),
            field<&Registration::storage>("storage", P::required),
            field<&Registration::enabled>("enabled", P::required),
        },
    };
    return table;
}

// Only auto_pair_blocked is defaulted rather than required; its member default is an empty map,
// meaning no home is blocked.
const RecordTable<Configuration>& RecordTraits<Configuration>::table() {
    using P = Presence;
    static const RecordTable<Configuration> table{
        "Configuration",
        true,
        {
            field<&Configuration::installation_id>("installation_id", P::required),
            field<&Configuration::registrations>("registrations", P::required),
            field<&Configuration::auto_pair_blocked>("auto_pair_blocked", P::defaulted),
        },
    };
    return table;
}

const RecordTable<AutoPairingStatus>& RecordTraits<AutoPairingStatus>::table() {
    static const RecordTable<AutoPairingStatus> table{
        "AutoPairingStatus",
        false,
        {
            field<&AutoPairingStatus::state>("state", Presence::required),
            field<&AutoPairingStatus::message>("message", Presence::required),
        },
    };
    return table;
}

// The same CredentialStorage type that Registration keeps under "storage" appears here as
// "secretStorage". The two share members are optional, and an empty one stands for null.
const RecordTable<ComputerStatus>& RecordTraits<ComputerStatus>::table() {
    using P = Presence;
    static const RecordTable<ComputerStatus> table{
        "ComputerStatus",
        false,
        {
            field<&ComputerStatus::registration_id>("registrationId", P::required),
            field<&ComputerStatus::origin>("origin", P::required),
            field<&ComputerStatus::home_instance_id>("homeInstanceId", P::required),
            field<&ComputerStatus::connector_id>("connectorId", P::required),
            field<&ComputerStatus::name>("name", P::required),
            field<&ComputerStatus::state>("state", P::required),
            field<&ComputerStatus::secret_storage>("secretStorage", P::required),
            field<&ComputerStatus::enabled>("enabled", P::required),
            field<&ComputerStatus::capabilities_ready>("capabilitiesReady", P::required),
            field<&ComputerStatus::browser_share>("browserShare", P::optional),
            field<&ComputerStatus::desktop_share>("desktopShare", P::optional),
        },
    };
    return table;
}

// Holds the other two reply records: a list of ComputerStatus rows and at most one
// AutoPairingStatus.
const RecordTable<ComputersView>& RecordTraits<ComputersView>::table() {
    static const RecordTable<ComputersView> table{
        "ComputersView",
        false,
        {
            field<&ComputersView::computers>("computers", Presence::required),
            field<&ComputersView::auto_pairing>("autoPairing", Presence::optional),
        },
    };
    return table;
}

const RecordTable<PairPreview>& RecordTraits<PairPreview>::table() {
    using P = Presence;
    static const RecordTable<PairPreview> table{
        "PairPreview",
        false,
        {
            field<&PairPreview::preview_id>("previewId", P::required),
            field<&PairPreview::origin>("origin", P::required),
            field<&PairPreview::home_instance_id>("homeInstanceId", P::required),
            field<&PairPreview::expires_in>("expiresIn", P::required),
        },
    };
    return table;
}

// Works in two stages, and a text that is not valid JSON returns its error before any record is
// read. read_document keeps repeated keys and document order, which read_generic would fold away,
// so the record reader sees what the file really holds.
std::expected<Configuration, std::string> parse_registrations_config(std::string_view text) {
    auto doc = read_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return read_registrations_config(*doc);
}

// The second stage of parse_registrations_config, also open to callers that already have a
// document, so both ways in follow the same rules.
std::expected<Configuration, std::string> read_registrations_config(const Value& v) {
    return Codec<Configuration>::read(v, Source::text);
}

std::expected<Registration, std::string> read_registration(const Value& v) {
    return Codec<Registration>::read(v, Source::text);
}

std::string write_registrations_config(const Configuration& config) { return record_text(config); }

// Appends at the writer's current position. Inside an object the caller must have called key()
// first, or the writer throws std::logic_error; the other functions here that take a JsonWriter
// share this rule.
void write_registration(JsonWriter& w, const Registration& registration) {
    Codec<Registration>::write(w, registration);
}

void write_credential_storage(JsonWriter& w, CredentialStorage storage) { Codec<CredentialStorage>::write(w, storage); }

std::string computers_view_to_json(const ComputersView& view) { return record_text(view); }

void write_computer_status(JsonWriter& w, const ComputerStatus& row) { Codec<ComputerStatus>::write(w, row); }

// The words for ShareState stand in enumerator order: controlling has the value 5 and words[5] is
// "controlling". A state added in the middle needs its word at the same index.
void write_share_state(JsonWriter& w, ShareState state) { Codec<ShareState>::write(w, state); }

void write_auto_pairing_status(JsonWriter& w, const AutoPairingStatus& status) {
    Codec<AutoPairingStatus>::write(w, status);
}

std::string pair_preview_to_json(const PairPreview& preview) { return record_text(preview); }

}  // namespace qm::records
