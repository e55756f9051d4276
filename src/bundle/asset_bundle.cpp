/*
 * Finds a file by key in a prebuilt hash table and unpacks its brotli stream from one shared blob.
 * One part of the key's hash picks a bucket, that bucket's displacement is mixed back in to pick a
 * slot, and the slot's key is compared before anything is decompressed. The table must have been
 * laid out with these same hash functions, or keys it holds are missed. The constructor checks the
 * entries against the blob, so lookups slice it without checking again.
 */
#include "bundle/asset_bundle.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <brotli/decode.h>

namespace qm::bundle {

namespace {

constexpr std::size_t kWindow = 4096;

// Multiplication carries only towards higher bits, so each shift folds the high half back down.
// Every step is reversible, so different inputs keep different results.
std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

// FNV-1a with a final mix. Reading unsigned char keeps bytes from 0x80 up from being
// sign-extended.
std::uint64_t key_hash(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return mix64(h);
}

std::size_t key_bucket(std::uint64_t hash, std::size_t bucket_count) {
    return static_cast<std::size_t>((hash >> 32) % bucket_count);
}

// The displacement is widened before 1 is added, so the largest 32-bit value does not wrap to 0.
std::size_t key_slot(std::uint64_t hash, std::uint32_t displacement, std::size_t slot_count) {
    return static_cast<std::size_t>(mix64(hash ^ (0x9e3779b97f4a7c15ULL * (displacement + 1ULL))) %
                                    slot_count);
}

AssetBundle::AssetBundle(std::string_view blob, std::span<const BundleEntry> slots,
                         std::span<const std::uint32_t> displacements,
                         std::span<const std::string_view> script_hashes)
    : blob_(blob), slots_(slots), displacements_(displacements), script_hashes_(script_hashes) {
    if (!slots_.empty() && displacements_.empty())
        throw std::invalid_argument("asset bundle without a displacement table");
    for (const BundleEntry& entry : slots_) {
        // The sum of offset and size could overflow, hence the subtraction, which the first test
        // keeps from wrapping. In a blob of 100 bytes, offset 90 with size 20 is refused, as 20 >
        // 10.
        if (entry.offset > blob_.size() || entry.size > blob_.size() - entry.offset)
            throw std::invalid_argument("asset bundle entry outside its blob");
    }
}

std::optional<std::string> AssetBundle::get(std::string_view key) const {
    // Without slots the remainders below would divide by zero.
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t h = key_hash(key);
    const std::uint32_t displacement = displacements_[key_bucket(h, displacements_.size())];
    const BundleEntry& entry = slots_[key_slot(h, displacement, slots_.size())];
    // An unknown key lands on some slot too; only this comparison tells it apart.
    if (entry.key != key) return std::nullopt;
    return decompress_stream(blob_.substr(entry.offset, entry.size));
}

std::vector<std::pair<std::string_view, std::string>> AssetBundle::entries() const {
    std::vector<std::pair<std::string_view, std::string>> out;
    out.reserve(slots_.size());
    for (const BundleEntry& entry : slots_) {
        if (auto content = decompress_stream(blob_.substr(entry.offset, entry.size)))
            out.emplace_back(entry.key, std::move(*content));
    }
    return out;
}

std::span<const std::string_view> AssetBundle::script_hashes(std::string_view) const {
    return script_hashes_;
}

std::optional<std::string> decompress_stream(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) throw std::bad_alloc();

    std::string out;
    out.reserve(compressed.size());
    std::uint8_t window[kWindow];
    const auto* data = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t consumed = 0;
    for (;;) {
        std::size_t available_in = std::min(kWindow, compressed.size() - consumed);
        const std::uint8_t* next_in = data + consumed;
        std::size_t available_out = kWindow;
        std::uint8_t* next_out = window;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        consumed = static_cast<std::size_t>(next_in - data);
        // Taken before the result is looked at, since the last round can deliver bytes too.
        out.append(reinterpret_cast<const char*>(window), static_cast<std::size_t>(next_out - window));
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // One stream per file: anything after its end means the entry is damaged.
                if (consumed != compressed.size()) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (consumed == compressed.size()) return std::nullopt;  // truncated
                break;
            // The input may already be used up here without being truncated: the decoder still
            // holds output, which the next round collects in an emptied window.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

}  // namespace qm::bundle
