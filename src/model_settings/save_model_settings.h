#pragma once
// Saving the model settings window's services: every check of the input,
// one stored profile per chosen model, model.env written anew, the local
// backend brought up again when the stored profiles changed, and the window
// closed.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/invocation.h"
#include "model_settings/model_settings_texts.h"
#include "model_settings/model_settings_window.h"
#include "platform/poison_lock.h"
#include "records/model_inputs.h"
#include "records/model_records.h"

namespace qm::model_settings {

// Serialises saves from reading model.env to writing it. A save that ends
// abnormally while holding it marks it broken for the rest of the process;
// every later save is then refused with "模型配置暂时不可用，请重试。".
using SaveLock = platform::PoisonLock<char>;
SaveLock& model_settings_save_lock();

// Whether the new profiles are what was stored: the default profile equal to
// the first stored one field by field, and the other profiles equal to the
// other stored ones in any order.
bool same_saved_profiles(const records::Profile& new_default, std::span<const records::Profile> new_additional,
                         std::span<const records::Profile> stored);

using ModelEnvWriter = std::function<std::expected<void, std::string>(const std::filesystem::path& target,
                                                                      std::string_view text)>;

// Checks the input against model.env as read now, writes <data>/model.env
// and tells whether the stored profiles changed (a restart is due). Holds
// `lock` throughout. `write` is write_model_env_atomically unless a test
// puts another writer in its place.
std::expected<bool, std::string> store_model_settings(const ModelDirs& dirs, records::ModelInput input,
                                                      SaveLock& lock, const ModelEnvWriter& write = {});

// The body of model_settings_save, after the window guard: the folders, the
// save, the restart (not waited for) when the profiles changed, then the
// calling window is asked to close.
std::expected<void, std::string> save_model_settings(const framework::App& app, const framework::Caller& caller,
                                                     records::ModelInput input);

}  // namespace qm::model_settings
