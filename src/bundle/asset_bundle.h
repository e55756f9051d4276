#pragma once
// The read-only bundle of pages and files compiled into the executable.
//
// Every file is stored as one brotli stream in a single blob; the keys form a
// minimal perfect hash table built by bundle-pack, so a lookup costs one hash of
// the key and one comparison. Nothing is cached: each `get` decompresses anew.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::bundle {

// One file of the bundle: its key ("/shell/index.html") and where its
// compressed bytes lie in the blob.
struct BundleEntry {
    std::string_view key;
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The hash of a key; the table's bucket is taken from the high half and the
// slot from the key hash mixed with the bucket's displacement.
std::uint64_t key_hash(std::string_view key);
std::size_t key_bucket(std::uint64_t hash, std::size_t bucket_count);
std::size_t key_slot(std::uint64_t hash, std::uint32_t displacement, std::size_t slot_count);

class AssetBundle {
public:
    // `slots` holds every entry at the slot its key hashes to (so the table is
    // exactly as long as the bundle); `displacements` has one value per bucket.
    // The bundle only views these: they must outlive it (they are static data
    // in the generated bundle).
    AssetBundle(std::string_view blob, std::span<const BundleEntry> slots,
                std::span<const std::uint32_t> displacements,
                std::span<const std::string_view> script_hashes);

    // The decompressed content of the entry with exactly this key; nothing when
    // there is no such entry or its content does not decompress.
    std::optional<std::string> get(std::string_view key) const;

    // Every key with its decompressed content, in table order. An entry whose
    // content does not decompress is left out, as `get` would give nothing.
    std::vector<std::pair<std::string_view, std::string>> entries() const;

    // The hashes to allow in the script-src of the HTML document `key`: the
    // hash of every script of the bundle, sorted. Our documents carry no inline
    // script, so no document adds hashes of its own.
    std::span<const std::string_view> script_hashes(std::string_view key) const;

    std::size_t size() const { return slots_.size(); }

private:
    std::string_view blob_;
    std::span<const BundleEntry> slots_;
    std::span<const std::uint32_t> displacements_;
    std::span<const std::string_view> script_hashes_;
};

// Decompresses one brotli stream through 4096-byte input and output windows.
// Nothing when the stream is damaged, truncated or followed by stray bytes.
std::optional<std::string> decompress_stream(std::string_view compressed);

}  // namespace qm::bundle
