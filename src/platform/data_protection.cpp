/*
 * Seals and opens byte strings with libsodium's secretbox under a key read from a file on each
 * call. protect makes the key file if it is absent, reads it back, and lays out mark, nonce and
 * sealed bytes in one string. unprotect checks the length and mark, loads the key and opens the
 * rest, and never creates a key. Both go through read_key, which insists on a plain file of the
 * exact size, owned by the effective user and closed to everyone else. Failures come back as text.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "platform/sodium_init.h"
#include "platform/unique_fd.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// A blob: this mark, a fresh nonce, then the sealed bytes with their tag.
constexpr std::string_view kBlobMark = "QDP1";
// Four bytes of mark and 24 of nonce make 28; with the 16-byte tag, a 5-byte text gives a blob of
// 49 bytes.
constexpr std::size_t kHeader = kBlobMark.size() + crypto_secretbox_NONCEBYTES;

// The key, wiped from memory when it goes.
struct Key {
    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
    Key() = default;
    // Copying is forbidden so that no second copy of the key bytes arises through this type.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::unexpected<std::string> failed(std::string what) { return std::unexpected(std::move(what)); }

std::expected<void, std::string> read_key(const fs::path& file, Key& key) {
    auto opened = open_regular_file(file, O_RDONLY, Links::refuse);
    if (!opened) {
        using Kind = RegularFileError::Kind;
        if (opened.error().kind == Kind::not_regular) return failed("the protection key is not a plain file");
        return failed("the protection key cannot be opened: " + opened.error().text());
    }
    const UniqueFd& fd = opened->fd;
    // Mode 0600 passes; 0640 leaves 040 under the mask and is refused.
    const struct stat& info = opened->info;
    // A key others may read or swap protects nothing.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return failed("the protection key is open to other users");
    if (info.st_size != static_cast<off_t>(key.bytes.size())) return failed("the protection key has the wrong size");
    std::size_t filled = 0;
    // read may return fewer bytes than asked, so it goes on until the key is full. A file that
    // ends early gives 0 and fails, so a partly filled key is never used.
    while (filled < key.bytes.size()) {
        const ssize_t got = ::read(fd.get(), key.bytes.data() + filled, key.bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return failed("the protection key cannot be read");
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

// Writes a new key beside its final name and links it into place, so that
// two processes making one at once end up with the same key and no reader
// ever sees half a key.
std::expected<void, std::string> create_key(const fs::path& file) {
    if (auto dir = create_private_dir(file.parent_path()); !dir)
        return failed("the protection key's folder cannot be made: " + dir.error());
    Key key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    // The random suffix gives each attempt its own temporary name, so two processes do not write
    // into one file.
    auto suffix = random_hex(8);
    if (!suffix) return failed(suffix.error());
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + "." + *suffix + ".tmp");
    auto fd = create_private_file(temporary);
    if (!fd) return failed("the protection key cannot be written: " + fd.error());
    auto written = write_all(fd->get(), std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
    // The bytes are synced before the link, so the final name does not appear ahead of a key that
    // has reached the disk.
    const bool synced = written && ::fsync(fd->get()) == 0;
    auto closed = fd->close();
    // link fails when the name is taken, where rename would replace the key there and leave blobs
    // made under it unopenable.
    const int linked = synced && closed ? ::link(temporary.c_str(), file.c_str()) : -1;
    // Saved at once, because the unlink below may change errno. It is consulted only when writing,
    // syncing and closing all succeeded, so link did run.
    const int link_errno = errno;
    ::unlink(temporary.c_str());
    if (!written) return failed("the protection key cannot be written: " + written.error());
    if (!synced || !closed) return failed("the protection key cannot be written");
    // EEXIST counts as success: another process stored its key first, and the one made here is
    // dropped.
    if (linked != 0 && link_errno != EEXIST) return failed("the protection key cannot be stored: " + os_error_text(link_errno));
    return {};
}

}  // namespace

std::expected<fs::path, std::string> DataProtection::default_key_file(const EnvLookup& env) {
    auto data = data_dir(env);
    if (!data) return std::unexpected(data.error());
    return *data / "com.pelda.quillmar" / "data-protection" / "user.key";
}

std::expected<std::string, std::string> DataProtection::protect(std::string_view plain) const {
    ensure_sodium();
    // The key is then read from the file even when just created, so a process that lost the race
    // to store one seals with the winner's key.
    if (!exists_no_follow(key_file_))
        if (auto created = create_key(key_file_); !created) return std::unexpected(created.error());
    Key key;
    if (auto loaded = read_key(key_file_, key); !loaded) return std::unexpected(loaded.error());

    std::string blob(kHeader + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    kBlobMark.copy(blob.data(), kBlobMark.size());
    // Each call draws a new nonce, which secretbox needs for every message under the same key;
    // protecting equal bytes twice therefore gives different blobs. It is not secret and travels
    // in the blob.
    randombytes_buf(out + kBlobMark.size(), crypto_secretbox_NONCEBYTES);
    // The output from kHeader on is the tag followed by the ciphertext, which is why the blob has
    // room for both.
    crypto_secretbox_easy(out + kHeader, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          out + kBlobMark.size(), key.bytes.data());
    return blob;
}

std::expected<std::string, std::string> DataProtection::unprotect(std::string_view blob) const {
    ensure_sodium();
    // The length check also keeps the subtraction below from wrapping. The shortest blob accepted
    // is 44 bytes, which holds an empty text.
    if (blob.size() < kHeader + crypto_secretbox_MACBYTES || !blob.starts_with(kBlobMark))
        return std::unexpected(std::string("not a protected blob"));
    Key key;
    if (auto loaded = read_key(key_file_, key); !loaded) return std::unexpected(loaded.error());

    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    std::string plain(blob.size() - kHeader - crypto_secretbox_MACBYTES, '\0');
    // The tag is checked as part of opening. The mark lies outside what the tag covers and was
    // compared above.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kHeader, blob.size() - kHeader,
                                   in + kBlobMark.size(), key.bytes.data()) != 0) {
        // The buffer is wiped on failure, and none of it reaches the caller.
        sodium_memzero(plain.data(), plain.size());
        return std::unexpected(std::string("the blob was changed or protected under another key"));
    }
    return plain;
}

}  // namespace qm::platform
