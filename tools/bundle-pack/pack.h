#pragma once
// Build-time side of the embedded bundle: collects the files that the manifest
// lists from the input folders, compresses each as one brotli stream, hashes
// the scripts and lays out the key table and the generated C++ source.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/asset_bundle.h"

namespace qm::bundle_pack {

// "\r\n" and each remaining "\r" become "\n".
std::string normalise_line_endings(std::string_view text);

// "'sha256-" + base64 of the SHA-256 of the script's LF-normalised text + "'".
std::string script_hash(std::string_view script);

// Lowercase hex SHA-256 of `data`, for the compression cache.
std::string sha256_hex(std::string_view data);

// One brotli stream at quality 11.
std::string brotli_compress(std::string_view data);

// A minimal perfect hash over `keys`: the displacement of each bucket, and for
// each slot the index of the key that lands there.
struct KeyTable {
    std::vector<std::uint32_t> displacements;
    std::vector<std::size_t> slot_to_key;
};
std::expected<KeyTable, std::string> build_key_table(std::span<const std::string> keys);

struct SourceFile {
    std::string key;      // "/shell/index.html"
    std::string content;  // the bytes to serve (templates already filled)
};

struct PackOptions {
    std::vector<std::filesystem::path> manifests;  // every key the bundle must hold, one a line
    std::vector<std::filesystem::path> inputs;     // folders whose files are served from the root
    std::map<std::string, std::string> vars;       // @NAME@ values for "*.in" templates
};

// Reads the files the manifests list, in manifest order. A line "fold KEY"
// names a shared script module that is not served: each listed script that
// imports it (`import { names } from "./module.js";`, on one line) gets the
// module's text in place of that import instead. Fails when a listed key has
// no file, a file is not listed, a key comes from two files, or a folded
// module cannot be folded; the error names every such problem.
std::expected<std::vector<SourceFile>, std::string> collect_files(const PackOptions& options);

// Everything a bundle views, owned. Movable but not copyable: the views point
// into its own vectors.
struct PackedBundle {
    std::string blob;
    std::vector<std::string> keys;  // in slot order
    std::vector<bundle::BundleEntry> slots;
    std::vector<std::uint32_t> displacements;
    std::vector<std::string> script_hashes;  // sorted
    std::vector<std::string_view> script_hash_views;

    PackedBundle() = default;
    PackedBundle(PackedBundle&&) = default;
    PackedBundle& operator=(PackedBundle&&) = default;
    PackedBundle(const PackedBundle&) = delete;
    PackedBundle& operator=(const PackedBundle&) = delete;

    bundle::AssetBundle view() const;
};

// Compresses and lays out `files`. With a cache folder, a file whose content
// was compressed before is taken from there instead of compressed again.
std::expected<PackedBundle, std::string> pack_bundle(
    std::span<const SourceFile> files, const std::optional<std::filesystem::path>& cache_dir = std::nullopt);

// C++ source defining `function` (a qualified name such as
// qm::bundle::embedded_bundle) that returns the bundle; the blob is included
// from `blob_path` by the assembler.
std::expected<std::string, std::string> generated_source(const PackedBundle& bundle, std::string_view function,
                                                         const std::filesystem::path& blob_path);

}  // namespace qm::bundle_pack
