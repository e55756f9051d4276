#pragma once
// Protecting small secrets at rest for the current user: authenticated
// encryption (libsodium secretbox) under a per-user key that lives in its own
// 0600 file in a 0700 folder, apart from the folders whose files it protects.
// A blob made under one key opens under that key only, and any change to a
// blob makes it fail to open. The key is made on first use from the system's
// random source; no key is built into the program.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/known_folders.h"

namespace qm::platform {

class DataProtection {
public:
    // Uses (and on the first protect creates) the key in key_file.
    explicit DataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

    // <data>/com.pelda.quillmar/data-protection/user.key: beside the
    // application's folders, not inside any folder it protects.
    static std::expected<std::filesystem::path, std::string> default_key_file(const EnvLookup& env = process_env);

    // The blob for the bytes. Creates the key file when there is none yet.
    std::expected<std::string, std::string> protect(std::string_view plain) const;
    // The bytes a blob was made from. Fails for a blob made under another key,
    // a changed or cut blob, and when there is no usable key file (none is made).
    std::expected<std::string, std::string> unprotect(std::string_view blob) const;

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    std::filesystem::path key_file_;
};

}  // namespace qm::platform
