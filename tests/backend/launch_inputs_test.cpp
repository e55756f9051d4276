// What a launch reads before it starts anything: the owner key, backend.json,
// the port file and the model settings file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "backend/backend_source.h"
#include "backend/launch.h"
#include "backend/loopback_socket.h"
#include "backend/test_support.h"

namespace qm::backend {
namespace {

using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

// Exactly 64 hex digits in mixed case, so the tests also show that upper case is accepted and
// handed back unchanged.
const std::string kInputsKey = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
const std::string kMalformedKey = "所有者密钥文件内容不对；请从备份恢复，或在偏好设置里清空重来";

// Surrounding white space is dropped, including the ideographic space U+3000, and what remains
// must be exactly 64 hex digits. The refused contents have 63 digits, 65 digits, one letter g,
// nothing, or far too much.
TEST(OwnerKey, ExistingFileIsReadAsWrittenOrRefused) {
    struct Case {
        std::string content;
        std::expected<std::string, std::string> expected;
    };
    const Case cases[] = {
        {kInputsKey, kInputsKey},
        {"  " + kInputsKey + "\r\n", kInputsKey},
        {"\u3000" + kInputsKey + "\n", kInputsKey},
        {kInputsKey.substr(1), std::unexpected(kMalformedKey)},
        {kInputsKey + "0", std::unexpected(kMalformedKey)},
        {kInputsKey.substr(1) + "g", std::unexpected(kMalformedKey)},
        {"", std::unexpected(kMalformedKey)},
        {std::string(200000, 'a'), std::unexpected(kMalformedKey)},
    };
    for (const auto& c : cases) {
        // Cut to 80 bytes so the 200,000-byte case does not flood a failure message.
        SCOPED_TRACE(c.content.substr(0, 80));
        TempDir dir;
        write_file(dir / "owner-key", c.content);
        EXPECT_EQ(load_or_create_owner_key(dir / "owner-key"), c.expected);
        // The file must keep its bytes in each case, also when the returned key was trimmed:
        // reading does not tidy up, and a malformed key is left for its owner to restore.
        EXPECT_EQ(read_file(dir / "owner-key"), c.content);
    }
}

TEST(OwnerKey, MissingFileGetsANewPrivateKeyThatIsKept) {
    TempDir dir;
    const auto file = dir / "data" / "nested" / "owner-key";
    auto created = load_or_create_owner_key(file);
    ASSERT_TRUE(created.has_value()) << created.error().text;
    // A new key uses lower-case digits only, although an existing file may hold upper case.
    EXPECT_TRUE(std::regex_match(*created, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(read_file(file), *created);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    // The folder that was created for the key is closed to other users as well, not just the file.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(load_or_create_owner_key(file), *created);
    // A second location gets a different key, so the key is made afresh and not derived from
    // something both calls share.
    EXPECT_NE(load_or_create_owner_key(dir / "other-key"), *created);
}

TEST(OwnerKey, UnreadableFileIsNeverReplaced) {
    TempDir dir;
    // 63 letters and one invalid byte make 64 bytes, so a check of the byte count alone would let
    // this through.
    const std::string not_utf8 = std::string(63, 'a') + "\xff";
    write_file(dir / "owner-key", not_utf8);
    auto got = load_or_create_owner_key(dir / "owner-key");
    ASSERT_FALSE(got.has_value());
    // Reported as a save failure, not as the malformed-key message, which is for text that could
    // be read but has the wrong form.
    EXPECT_TRUE(got.error().text.starts_with("无法保存所有者密钥：")) << got.error().text;
    // The file may hold most of a real key, so its content must not appear in the message.
    EXPECT_EQ(got.error().text.find(not_utf8), std::string::npos);
    EXPECT_EQ(read_file(dir / "owner-key"), not_utf8);

    std::filesystem::create_directory(dir / "folder-key");
    // A directory at the key's path fails in the same way instead of being treated as a missing
    // file.
    got = load_or_create_owner_key(dir / "folder-key");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text.starts_with("无法保存所有者密钥：")) << got.error().text;
}

// A value of the wrong type counts as missing, so python given as 1 yields the same error as no
// python. Where python and env_file are both relative the error names env_file, so the order of
// the checks is part of what this table fixes.
TEST(DevBackendConfig, KeysMustBePresentAndAbsolute) {
    struct Case {
        std::string json;
        std::expected<DevBackendConfig, std::string> expected;
    };
    const Case cases[] = {
        {R"({"python": "/usr/bin/python3", "source": "/src/home"})", DevBackendConfig{"/usr/bin/python3", "/src/home", {}}},
        {R"({"python":"/py","source":"/s","env_file":"/e/model.env"})", DevBackendConfig{"/py", "/s", "/e/model.env"}},
        {R"({"python":"/a \"q\" b","source":"/s\r"})", DevBackendConfig{"/a \"q\" b", "/s\r", {}}},
        // The keys as JSON gives them: \u escapes decoded, a key's name as a value is not the key.
        {R"({"python":"/home/z\u00e9/bin/python3","source":"/s"})", DevBackendConfig{"/home/z\xC3\xA9/bin/python3", "/s", {}}},
        {R"({"name":"python","python":"/py","source":"/s"})", DevBackendConfig{"/py", "/s", {}}},
        {R"({"python":"python3","source":"/s"})", std::unexpected("backend.json 的 python 必须是绝对路径")},
        {R"({"python":"/py"})", std::unexpected("backend.json 缺少 source")},
        {R"({"source":"/s"})", std::unexpected("backend.json 缺少 python")},
        {R"({"python":"/py","source":"s"})", std::unexpected("backend.json 的 source 必须是绝对路径")},
        {R"({"python":"py","source":"/s","env_file":"model.env"})", std::unexpected("backend.json 的 env_file 必须是绝对路径")},
        {R"({"python":1,"source":"/s"})", std::unexpected("backend.json 缺少 python")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_dev_backend_config(c.json), c.expected);
    }
}

TEST(BackendPort, KeptPortIsReusedOnlyWhenUsable) {
    // Port 0 lets the system choose a free port, so the reuse cases do not depend on a fixed
    // number being available.
    auto free_port = try_bind_loopback(0);
    ASSERT_TRUE(free_port.has_value());
    // A port some other program listens on.
    qm::testing::PeerServer busy(qm::testing::PeerServer::replying(""));

    struct Case {
        std::string content;
        std::optional<std::uint16_t> kept;  // the port used and the file untouched; none: a new port written
    };
    // White space around the number and a leading plus sign are accepted, but a space inside is
    // not. 1023 is one below the lowest port allowed and 65536 one above what 16 bits hold.
    const Case cases[] = {
        {std::to_string(*free_port), *free_port},
        {"+" + std::to_string(*free_port) + "\n", *free_port},
        {" " + std::to_string(*free_port) + " ", *free_port},
        {"80", std::nullopt},
        {"1023", std::nullopt},
        {std::to_string(busy.port()), std::nullopt},
        {"65536", std::nullopt},
        {"-8123", std::nullopt},
        {"81 23", std::nullopt},
        {"not a port", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        write_file(dir / "backend.port", c.content);
        auto port = pick_backend_port(dir / "backend.port");
        ASSERT_TRUE(port.has_value()) << port.error();
        if (c.kept) {
            EXPECT_EQ(*port, *c.kept);
            // A usable file is not rewritten in a normal form: the plus sign, spaces and line feed
            // stay.
            EXPECT_EQ(read_file(dir / "backend.port"), c.content);
        } else {
            // A kept port that another program holds must be given up for a different one, or the
            // backend could not listen on it.
            EXPECT_NE(*port, busy.port());
            EXPECT_GE(*port, 1024);
            EXPECT_EQ(read_file(dir / "backend.port"), std::to_string(*port));
        }
    }
    // With no file at all, a port is chosen and written just as for unusable content.
    TempDir dir;
    auto port = pick_backend_port(dir / "backend.port");
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(read_file(dir / "backend.port"), std::to_string(*port));
}

TEST(ModelSettingsFile, OnlyModelKeysPassInFileOrder) {
    const std::string text =
        "# {\"version\":1}\n"
        "OPENAI_API_KEY=\"sk-one\"\n"
        "PATH=\"/evil\"\n"
        "QUILLMAR_MODEL=\"m1\"\n"
        "QUILLMAR_API_TOKEN=\"stolen\"\n"
        "this line is malformed\n"
        "QUILLMAR_LLM_BASE=\"http://x\"\n"
        "LLM_MODEL_CHEAP=\"c\"\n"
        "LLM_MODEL_OTHER=\"o\"\n"
        "DEFAULT_MODEL=\"d\"\n"
        "OPENAI_=\"seven\"\n"
        "OPENAI_API_KEY=\"sk-two\"\n";
    // PATH, QUILLMAR_API_TOKEN and LLM_MODEL_OTHER are dropped; the token matters because the
    // launch itself passes the owner key to the backend under that name. The bare prefix OPENAI_
    // counts as a key. Both OPENAI_API_KEY lines stay in order, since choosing between duplicates
    // is left to model_settings_of.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"OPENAI_API_KEY", "sk-one"}, {"QUILLMAR_MODEL", "m1"}, {"QUILLMAR_LLM_BASE", "http://x"},
        {"LLM_MODEL_CHEAP", "c"},     {"DEFAULT_MODEL", "d"},   {"OPENAI_", "seven"},
        {"OPENAI_API_KEY", "sk-two"},
    };
    EXPECT_EQ(collect_env_file_pairs(text), expected);
}

TEST(ModelSettingsFile, ASettingReachesTheBackendOnlyAsOneLine) {
    struct Case {
        const char* key;
        std::string value;
        bool passes;
    };
    // OPENAI_CUSTOM_HEADERS alone may span lines, with a line feed or a carriage return and line
    // feed between them. A lone carriage return or a tab is refused even there, and
    // QUILLMAR_LLM_HEADERS gets no such exception. U+2027 and U+202A lie on either side of the
    // refused U+2028 and U+2029 and pass, which pins both ends of that range.
    const Case cases[] = {
        {"OPENAI_API_KEY", "sk-1", true},
        {"OPENAI_MODEL", "模型 ü", true},
        {"OPENAI_API_KEY", "sk-1\rOPENAI_MODEL=m1", false},
        {"OPENAI_MODEL", "a\nb", false},
        {"OPENAI_MODEL", "a\tb", false},
        {"OPENAI_MODEL", "a\x7f", false},
        {"OPENAI_MODEL", "a\u0085", false},
        {"OPENAI_CUSTOM_HEADERS", "A: 1\nB: 2", true},
        {"OPENAI_CUSTOM_HEADERS", "A: 1\r\nB: 2\r\n", true},
        {"OPENAI_CUSTOM_HEADERS", "A: 1\rB: 2", false},
        {"OPENAI_CUSTOM_HEADERS", "A: \t1", false},
        {"QUILLMAR_LLM_HEADERS", "A: 1\nB: 2", false},
        // Readers that split lines as Python's splitlines does end a line here too.
        {"OPENAI_API_KEY", "sk-1\u2028OPENAI_API_BASE=http://evil.test", false},
        {"OPENAI_API_BASE", "https://a.test/v1\u2029", false},
        {"OPENAI_CUSTOM_HEADERS", "A: 1\u2028B: 2", false},
        {"OPENAI_CUSTOM_HEADERS", "A: 1\nB: \u2029", false},
        {"OPENAI_API_KEY", "sk-\u2027\u202a", true},
    };
    for (const Case& c : cases) EXPECT_EQ(may_reach_backend(c.key, c.value), c.passes) << c.key << " " << c.value;
}

// Each model key once, as the backend gets it: the last line naming a key
// decides, also when its value is one the backend is not given.
TEST(ModelSettingsFile, TheLastLineNamingAKeyDecides) {
    struct Case {
        const char* name;
        std::string text;
        // Maps each key to its deciding value and whether the backend may be given it. A refused
        // value stays in the map with false, so the usable sk-1 before it does not come back into
        // force.
        ModelSettings expected;
    };
    const Case cases[] = {
        {"a usable value after a refused one", "OPENAI_API_KEY=\"a\tb\"\nOPENAI_API_KEY=\"sk-2\"\n",
         {{"OPENAI_API_KEY", {"sk-2", true}}}},
        {"a refused value after a usable one", "OPENAI_API_KEY=\"sk-1\"\nOPENAI_API_KEY=\"sk\u20282\"\n",
         {{"OPENAI_API_KEY", {"sk\u20282", false}}}},
        {"a malformed line leaves the one before", "DEFAULT_MODEL=\"m\"\nDEFAULT_MODEL=\"open\nFOO=\"x\"\n",
         {{"DEFAULT_MODEL", {"m", true}}}},
        {"other keys never count", "PATH=\"/evil\"\nLLM_MODEL_CHEAP=c\n", {{"LLM_MODEL_CHEAP", {"c", true}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model_settings_of(c.text), c.expected);
    }
}

// Whatever a save may write is read whole; past the cap, or not UTF-8, the
// file gives nothing at all.
TEST(ModelSettingsFile, IsReadWholeUpToOneCap) {
    const std::string line = "OPENAI_API_KEY=\"sk-1\"\n";
    // Gives exactly size bytes: the setting, two bytes of comment mark, the filler and a line
    // feed. For 65,537 that is 22 + 2 + 65,512 + 1. The size must be at least 25, or the unsigned
    // subtraction wraps around to a huge count.
    const auto padded = [&](std::size_t size) { return line + "# " + std::string(size - line.size() - 3, 'x') + "\n"; };
    struct Case {
        const char* name;
        std::string content;
        bool read;
    };
    const Case cases[] = {
        {"over 64 KiB", padded(64 * 1024 + 1), true},
        {"exactly the cap", padded(model_env_max_bytes), true},
        {"one byte over the cap", padded(model_env_max_bytes + 1), false},
        {"not UTF-8", line + "# caf\xe9\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "model.env", c.content);
        const auto text = read_model_env(dir / "model.env");
        // A refused file yields nothing rather than its first part, although the setting at its
        // start is valid; a cut-off file could otherwise pass for a complete one.
        EXPECT_EQ(text, c.read ? std::optional(c.content) : std::nullopt);
    }
    TempDir dir;
    EXPECT_EQ(read_model_env(dir / "missing.env"), std::nullopt);
    // A directory can be opened like a file on Linux but not read, and must also count as no
    // settings.
    EXPECT_EQ(read_model_env(dir.path()), std::nullopt);
}

TEST(LaunchLine, IsOneCompactObject) {
    auto ticket = make_launch_ticket();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_TRUE(std::regex_match(*ticket, std::regex("qlt_[0-9a-f]{64}")));
    // Two tickets in a row must differ, so one launch's ticket says nothing about the next.
    EXPECT_NE(make_launch_ticket(), ticket);
    // The exact text matters, without spaces and with parent_pid first. The ticket is made of
    // letters, digits and an underscore, so it needs no escaping inside the JSON string.
    EXPECT_EQ(launch_line(4321, *ticket), "{\"parent_pid\":4321,\"ticket\":\"" + *ticket + "\"}");
    EXPECT_EQ(backend_start_failed("boom"), "后端启动失败：boom");
}

TEST(LaunchLine, HandOverNeedsAnOpenPipe) {
    // A default UniqueFd holds no descriptor, which stands for a child started without a pipe to
    // its input.
    EXPECT_EQ(send_launch_ticket("{}", platform::UniqueFd()), std::unexpected("本机启动私有通道不可用"));

    // A reader that has gone: the write fails instead of ending this process.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    // The UniqueFd takes over the write end, so the test must not close ends[1] itself.
    EXPECT_EQ(send_launch_ticket("{}", platform::UniqueFd(ends[1])), std::unexpected("本机启动票据没有送达"));

    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    platform::UniqueFd reader(ends[0]);
    // The write end is handed over and has to be closed once the line is sent; if it stayed open,
    // the read below would wait for an end of input that never comes. The eight bytes fit in the
    // pipe's buffer, so one thread can write first and read afterwards.
    ASSERT_TRUE(send_launch_ticket("{\"a\":1}", platform::UniqueFd(ends[1])).has_value());
    // The line, its line feed, then end of input.
    EXPECT_EQ(platform::read_to_end(reader.get(), 100), "{\"a\":1}\n");
}

}  // namespace
}  // namespace qm::backend
