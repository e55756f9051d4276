#pragma once
// Keys and signatures made at test time by Debian's minisign tool, the oracle
// for our verification: -S makes the prehashed form, -S -l the legacy one.

#include <sodium.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/standin_process.h"

namespace qm::testing {

inline const fs::path kMinisign = "/usr/bin/minisign";

inline std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

struct MinisignKey {
    fs::path public_file;
    fs::path secret_file;
    std::string public_text() const { return read_file(public_file); }
    // The form the updater settings carry.
    std::string public_base64() const { return to_base64(public_text()); }
};

// A new key pair without a password.
inline MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
    if (run_program(kMinisign, {"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()}) != 0)
        throw std::runtime_error("minisign -G failed");
    return key;
}

// Signs file and returns the signature file's text.
inline std::string minisign_sign(const MinisignKey& key, const fs::path& file, const std::string& trusted_comment,
                                 bool legacy) {
    const fs::path signature = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> args{"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", signature.string(),
                                  "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    if (run_program(kMinisign, args) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(signature);
}

// Whether the tool itself accepts the signature text for the file.
inline bool minisign_accepts(const MinisignKey& key, const fs::path& file, const std::string& signature_text) {
    const fs::path signature = file.string() + ".check.minisig";
    write_file(signature, signature_text);
    return run_program(kMinisign, {"-V", "-q", "-p", key.public_file.string(), "-m", file.string(), "-x",
                                   signature.string()},
                       /*quiet=*/true) == 0;
}

}  // namespace qm::testing
