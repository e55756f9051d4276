// minisign verification against signatures made by the minisign tool itself,
// in both forms: what passes, and which check refuses each kind of forgery.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "platform/pipe_release.h"
#include "updater/minisign.h"
#include "updater/minisign_tool.h"

namespace qm::updater {
namespace {

using qm::testing::MinisignKey;
using qm::testing::TempDir;

// Three fields separated by tabs. "version:0.3.21" occurs once, since the file name holds the
// number without that prefix, so replace_once can edit the version field and leave the rest alone.
constexpr const char* kComment = "timestamp:1700000000\tfile:Quillmar_0.3.21_windows-x64.exe\tversion:0.3.21";

// Replaces the first match only. It throws when there is none, because unchanged text would let a
// forgery case run on a genuine signature without anyone noticing the cause.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("nothing to replace");
    return text.replace(at, from.size(), to);
}

class MinisignTest : public ::testing::Test {
protected:
    // Runs once for the suite, so keys and signatures are made by the external tool a single time
    // and shared. Tests must treat them as read-only and work on copies. The folder comes first
    // because the keys and the payload are written into it.
    static void SetUpTestSuite() {
        folder = new TempDir();
        key = new MinisignKey(qm::testing::make_minisign_key(folder->path(), "release"));
        other = new MinisignKey(qm::testing::make_minisign_key(folder->path(), "other"));
        // The fixed seed gives the same 300,000 bytes on each run, so a failure can be repeated.
        // The payload must be on disk before the loop below, since the tool signs the file and not
        // the string.
        std::mt19937 random(7);
        payload = new std::string(300'000, '\0');
        std::generate(payload->begin(), payload->end(), [&] { return static_cast<char>(random()); });
        qm::testing::write_file(payload_file(), *payload);
        // The bool is the array index: 0 holds the prehashed form, 1 the legacy one.
        for (bool legacy : {false, true}) {
            signatures[legacy] = qm::testing::minisign_sign(*key, payload_file(), kComment, legacy);
            // Both keys sign to the same signature path, so this call overwrites the file written
            // just before. The tests therefore use the returned texts, not the files on disk.
            foreign[legacy] = qm::testing::minisign_sign(*other, payload_file(), kComment, legacy);
        }
    }
    static void TearDownTestSuite() {
        delete payload;
        delete other;
        delete key;
        delete folder;
    }

    static std::filesystem::path payload_file() { return folder->path() / "Quillmar_0.3.21_windows-x64.exe"; }
    // parse_base64 gets the base64 of the whole key file, comment line included, not the key line
    // alone.
    static MinisignPublicKey public_key() {
        auto parsed = MinisignPublicKey::parse_base64(key->public_base64());
        EXPECT_TRUE(parsed.has_value());
        return *parsed;
    }

    static inline TempDir* folder = nullptr;
    static inline MinisignKey* key = nullptr;
    static inline MinisignKey* other = nullptr;
    static inline std::string* payload = nullptr;
    static inline std::string signatures[2];
    static inline std::string foreign[2];
};

TEST_F(MinisignTest, BothFormsFromTheToolVerifyAndHandOutTheComment) {
    for (bool legacy : {false, true}) {
        auto signature = MinisignSignature::parse(signatures[legacy]);
        ASSERT_TRUE(signature.has_value()) << signature.error().detail;
        // The form is recognised from the signature text itself; the caller does not say which one
        // to expect.
        EXPECT_EQ(signature->prehashed, !legacy);

        auto whole = minisign_verify(public_key(), *signature, *payload);
        ASSERT_TRUE(whole.has_value()) << signature_error_kind_name(whole.error().kind);
        // Success returns the trusted comment, so a caller receives its text only from a
        // verification that passed.
        EXPECT_EQ(*whole, kComment);

        auto from_file = minisign_verify_file(public_key(), *signature, payload_file());
        ASSERT_TRUE(from_file.has_value()) << signature_error_kind_name(from_file.error().kind);
        EXPECT_EQ(*from_file, kComment);

        // Fed in uneven pieces, as a download delivers it.
        auto verifier = MinisignVerifier::begin(public_key(), *signature);
        ASSERT_TRUE(verifier.has_value());
        // The pieces grow as 1, 4, 13, 40, 121 and so on. After eleven of them 132,854 bytes are
        // consumed, and the twelfth is cut by min from 265,720 to the 167,146 that remain. This
        // covers both tiny and very large updates.
        std::size_t at = 0, step = 1;
        while (at < payload->size()) {
            const auto take = std::min(step, payload->size() - at);
            verifier->update(std::span<const char>(payload->data() + at, take));
            at += take;
            step = step * 3 + 1;
        }
        auto streamed = verifier->finish();
        ASSERT_TRUE(streamed.has_value()) << signature_error_kind_name(streamed.error().kind);
        EXPECT_EQ(*streamed, kComment);

        // The base64 form that manifests carry reads the same.
        auto carried = MinisignSignature::parse_base64(qm::testing::to_base64(signatures[legacy]));
        ASSERT_TRUE(carried.has_value());
        EXPECT_TRUE(minisign_verify(public_key(), *carried, *payload).has_value());
    }
}

// What is checked is a file: a pipe put in its place is refused at once,
// never waited on for bytes that may not come.
TEST_F(MinisignTest, APipeInTheFilesPlaceIsUnreadableWithoutWaitingOnIt) {
    const auto pipe = folder->path() / "Quillmar_0.3.21_pipe.exe";
    // No writer has the pipe open, so an ordinary blocking open for reading would wait without
    // end.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto signature = MinisignSignature::parse(signatures[false]);
    ASSERT_TRUE(signature.has_value());
    // Stays empty until the check has returned, which lets the test tell a call that did not
    // finish from one that finished with an error.
    std::optional<std::expected<std::string, SignatureError>> told;
    EXPECT_TRUE(qm::testing::returns_within(pipe, std::chrono::seconds(10),
                                            [&] { told = minisign_verify_file(public_key(), *signature, pipe); }))
        << "the check waited on the pipe";
    ASSERT_TRUE(told.has_value());
    ASSERT_FALSE(told->has_value());
    EXPECT_EQ(told->error().kind, SignatureErrorKind::unreadable_file);
}

TEST_F(MinisignTest, EachForgeryIsRefusedByItsOwnCheck) {
    std::string flipped = *payload;
    // One bit changes and the length stays the same, so size alone cannot give this payload away.
    flipped[flipped.size() / 2] ^= 0x01;
    std::string truncated = payload->substr(0, payload->size() - 1);

    struct Case {
        const char* name;
        std::string signature_text;
        std::string data;
        SignatureErrorKind error;
    };
    for (bool legacy : {false, true}) {
        const std::string& own = signatures[legacy];
        // The other key's signature carrying our key id: only the signature itself can tell.
        auto other_signature = MinisignSignature::parse(foreign[legacy]);
        ASSERT_TRUE(other_signature.has_value());

        // Each case breaks one thing. The two comment edits keep the payload and its signature
        // genuine, so only the signature over the comment can refuse them. The foreign signature
        // is valid for the payload under its own key, and its key id gives it away.
        const Case cases[] = {
            {"a flipped payload byte", own, flipped, SignatureErrorKind::data_signature_invalid},
            {"a payload one byte short", own, truncated, SignatureErrorKind::data_signature_invalid},
            {"an edited trusted comment", replace_once(own, "version:0.3.21", "version:0.3.22"), *payload,
             SignatureErrorKind::comment_signature_invalid},
            {"a comment with a field added", replace_once(own, "version:0.3.21", "version:0.3.21\tchannel:x"),
             *payload, SignatureErrorKind::comment_signature_invalid},
            {"another key", foreign[legacy], *payload, SignatureErrorKind::key_id_mismatch},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (legacy ? " (legacy)" : " (prehashed)"));
            auto signature = MinisignSignature::parse(c.signature_text);
            ASSERT_TRUE(signature.has_value());
            auto verified = minisign_verify(public_key(), *signature, c.data);
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error().kind, c.error) << signature_error_kind_name(verified.error().kind);
            const std::filesystem::path data_file = folder->path() / "forged.bin";
            // The same forgery goes to the tool, which must refuse it as well. Only the refusal is
            // compared, since minisign_accepts reports yes or no and no reason.
            qm::testing::write_file(data_file, c.data);
            EXPECT_FALSE(qm::testing::minisign_accepts(*key, data_file, c.signature_text)) << "the tool disagrees";
        }

        // With our key id copied in, the signature passes the id comparison that stopped it in the
        // table above. It must then fail on the data signature: a matching id says which key to
        // try, not who signed.
        MinisignSignature relabelled = *other_signature;
        relabelled.key_id = public_key().key_id;
        auto verified = minisign_verify(public_key(), relabelled, *payload);
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().kind, SignatureErrorKind::data_signature_invalid);
    }
}

// The forgery table breaks one thing at a time and so cannot show the order of the checks. With
// both parts wrong, the error kind reveals which check ran first.
TEST_F(MinisignTest, TheDataIsCheckedBeforeTheComment) {
    // Both the data and the comment are wrong: the data's check speaks first.
    const std::string forged = replace_once(signatures[false], "version:0.3.21", "version:9.9.9");
    auto signature = MinisignSignature::parse(forged);
    ASSERT_TRUE(signature.has_value());
    auto verified = minisign_verify(public_key(), *signature, std::string("not the payload"));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().kind, SignatureErrorKind::data_signature_invalid);
}

TEST_F(MinisignTest, SignatureAndKeyTextsThatAreNotMinisign) {
    const std::string own = signatures[false];
    // The signature is on the second line, so it starts just after the first newline.
    const auto line_start = own.find('\n') + 1;
    std::string unknown_algorithm = own;
    {
        // "ED" -> "EX" inside the signature line's base64: rebuild it from the bytes.
        auto parsed = MinisignSignature::parse(own);
        ASSERT_TRUE(parsed.has_value());
        // The line encodes 2 bytes of algorithm, 8 of key id and 64 of signature. Keeping all 74
        // leaves the length right, so the algorithm is the only thing the parser can object to.
        std::string raw = "EX";
        raw.append(reinterpret_cast<const char*>(parsed->key_id.data()), 8);
        raw.append(reinterpret_cast<const char*>(parsed->signature.data()), 64);
        const auto line_end = own.find('\n', line_start);
        unknown_algorithm.replace(line_start, line_end - line_start, qm::testing::to_base64(raw));
    }
    struct Case {
        const char* name;
        std::string text;
        SignatureErrorKind error;
    };
    // For three lines, the search starts before the final newline and finds the one ending line
    // three, so the last line is dropped. For the line cut short, eight base64 characters are
    // removed, which is 6 whole bytes: the rest still decodes, but to 68 bytes instead of 74, and
    // the length is what gets refused.
    const Case cases[] = {
        {"unknown algorithm", unknown_algorithm, SignatureErrorKind::unsupported_algorithm},
        {"three lines", own.substr(0, own.rfind('\n', own.size() - 2) + 1), SignatureErrorKind::malformed_signature},
        {"a line added", own + "extra\n", SignatureErrorKind::malformed_signature},
        {"no trusted comment label", replace_once(own, "trusted comment: ", "comment: "),
         SignatureErrorKind::malformed_signature},
        {"no untrusted comment label", replace_once(own, "untrusted comment: ", "note: "),
         SignatureErrorKind::malformed_signature},
        {"a signature line cut short", replace_once(own, own.substr(line_start, 8), ""),
         SignatureErrorKind::malformed_signature},
        {"empty", "", SignatureErrorKind::malformed_signature},
    };
    for (const auto& c : cases) {
        auto parsed = MinisignSignature::parse(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error().kind, c.error) << c.name;
    }
    EXPECT_FALSE(MinisignSignature::parse_base64("not base64!").has_value());
    // Line endings written by another system read the same.
    auto crlf = own;
    // After the insertion the newline sits at at + 1, so the search resumes at at + 2. Resuming
    // any earlier would find the same newline again and loop forever.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    auto parsed = MinisignSignature::parse(crlf);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(minisign_verify(public_key(), *parsed, *payload).has_value());

    const std::string pub = key->public_text();
    // parse wants exactly the comment line and the key line. The shortened key drops the final
    // newline and the last five key characters, then puts the newline back, so the line count is
    // right and only the key is damaged.
    const std::string keys[] = {
        "",
        pub.substr(pub.find('\n') + 1),                        // the key line alone
        replace_once(pub, "untrusted comment:", "comment:"),  // not a key file
        pub.substr(0, pub.size() - 6) + "\n",                  // a key line cut short
        pub + "more\n",
    };
    for (const auto& text : keys) {
        auto parsed_key = MinisignPublicKey::parse(text);
        ASSERT_FALSE(parsed_key.has_value()) << text;
        EXPECT_EQ(parsed_key.error().kind, SignatureErrorKind::malformed_public_key);
    }
    EXPECT_FALSE(MinisignPublicKey::parse_base64("%%%").has_value());
}

TEST(SignedVersion, TheOneVersionFieldMustNameTheOfferedVersion) {
    struct Case {
        const char* comment;
        const char* version;
        std::optional<SignatureErrorKind> error;
    };
    // The value ends at a tab or a space, as "0.3.21 hashed" shows, and must equal the offered
    // version exactly: 0.3.2 is no match for 0.3.21, nor is a leading v accepted. The field name
    // is case-sensitive and must stand at the start of a field, so app_version does not count. An
    // empty value is reported as missing, not as a mismatch.
    const Case cases[] = {
        {"version:0.3.21", "0.3.21", std::nullopt},
        {"timestamp:1700000000\tfile:Quillmar_0.3.21_windows-x64.exe\tversion:0.3.21", "0.3.21", std::nullopt},
        {"version:0.3.21 hashed", "0.3.21", std::nullopt},
        {"version:1.0.0-beta.1+exp.sha.5114f85", "1.0.0-beta.1+exp.sha.5114f85", std::nullopt},
        {"version:0.3.22", "0.3.21", SignatureErrorKind::signed_version_mismatch},
        {"version:0.3.21-beta", "0.3.21", SignatureErrorKind::signed_version_mismatch},
        {"version:v0.3.21", "0.3.21", SignatureErrorKind::signed_version_mismatch},
        {"version:0.3.2", "0.3.21", SignatureErrorKind::signed_version_mismatch},
        {"timestamp:1700000000\tfile:Quillmar_0.3.21_windows-x64.exe", "0.3.21", SignatureErrorKind::signed_version_missing},
        {"", "0.3.21", SignatureErrorKind::signed_version_missing},
        {"version:", "0.3.21", SignatureErrorKind::signed_version_missing},
        {"app_version:0.3.21", "0.3.21", SignatureErrorKind::signed_version_missing},
        {"Version:0.3.21", "0.3.21", SignatureErrorKind::signed_version_missing},
        // Two answers are no answer.
        {"version:0.3.21\tversion:0.3.21", "0.3.21", SignatureErrorKind::signed_version_missing},
        {"version:0.3.21\tversion:9.0.0", "0.3.21", SignatureErrorKind::signed_version_missing},
    };
    for (const auto& c : cases) {
        auto checked = check_signed_version(c.comment, c.version);
        // Cases without an expected error must leave the loop body here, because the last check
        // dereferences c.error.
        if (!c.error) {
            EXPECT_TRUE(checked.has_value()) << c.comment;
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << c.comment;
        EXPECT_EQ(checked.error().kind, *c.error) << c.comment;
    }
}

}  // namespace
}  // namespace qm::updater
