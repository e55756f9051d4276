#include "connector/child_reports.h"

#include <string_view>

#include "connector/identifiers.h"

namespace qm::connector {

namespace {

using records::ShareState;

bool text_equals(const records::Value& object, std::string_view key, std::string_view expected) {
    const records::Value* v = object.find(key);
    return v && v->is_string() && v->as_string() == expected;
}

const std::string* text_of(const records::Value& object, std::string_view key) {
    const records::Value* v = object.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

std::string_view connector_status_word(ConnectorStatus status) {
    switch (status) {
        case ConnectorStatus::connecting: return "connecting";
        case ConnectorStatus::online: return "online";
        case ConnectorStatus::error: return "error";
        case ConnectorStatus::replaced: return "replaced";
        case ConnectorStatus::revoked: return "revoked";
        case ConnectorStatus::disconnected: return "disconnected";
    }
    return "error";
}

std::optional<ConnectorStatus> parse_status_message(const records::Value& value,
                                                    const records::Registration& registration) {
    if (!text_equals(value, "type", "status")) return std::nullopt;
    if (!text_equals(value, "home_instance_id", registration.home_instance_id)) return std::nullopt;
    if (!text_equals(value, "connector_id", registration.connector_id)) return std::nullopt;
    if (value.as_object().size() != 4) return std::nullopt;
    const std::string* state = text_of(value, "state");
    if (!state) return std::nullopt;
    for (const auto status : {ConnectorStatus::connecting, ConnectorStatus::online, ConnectorStatus::error,
                              ConnectorStatus::replaced, ConnectorStatus::revoked, ConnectorStatus::disconnected})
        if (*state == connector_status_word(status)) return status;
    return std::nullopt;
}

std::optional<PreviewReport> parse_preview_message(const records::Value& value,
                                                   const records::Registration& registration) {
    bool desktop = false;
    if (text_equals(value, "type", "desktop_preview"))
        desktop = true;
    else if (!text_equals(value, "type", "browser_preview"))
        return std::nullopt;
    if (value.as_object().size() != 5) return std::nullopt;
    if (!text_equals(value, "home_instance_id", registration.home_instance_id)) return std::nullopt;
    if (!text_equals(value, "connector_id", registration.connector_id)) return std::nullopt;
    const std::string* generation = text_of(value, "generation");
    if (!generation || !is_hex32(*generation)) return std::nullopt;
    const std::string* state = text_of(value, "state");
    if (!state) return std::nullopt;
    std::optional<ShareState> share;
    if (*state == "idle") share = ShareState::idle;
    else if (*state == "sharing") share = ShareState::sharing;
    else if (*state == "unavailable") share = ShareState::unavailable;
    else if (desktop && *state == "controlling") share = ShareState::controlling;
    else if (desktop && *state == "sharing_with_control") share = ShareState::sharing_with_control;
    if (!share) return std::nullopt;
    return PreviewReport{desktop, *generation, *share};
}

}  // namespace qm::connector
