// The bundle reader: the key table and decompression through 4096-byte windows.

#include <gtest/gtest.h>

#include <random>

#include "bundle-pack/pack.h"
#include "bundle/asset_bundle.h"

namespace qm::bundle_test {
namespace {

using bundle_pack::SourceFile;

// Packs small file sets in memory and reads them back through AssetBundle, so that packer and
// reader are checked against each other. One generator makes seeded noise that Brotli cannot
// shrink, the other repeating text that shrinks a great deal. pack() turns a packing error into an
// exception, which fails the calling test. The test for damaged entries lays out blob, slots and
// displacements by hand instead, since it has to store broken streams.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::string repetitive_text(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(s.size() % 97) + " of a stylesheet;\n";
    // The loop adds whole lines and may overshoot, so the text is cut to exactly n bytes; n = 1
    // leaves just "l".
    s.resize(n);
    return s;
}

bundle_pack::PackedBundle pack(const std::vector<SourceFile>& files) {
    auto packed = bundle_pack::pack_bundle(files);
    if (!packed) throw std::runtime_error(packed.error());
    return std::move(*packed);
}

TEST(Decompression, RoundTripsAroundTheWindowSize) {
    // Sizes on both sides of one and several 4096-byte windows, for content
    // that compresses to far less (many output windows per input window) and
    // for content that does not compress (several input windows).
    const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 8192, 3 * 4096 + 17, 200000};
    std::vector<SourceFile> files;
    for (std::size_t n : sizes) {
        files.push_back({"/text-" + std::to_string(n), repetitive_text(n)});
        // The size also seeds the generator, so each run packs the same bytes.
        files.push_back({"/random-" + std::to_string(n), random_bytes(n, static_cast<unsigned>(n))});
    }
    const auto packed = pack(files);
    const bundle::AssetBundle b = packed.view();
    for (const SourceFile& f : files) {
        const auto got = b.get(f.key);
        ASSERT_TRUE(got) << f.key;
        EXPECT_EQ(*got, f.content) << f.key;
    }
    // The cases really cross the windows on each side.
    const auto compressed_size = [&](std::string_view key) {
        for (const auto& e : packed.slots)
            if (e.key == key) return e.size;
        return std::size_t{0};
    };
    // 200000 bytes of text need 49 output windows, yet their compressed form fits in a single
    // input window.
    EXPECT_LT(compressed_size("/text-200000"), 4096u);
    // Noise grows a little when compressed, so 8192 bytes of it take a third input window.
    EXPECT_GT(compressed_size("/random-8192"), 8192u);
}

TEST(Decompression, DamagedEntriesGiveNothing) {
    const std::string good = bundle_pack::brotli_compress(repetitive_text(10000));
    // Noise keeps this stream longer than 5000 bytes, so the cut below falls inside the second
    // input window, after the first has been read in full.
    const std::string big = bundle_pack::brotli_compress(random_bytes(9000, 7));
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"/good", good},
        {"/truncated", good.substr(0, good.size() - 1)},
        {"/truncated-after-a-window", big.substr(0, 5000)},
        {"/trailing-bytes", good + "x"},
        {"/garbage", "this is not brotli at all"},
        {"/empty", ""},
    };
    std::vector<std::string> keys;
    for (const auto& s : stored) keys.push_back(s.first);
    const auto table = bundle_pack::build_key_table(keys);
    ASSERT_TRUE(table);
    std::string blob;
    std::vector<bundle::BundleEntry> slots(keys.size());
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
        // The table decides which slot a key belongs in, and slot_to_key gives the index into
        // keys, which has the order of stored. An entry put in another slot would not be found.
        const auto& [key, bytes] = stored[table->slot_to_key[slot]];
        // The offset is the length of the blob so far, so the entry has to be made before its
        // bytes are appended.
        slots[slot] = {key, blob.size(), bytes.size()};
        blob += bytes;
    }
    const bundle::AssetBundle b(blob, slots, table->displacements, {});
    EXPECT_EQ(b.get("/good"), repetitive_text(10000));
    for (const auto& [key, bytes] : stored) {
        if (key == "/good") continue;
        EXPECT_FALSE(b.get(key)) << key;
    }
    const auto all = b.entries();
    // entries() leaves out what does not decompress, so one of the six stored entries remains.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, "/good");
}

TEST(KeyTable, FindsEveryKeyAndNothingElse) {
    for (std::size_t n : {0, 1, 2, 3, 56, 1000}) {
        std::vector<SourceFile> files;
        for (std::size_t i = 0; i < n; ++i) files.push_back({"/shell/assets/file-" + std::to_string(i) + ".js", ""});
        // With the key as its content, a lookup that lands on another file's slot shows up as
        // wrong content.
        for (SourceFile& f : files) f.content = f.key;
        const auto packed = pack(files);
        const bundle::AssetBundle b = packed.view();
        ASSERT_EQ(b.size(), n);
        for (const SourceFile& f : files) {
            EXPECT_EQ(b.get(f.key), f.key);
            // Near misses of each key: one byte too long, without the leading slash, one byte too
            // short, and in another case. "/shell" is six characters, so file-1 gives
            // "/SHELL/assets/file-1.js".
            for (const std::string& miss : {f.key + "x", f.key.substr(1), f.key.substr(0, f.key.size() - 1),
                                            "/SHELL" + f.key.substr(6)})
                EXPECT_FALSE(b.get(miss)) << miss;
        }
        EXPECT_FALSE(b.get(""));
        EXPECT_FALSE(b.get("/"));
        EXPECT_EQ(b.entries().size(), n);
    }
}

TEST(KeyTable, RefusesAKeyTwice) {
    const std::vector<std::string> keys = {"/a", "/b", "/a"};
    EXPECT_FALSE(bundle_pack::build_key_table(keys));
}

}  // namespace
}  // namespace qm::bundle_test
