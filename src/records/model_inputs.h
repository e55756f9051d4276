#pragma once
// The `input` arguments of model_settings_save and model_settings_list_models.
// The readers accept any text; bounds and meanings are the model settings'.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "records/binding.h"
#include "records/call_args.h"

namespace qm::records {

struct ServiceModelInput {
    std::string id;
    std::string model;
    friend bool operator==(const ServiceModelInput&, const ServiceModelInput&) = default;
};

struct ServiceInput {
    std::string base_url;
    std::string api_key;  // may be empty
    bool clear_key = false;
    std::optional<std::string> credential_profile_id;
    std::vector<ServiceModelInput> models;
    friend bool operator==(const ServiceInput&, const ServiceInput&) = default;
};

struct ProfileInput {
    std::string id;
    std::string base_url;
    std::string model;
    std::string api_key;  // may be empty
    bool clear_key = false;
    friend bool operator==(const ProfileInput&, const ProfileInput&) = default;
};

// The argument `input` of model_settings_save.
struct ModelInput {
    std::optional<std::vector<ServiceInput>> services;
    std::optional<std::vector<ProfileInput>> profiles;
    std::string default_id;
    friend bool operator==(const ModelInput&, const ModelInput&) = default;
};

// The argument `input` of model_settings_list_models.
struct Input {
    std::string id;
    std::string base_url;
    std::string api_key;  // may be empty
    bool clear_key = false;
    friend bool operator==(const Input&, const Input&) = default;
};

template <>
struct RecordTraits<ServiceModelInput> {
    static const RecordTable<ServiceModelInput>& table();
};
template <>
struct RecordTraits<ServiceInput> {
    static const RecordTable<ServiceInput>& table();
};
template <>
struct RecordTraits<ProfileInput> {
    static const RecordTable<ProfileInput>& table();
};
template <>
struct RecordTraits<ModelInput> {
    static const RecordTable<ModelInput>& table();
};
template <>
struct RecordTraits<Input> {
    static const RecordTable<Input>& table();
};

// The argument `input` of model_settings_save, or the refusal text.
std::expected<ModelInput, std::string> model_input_arg(const CallArgs& args);
// The argument `input` of model_settings_list_models, or the refusal text.
std::expected<Input, std::string> list_models_input_arg(const CallArgs& args);

}  // namespace qm::records
