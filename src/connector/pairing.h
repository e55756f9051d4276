#pragma once
// Pairing this computer with a home by hand, in two steps from the computers
// window: a preview that asks a one-shot child for the home's identity and
// keeps it for 300 seconds, then a confirmation that checks the name and the
// pairing code, asks the user, runs the pairing child, stores the credential,
// adds the registration and starts the connector.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "framework/app.h"
#include "records/connector_records.h"
#include "records/value.h"

namespace qm::connector {

inline constexpr std::chrono::seconds preview_lifetime{300};
inline constexpr std::size_t max_pending_previews = 4;

// The pairing answer's check, in order: type/home/connector ("配对身份与本机确认
// 不一致，未保存凭据"), token ("配对凭据无效"), principal ("配对所有者身份无效"),
// credential epoch ("配对凭据代次无效"), trust epoch ("配对授权代次无效"), the
// assembled registration ("配对授权无效"). The result has storage "keychain",
// enabled true, and the credential.
std::expected<std::pair<records::Registration, std::string>, std::string> parse_pair_reply(
    const records::Value& answer, std::string_view origin, std::string_view home_instance_id,
    std::string_view connector_id, std::string name);

// The code without spaces and hyphens, a-z made A-Z; other bytes unchanged.
std::string normalize_pairing_code(std::string_view code);
// 12 bytes of A-Z and 2-7.
bool is_pairing_code(std::string_view code);

// The blocking bodies of computer_pair_preview and computer_pair_confirm.
std::expected<records::PairPreview, std::string> pair_preview_task(const framework::App& app, std::string_view origin);
std::expected<void, std::string> pair_confirm_task(const framework::App& app, const std::string& preview_id,
                                                   std::string_view code, std::string_view name);

}  // namespace qm::connector
