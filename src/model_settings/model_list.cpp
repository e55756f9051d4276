/*
 * Turns what was typed about a model service into one GET, and the answer into a list of ids.
 * list_models runs the chain: it reads the stored profiles, checks the input against them, then
 * has fetch_model_list build a client, send the request and read the body. Each step returns its
 * result or a finished sentence for the user, and the first failure ends the chain, so no request
 * goes out before the input has passed. model_list_reply_json separately writes the finished ids
 * as the reply.
 */
#include "model_settings/model_list.h"

#include "model_settings/model_config.h"
#include "backend/model_env.h"
#include "model_settings/service_rules.h"
#include "platform/text.h"
#include "records/json_reader.h"
#include "records/json_writer.h"

namespace qm::model_settings {

namespace {

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The base address's path without its trailing slashes, then "/models".
net::Url models_url_of(net::Url base) {
    while (base.path.ends_with('/')) base.path.pop_back();
    // A path of "/v1/" or "/v1" becomes "/v1/models", and a bare "/" becomes "/models"; without
    // the trimming, "/v1/" would give "/v1//models".
    base.path += "/models";
    return base;
}

std::string_view failure_text(const net::HttpError& error) {
    switch (error.kind) {
        case net::HttpErrorKind::body_declared_too_large:
        case net::HttpErrorKind::body_too_large:
            return list_too_large_text;
        default:
            // Every transport failure that is neither a size limit nor a timeout ends in the same
            // sentence, which also suggests entering the model id by hand.
            return error.is_timeout() ? list_timeout_text : list_unreachable_text;
    }
}

}  // namespace

std::expected<ModelListRequest, std::string> validate_model_service_input(const records::Input& input,
                                                                          std::span<const records::Profile> stored) {
    if (!is_profile_id(input.id)) return refuse(list_input_invalid_text);
    // Checked before the key can reach the Authorization header, where a line break would end the
    // header line.
    if (input.api_key.size() > max_api_key_bytes || has_line_break_or_nul(input.api_key))
        return refuse(list_input_invalid_text);
    // Address checks and key lookup all work on the trimmed text, so blanks pasted around an
    // address neither fail it nor count towards its length.
    const std::string_view base_url = platform::trim_white_space(input.base_url);
    auto url = validate_model_base_url(base_url);
    if (!url || base_url.size() > max_base_url_bytes) return refuse(list_url_invalid_text);
    // The stored profile is only offered here; check_service_key decides between it, the typed key
    // and the request to clear the key, and its own sentence is passed on when none will do.
    auto key = check_service_key(base_url, input.api_key, input.clear_key,
                                 stored_key_allowed(input.id, base_url, stored));
    if (!key) return std::unexpected(std::move(key).error());
    return ModelListRequest{models_url_of(std::move(*url)), std::move(*key)};
}

std::expected<net::HttpsClient, std::string> build_model_list_client(const net::Url& models_url,
                                                                     const ModelListLimits& limits,
                                                                     const net::TestTransport& transport) {
    net::HttpsClientOptions options;
    options.connect_timeout = limits.connect;
    options.total_timeout = limits.total;
    // With redirects off, a 3xx answer comes back as an ordinary status, which the redirect
    // sentence in fetch_model_list depends on.
    options.redirects = net::RedirectPolicy::none;
    net::pin_loopback_direct(options, models_url);
    options.test_transport = transport;
    auto client = net::HttpsClient::build(std::move(options));
    if (!client) return refuse(list_client_failed_text);
    return std::move(*client);
}

std::optional<std::string> next_model_id(const records::Value& element, const std::unordered_set<std::string>& taken) {
    if (!element.is_object()) return std::nullopt;
    const records::Value* id = element.find("id");
    if (!id || !id->is_string()) return std::nullopt;
    const std::string_view trimmed = platform::trim_white_space(id->as_string());
    // The length is counted in bytes after trimming, so a name in a multi-byte script reaches the
    // limit with fewer characters.
    if (trimmed.empty() || trimmed.size() > max_model_name_bytes || platform::has_control_character(trimmed))
        return std::nullopt;
    std::string name(trimmed);
    // Compared after trimming: " m1 " following "m1" is a duplicate and is skipped.
    if (taken.contains(name)) return std::nullopt;
    return name;
}

// Only a wrong outer shape is an error. Unusable elements are skipped one by one, so an empty
// "data" array, or one with no usable id, gives an empty list and counts as success.
std::expected<std::vector<std::string>, std::string> read_model_list(std::string_view body) {
    auto answer = records::read_generic(body);
    if (!answer || !answer->is_object()) return refuse(list_unusable_text);
    const records::Value* data = answer->find("data");
    if (!data || !data->is_array()) return refuse(list_unusable_text);
    std::vector<std::string> models;
    std::unordered_set<std::string> taken;
    for (const records::Value& element : data->as_array()) {
        // The limit counts accepted ids, not elements: if 30 of 520 elements are unusable, the
        // other 490 are all returned.
        if (models.size() == max_listed_models) break;
        if (auto id = next_model_id(element, taken)) {
            taken.insert(*id);
            models.push_back(std::move(*id));
        }
    }
    return models;
}

std::expected<std::vector<std::string>, std::string> fetch_model_list(const ModelListRequest& request,
                                                                      const ModelListLimits& limits,
                                                                      const net::TestTransport& transport) {
    auto client = build_model_list_client(request.models_url, limits, transport);
    if (!client) return std::unexpected(std::move(client).error());
    net::HttpRequest get;
    get.url = request.models_url.href();
    get.headers.emplace_back("Accept", "application/json");
    if (!request.key.empty()) get.headers.emplace_back("Authorization", "Bearer " + request.key);
    // The byte limit is handed to the client, so an oversized body arrives as an error, which
    // failure_text words, and never reaches the JSON reader.
    auto response = client->send(get, max_model_list_bytes);
    if (!response) return refuse(failure_text(response.error()));
    const int status = response->head.status;
    // The specific statuses come before the general test, which would otherwise claim them too:
    // 403 is told as a denial, 302 as a redirect, and 404 by its number.
    if (status == 401 || status == 403) return refuse(list_denied_text);
    if (status >= 300 && status <= 399) return refuse(list_redirect_text);
    if (status < 200 || status > 299) return std::unexpected(list_status_text(status));
    return read_model_list(response->body);
}

std::string model_list_reply_json(std::span<const std::string> models) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object().key("models").begin_array();
    for (const auto& model : models) w.string(model);
    w.end_array().end_object();
    return out;
}

std::expected<std::vector<std::string>, std::string> list_models(const framework::App& app,
                                                                 const records::Input& input,
                                                                 const ModelListLimits& limits) {
    auto dirs = model_dirs(app);
    if (!dirs) return refuse(list_dirs_failed_text);
    // The file is read anew for each listing, so a stored key comes from what is saved now and not
    // from anything the window sent.
    auto config = read_model_config(backend::model_env_path(dirs->config, dirs->data));
    if (!config) return std::unexpected(std::move(config).error());
    auto request = validate_model_service_input(input, config->profiles);
    if (!request) return std::unexpected(std::move(request).error());
    return fetch_model_list(*request, limits, app.https_test_transport());
}

}  // namespace qm::model_settings
