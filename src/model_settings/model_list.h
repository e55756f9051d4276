#pragma once
// Listing the models an OpenAI-compatible service offers, for the model
// settings window: one GET of the base address's path plus "/models", with the
// typed key or the stored key of the same service at the same origin, no
// redirect followed, and every failure told as one sentence.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model_settings/model_settings_texts.h"
#include "model_settings/model_settings_window.h"
#include "net/https_client.h"
#include "records/model_inputs.h"
#include "records/model_records.h"
#include "records/value.h"

namespace qm::model_settings {

inline constexpr std::uint64_t max_model_list_bytes = 1024 * 1024;
inline constexpr std::size_t max_listed_models = 500;

// Where to ask and with which key (empty: no Authorization header).
struct ModelListRequest {
    net::Url models_url;
    std::string key;
};

// The list command's input rules, in order: the id, the typed key, the
// strict address test with its length, then the key (the stored one of the
// profile with this id at the same origin when none is typed).
std::expected<ModelListRequest, std::string> validate_model_service_input(const records::Input& input,
                                                                          std::span<const records::Profile> stored);

// The limits of one listing: 5 seconds to connect, 12 for the whole exchange.
struct ModelListLimits {
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds total{12'000};
};

// No redirects; for a loopback address no proxy, and localhost pinned to 127.0.0.1.
// `transport`: how a test reaches its TLS stand-in (none in the program).
std::expected<net::HttpsClient, std::string> build_model_list_client(const net::Url& models_url,
                                                                     const ModelListLimits& limits,
                                                                     const net::TestTransport& transport);

// The next id the walk takes from one element of "data": an object whose
// "id" is a string that, trimmed, is 1 to 256 bytes without control
// characters and not taken yet.
std::optional<std::string> next_model_id(const records::Value& element, const std::unordered_set<std::string>& taken);

// The ids of an answer body: a JSON object with a "data" array, at most 500
// ids in its order.
std::expected<std::vector<std::string>, std::string> read_model_list(std::string_view body);

// The request, the status and the body, as sentences.
std::expected<std::vector<std::string>, std::string> fetch_model_list(const ModelListRequest& request,
                                                                      const ModelListLimits& limits,
                                                                      const net::TestTransport& transport);

// {"models":[...]}
std::string model_list_reply_json(std::span<const std::string> models);

// The body of model_settings_list_models after the window guard. Changes nothing.
std::expected<std::vector<std::string>, std::string> list_models(const framework::App& app,
                                                                 const records::Input& input,
                                                                 const ModelListLimits& limits = {});

}  // namespace qm::model_settings
