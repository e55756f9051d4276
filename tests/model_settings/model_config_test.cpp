// model.env: the exact bytes written, escaping that reads back, which key
// lines are kept, both forms of the file (with and without the profiles
// header), and replacing the file in one step.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "model_settings/model_config.h"
#include "model_settings/model_env_write.h"
#include "places/temp_dir.h"

namespace qm::model_settings {
namespace {

using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using qm::testing::write_file;

// One message stands for every way a profiles header can be broken, so the tests cannot tell the
// causes apart by the error.
const std::string saved_profiles_error = "已保存的模型列表无法读取。请恢复配置后再试。";

Profile profile(std::string id, std::string base, std::string model, std::string key,
                std::optional<std::string> headers = std::nullopt) {
    return Profile{std::move(id), std::move(base), std::move(model), std::move(key), std::move(headers)};
}

// A file's content, the process's OPENAI_API_BASE, and the profiles it reads as.
struct ProfilesCase {
    const char* name;
    std::string content;
    std::optional<std::string> env_base;
    std::vector<Profile> profiles;
};

// For content that must parse. error() is reached only when the check fails, and an empty config
// is then returned so that the test goes on and its comparisons fail too.
ModelConfig parse(const std::string& content, std::optional<std::string> env_base = std::nullopt) {
    auto config = parse_model_config(content, env_base);
    EXPECT_TRUE(config.has_value()) << config.error();
    return config.value_or(ModelConfig{});
}

// The default profile has no entry in the header's list: the header gives its id, the key lines
// its fields. The further profiles are held in full in the header. Key lines come out sorted by
// name, whatever order they were given in.
TEST(ModelEnvText, TheExactBytesOfAFile) {
    const KeyMap keys = {
        {"OPENAI_API_KEY", "sk-1"},
        {"LLM_MODEL_CHEAP", "mini"},
        {"DEFAULT_MODEL", "gpt-x"},
        {"OPENAI_API_BASE", "https://api.example.test/v1"},
        {"OPENAI_CUSTOM_HEADERS", "X-Team: a\"b"},
    };
    const std::vector<Profile> additional = {
        profile("b", "http://127.0.0.1:11434/v1", "llama", ""),
        profile("c", "https://api.example.test/v1", "gpt-y", "sk-1", "X-Team: a\"b"),
    };
    // Two details are fixed here. Profile b has no custom headers, so the field is left out and
    // not written as null. The quote in a"b is escaped twice over by different rules: as JSON in
    // the header, and as a quoted value in the key line.
    EXPECT_EQ(model_env_text("a", additional, keys),
              "# Quillmar model profiles: "
              R"({"version":1,"default_id":"a","additional":[)"
              R"({"id":"b","base_url":"http://127.0.0.1:11434/v1","model":"llama","api_key":""},)"
              R"({"id":"c","base_url":"https://api.example.test/v1","model":"gpt-y","api_key":"sk-1",)"
              R"("custom_headers":"X-Team: a\"b"}]})"
              "\n"
              "DEFAULT_MODEL=\"gpt-x\"\n"
              "LLM_MODEL_CHEAP=\"mini\"\n"
              "OPENAI_API_BASE=\"https://api.example.test/v1\"\n"
              "OPENAI_API_KEY=\"sk-1\"\n"
              "OPENAI_CUSTOM_HEADERS=\"X-Team: a\\\"b\"\n");
}

// The header is a single comment line. A raw line break inside it would cut the JSON in two and
// leave the rest to be read as a line of its own.
TEST(ModelEnvText, ALineBreakInsideAProfileStaysOnTheHeaderLine) {
    const std::vector<Profile> additional = {profile("b", "http://127.0.0.1/v1", "m", "", "A: 1\r\nB: 2")};
    const std::string text = model_env_text("a", additional, {});
    // With no keys the header is the whole text, so the first line feed must also be its last
    // character.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_NE(text.find(R"("custom_headers":"A: 1\r\nB: 2")"), std::string::npos) << text;
}

// Checks the written form and then the way back. The second half matters more: a value changed by
// one write and read would change again with each later save.
TEST(EscapeEnvValue, EscapesWhatTheReaderWouldTakeAndReadsBackUnchanged) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    // Backslash, double quote and dollar sign get a backslash; backticks, single quotes, # and
    // spaces stay as they are within the quotes. A value that ends with a backslash shows why:
    // unescaped, it would swallow the closing quote. A backslash before n is doubled too, so it
    // does not read back as a line break.
    const Case cases[] = {
        {"a\\b\"c$d", R"(a\\b\"c\$d)"},
        {"plain", "plain"},
        {"", ""},
        {"ends with \\", R"(ends with \\)"},
        {"\\\\", R"(\\\\)"},
        {"$HOME ${X} $(id)", R"(\$HOME \${X} \$(id))"},
        {"`date` and \\`", "`date` and \\\\`"},
        {"'single' \"double\"", R"('single' \"double\")"},
        {"# not a comment", "# not a comment"},
        {"  spaced  ", "  spaced  "},
        {"模型 \\n", "模型 \\\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(escape_env_value(c.value), c.escaped);
        // Every key that can hold it reads back exactly, with or without a header.
        const KeyMap keys = {{"DEFAULT_MODEL", c.value},
                             {"OPENAI_API_BASE", "http://127.0.0.1/v1"},
                             {"OPENAI_API_KEY", c.value},
                             {"QUILLMAR_LLM_X", c.value}};
        // The text always has a header here, with id a and no further profiles, so exactly one
        // profile must come back, even for the empty value.
        const ModelConfig read = parse(model_env_text("a", {}, keys));
        EXPECT_EQ(read.keys, keys);
        ASSERT_EQ(read.profiles.size(), 1u);
        // The value went in as both the model and the key, so one comparison covers the two
        // fields.
        EXPECT_EQ(read.profiles[0], profile("a", "http://127.0.0.1/v1", c.value, c.value));
    }
}

// Of the sixteen lines the first seven are dropped and the other nine give eight keys, since
// DEFAULT_MODEL stands twice and the later line wins. Names are matched exactly and by case:
// openai_api_key, DEFAULT_MODELS and QUILLMAR_LLM without its underscore all fall out. A leading
// "export" is allowed and is not part of the name.
TEST(ModelKeyFilter, OnlyModelKeysAreReadAndSoOnlyTheyOutliveASave) {
    const std::string content =
        "HTTP_PROXY=\"http://proxy.test\"\n"
        "FOO=\"bar\"\n"
        "PATH=\"/usr/bin\"\n"
        "openai_api_key=\"lower\"\n"
        "DEFAULT_MODELS=\"x\"\n"
        "QUILLMAR_LLM=\"no underscore\"\n"
        "QUILLMAR_API_TOKEN=\"not a model key\"\n"
        "LLM_MODEL_POWERFUL=\"big\"\n"
        "LLM_MODEL_BALANCED=\"mid\"\n"
        "LLM_MODEL_CHEAP=\"small\"\n"
        "OPENAI_ORG=\"org-1\"\n"
        "QUILLMAR_MODEL_HINT=\"h\"\n"
        "QUILLMAR_LLM_TIMEOUT=\"30\"\n"
        "DEFAULT_MODEL=\"first\"\n"
        "DEFAULT_MODEL=\"second\"\n"
        "export OPENAI_API_KEY=\"sk-9\"\n";
    const ModelConfig read = parse(content);
    EXPECT_EQ(read.keys, (KeyMap{{"DEFAULT_MODEL", "second"},
                                 {"LLM_MODEL_BALANCED", "mid"},
                                 {"LLM_MODEL_CHEAP", "small"},
                                 {"LLM_MODEL_POWERFUL", "big"},
                                 {"OPENAI_API_KEY", "sk-9"},
                                 {"OPENAI_ORG", "org-1"},
                                 {"QUILLMAR_LLM_TIMEOUT", "30"},
                                 {"QUILLMAR_MODEL_HINT", "h"}}));
}

// Without a header there is no stored id, so the one profile gets the fixed id "existing". If key,
// address and model are all blank there is no profile at all.
TEST(ReadModelConfig, AFileWithoutProfilesHeaderGivesAtMostOneProfile) {
    const auto existing = [](std::string base, std::string model, std::string key,
                             std::optional<std::string> headers = std::nullopt) {
        return std::vector<Profile>{profile("existing", std::move(base), std::move(model), std::move(key),
                                            std::move(headers))};
    };
    // The address depends on the key. With a usable key, the file's address is trimmed and used; a
    // blank one gives the default address, and the environment is asked only when the line is
    // missing. Without a key, the file's address stands as written, spaces included, and nothing
    // is filled in. The model is the first of DEFAULT_MODEL, OPENAI_MODEL and QUILLMAR_MODEL that
    // is not blank, and it is not trimmed.
    const ProfilesCase cases[] = {
        {"empty", "", std::nullopt, {}},
        {"unrelated keys only", "FOO=\"1\"\nLLM_MODEL_CHEAP=\"c\"\n", std::nullopt, {}},
        {"a key alone takes the default address", "OPENAI_API_KEY=\"sk-1\"\n", std::nullopt,
         existing("https://api.openai.com/v1", "", "sk-1")},
        {"the environment's address wins over the default", "OPENAI_API_KEY=\"sk-1\"\n", " http://env.test/v1 ",
         existing("http://env.test/v1", "", "sk-1")},
        {"the file's address wins over the environment", "OPENAI_API_KEY=\"sk-1\"\nOPENAI_API_BASE=\" https://f.test \"\n",
         "http://env.test/v1", existing("https://f.test", "", "sk-1")},
        {"a blank address in the file falls to the default", "OPENAI_API_KEY=\"sk-1\"\nOPENAI_API_BASE=\"  \"\n",
         "http://env.test/v1", existing("https://api.openai.com/v1", "", "sk-1")},
        {"a blank environment address falls to the default", "OPENAI_API_KEY=\"sk-1\"\n", "  ",
         existing("https://api.openai.com/v1", "", "sk-1")},
        {"an address without a key stands as written", "OPENAI_API_BASE=\" http://127.0.0.1:11434/v1\"\n",
         "http://env.test/v1", existing(" http://127.0.0.1:11434/v1", "", "")},
        {"a blank key does not consult the environment", "OPENAI_API_KEY=\"  \"\nDEFAULT_MODEL=\"m\"\n",
         "http://env.test/v1", existing("", "m", "  ")},
        {"the first model key that is not blank", "DEFAULT_MODEL=\"  \"\nOPENAI_MODEL=\" gpt-x \"\nQUILLMAR_MODEL=\"q\"\n",
         std::nullopt, existing("", " gpt-x ", "")},
        {"the last model key", "QUILLMAR_MODEL=\"q\"\n", std::nullopt, existing("", "q", "")},
        {"lone carriage returns end lines", "OPENAI_API_KEY=sk-1\rOPENAI_MODEL=m1\r", std::nullopt,
         existing("https://api.openai.com/v1", "m1", "sk-1")},
        {"custom headers ride along", "OPENAI_API_KEY=\"k\"\nOPENAI_CUSTOM_HEADERS=\"A: 1\"\n", std::nullopt,
         existing("https://api.openai.com/v1", "", "k", "A: 1")},
        {"all blank", "OPENAI_API_KEY=\" \"\nOPENAI_API_BASE=\"\"\nDEFAULT_MODEL=\" \"\n", std::nullopt, {}},
        {"a header that starts with a space is a plain comment",
         " # Quillmar model profiles: {\"version\":1,\"default_id\":\"a\",\"additional\":[]}\nOPENAI_API_KEY=\"k\"\n",
         std::nullopt, existing("https://api.openai.com/v1", "", "k")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment's address is handed in as an argument, so the cases do not depend on the
        // process they run in.
        EXPECT_EQ(parse(c.content, c.env_base).profiles, c.profiles);
    }
}

// Takes one header and one set of key lines through different layouts and line endings; each must
// give the same three profiles.
TEST(ReadModelConfig, AProfilesHeaderCarriesEveryFurtherProfile) {
    const std::string keys = "OPENAI_API_BASE=\"https://a.test/v1\"\nDEFAULT_MODEL=\"m1\"\nOPENAI_API_KEY=\"k1\"\n";
    // The fields "unknown" and "later" are there to be ignored, so a file with extra fields still
    // reads. A custom_headers of null means the same as none.
    const std::string header =
        "# Quillmar model profiles: "
        R"({"version":1,"default_id":"one","additional":[{"id":"two","base_url":"http://127.0.0.1/v1","model":"m2",)"
        R"("api_key":"","custom_headers":null},{"id":"three","base_url":"https://b.test","model":"m3","api_key":"k3",)"
        R"("custom_headers":"H: 1","unknown":[1]}],"later":true})";
    // The default comes first, with its id from the header and the rest from the key lines. The
    // others follow in the order of the header.
    const std::vector<Profile> expected = {profile("one", "https://a.test/v1", "m1", "k1"),
                                           profile("two", "http://127.0.0.1/v1", "m2", ""),
                                           profile("three", "https://b.test", "m3", "k3", "H: 1")};
    struct Case {
        const char* name;
        std::string content;
    };
    // The header may stand anywhere in the file, and blanks after its JSON do no harm. A byte
    // order mark before it must be skipped, or the line would no longer begin with the header's
    // text.
    const Case cases[] = {
        {"header first", header + "\n" + keys},
        {"header after other lines", "# notes\n" + keys + header + "\n"},
        {"carriage returns and trailing blanks", header + " \t\r\n" + "OPENAI_API_BASE=\"https://a.test/v1\"\r\n" +
                                                     "DEFAULT_MODEL=\"m1\"\r\nOPENAI_API_KEY=\"k1\"\r\n"},
        {"no final line feed", keys + header},
        {"behind a byte order mark, as Windows editors save it", "\xEF\xBB\xBF" + header + "\n" + keys},
        {"lone carriage returns, as an old editor ends lines",
         header + "\r" + "OPENAI_API_BASE=https://a.test/v1\rDEFAULT_MODEL=m1\rOPENAI_API_KEY=k1\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.content).profiles, expected);
    }
    // The default profile's custom headers come from their key line, not the JSON.
    EXPECT_EQ(parse(header + "\n" + keys + "OPENAI_CUSTOM_HEADERS=\"D: 1\"\n").profiles.front(),
              profile("one", "https://a.test/v1", "m1", "k1", "D: 1"));
    // Empty values are accepted: only a missing key is refused.
    EXPECT_EQ(parse("# Quillmar model profiles: {\"version\":1,\"default_id\":\"a\",\"additional\":[]}\n"
                    "OPENAI_API_BASE=\"\"\nDEFAULT_MODEL=\"\"\nOPENAI_API_KEY=\"\"\n")
                  .profiles,
              std::vector<Profile>{profile("a", "", "", "")});
}

// The key lines would make a usable profile by themselves in most cases. The file is refused all
// the same: falling back to the form without a header would quietly lose the further profiles.
TEST(ReadModelConfig, ABrokenProfilesHeaderRefusesTheWholeFile) {
    const std::string keys = "OPENAI_API_BASE=\"https://a.test/v1\"\nDEFAULT_MODEL=\"m1\"\nOPENAI_API_KEY=\"k1\"\n";
    const auto header = [](const std::string& json) { return "# Quillmar model profiles: " + json + "\n"; };
    // Makes a header with the default a and count further profiles. Only the first id is chosen by
    // the caller: count 3 with "p0" gives p0, p1 and p2.
    const auto with_additional = [](std::size_t count, const std::string& first_id) {
        std::string json = R"({"version":1,"default_id":"a","additional":[)";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) json += ",";
            const std::string id = i == 0 ? first_id : "p" + std::to_string(i);
            json += R"({"id":")" + id + R"(","base_url":"","model":"m","api_key":""})";
        }
        return json + "]}";
    };
    // Valid by itself, so a case built on it fails for what the case adds or leaves out and not
    // for the header.
    const std::string valid = R"({"version":1,"default_id":"a","additional":[]})";
    struct Case {
        const char* name;
        std::string content;
    };
    // The limit counts the default: 20 further profiles and a make 21. Ids must be unique across
    // the default and the list, must not be empty, and may hold neither a dot nor 65 bytes. Each
    // of the three key lines must be present, though its value may be empty. A second header is
    // refused even when it is equal to the first.
    const Case cases[] = {
        {"not JSON", header("{version:1}") + keys},
        {"text after the JSON", header(valid + " x") + keys},
        {"version 2", header(R"({"version":2,"default_id":"a","additional":[]})") + keys},
        {"version 0", header(R"({"version":0,"default_id":"a","additional":[]})") + keys},
        {"no additional", header(R"({"version":1,"default_id":"a"})") + keys},
        {"two valid headers", header(valid) + keys + header(valid)},
        {"a later header line that is broken", header(valid) + keys + "# Quillmar model profiles: x\n"},
        {"no OPENAI_API_BASE", header(valid) + "DEFAULT_MODEL=\"m\"\nOPENAI_API_KEY=\"k\"\n"},
        {"no DEFAULT_MODEL", header(valid) + "OPENAI_API_BASE=\"b\"\nOPENAI_API_KEY=\"k\"\n"},
        {"no OPENAI_API_KEY", header(valid) + "OPENAI_API_BASE=\"b\"\nDEFAULT_MODEL=\"m\"\n"},
        {"the default id repeated", header(with_additional(1, "a")) + keys},
        {"21 profiles in all", header(with_additional(20, "p0")) + keys},
        {"an id with a dot", header(with_additional(1, "p.1")) + keys},
        {"an id of 65 bytes", header(with_additional(1, std::string(65, 'x'))) + keys},
        {"an empty default id", header(R"({"version":1,"default_id":"","additional":[]})") + keys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole result, so a case passes only if parsing failed and did so with this
        // very message.
        EXPECT_EQ(parse_model_config(c.content, std::nullopt), std::unexpected(saved_profiles_error));
    }
    // The limit itself: 20 in all read.
    EXPECT_EQ(parse(header(with_additional(19, "p0")) + keys).profiles.size(), 20u);
}

// A value the backend is not given (a control character, U+2028 or U+2029,
// which a save refuses too) reads as not set, in a key line or in a stored
// profile, while the key lines keep it as written for a save to carry over.
TEST(ReadModelConfig, WhatTheBackendIsNotGivenReadsAsNotSet) {
    // The argument is the raw JSON of the list's entries, without the brackets; an empty string
    // gives an empty list.
    const auto header = [](const std::string& additional) {
        return "# Quillmar model profiles: {\"version\":1,\"default_id\":\"a\",\"additional\":[" + additional + "]}\n";
    };
    // Puts the values between the quotes without escaping them, so the characters under test reach
    // the parser as they are.
    const auto lines = [](const std::string& base, const std::string& model, const std::string& key) {
        return "OPENAI_API_BASE=\"" + base + "\"\nDEFAULT_MODEL=\"" + model + "\"\nOPENAI_API_KEY=\"" + key + "\"\n";
    };
    const std::string base = "https://a.test/v1";
    const ProfilesCase cases[] = {
        {"U+2028 in the key", header("") + lines(base, "m", "sk-1\u2028OPENAI_API_BASE=http://evil.test"),
         std::nullopt, {profile("a", base, "m", "")}},
        {"U+2029 in the model", header("") + lines(base, "m\u2029", "sk-1"), std::nullopt,
         {profile("a", base, "", "sk-1")}},
        {"a control character in the address", header("") + lines("https://a.test/\x01v1", "m", "sk-1"),
         std::nullopt, {profile("a", "", "m", "sk-1")}},
        {"a tab in the key", header("") + lines(base, "m", "sk-1\t"), std::nullopt, {profile("a", base, "m", "")}},
        {"a stored profile's fields", header(R"({"id":"b","base_url":"https://b.test/\u0007","model":"m\u2028",)"
                                             R"("api_key":"k\u2029","custom_headers":null},)"
                                             R"({"id":"c","base_url":"https://c.test","model":"n","api_key":"k",)"
                                             R"("custom_headers":null})") +
                                          lines(base, "m", "sk-1"),
         std::nullopt,
         {profile("a", base, "m", "sk-1"), profile("b", "", "", ""), profile("c", "https://c.test", "n", "k")}},
        {"a later refused line replaces a usable one", header("") + lines(base, "m", "sk-1") +
                                                           "OPENAI_API_KEY=\"sk-2\u2028\"\n",
         std::nullopt, {profile("a", base, "m", "")}},
        {"a refused key without a header", "OPENAI_API_KEY=\"sk\u2028\"\nOPENAI_API_BASE=\" http://b.test\"\n",
         std::nullopt, {profile("existing", " http://b.test", "", "")}},
        {"a refused address without a header falls back as a missing one",
         "OPENAI_API_KEY=\"sk-1\"\nOPENAI_API_BASE=\"http://b.test\x1b\"\nDEFAULT_MODEL=\"\x7f\"\nOPENAI_MODEL=\"o\"\n",
         "http://env.test/v1", {profile("existing", "http://env.test/v1", "o", "sk-1")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.content, c.env_base).profiles, c.profiles);
    }
    // The profile shows an empty key, but the key map still has the value. A save that starts from
    // the map can therefore carry it over.
    EXPECT_EQ(parse(header("") + lines(base, "m", "sk\u2028")).keys.at("OPENAI_API_KEY"), "sk\u2028");
}

// No path at all means an empty configuration, while a path that cannot be read is an error. A
// missing file therefore has to be told apart by the caller before this is called with its path.
TEST(ReadModelConfig, FromDisk) {
    TempDir dir;
    const std::string read_error = "无法读取模型配置。";
    EXPECT_EQ(read_model_config(std::nullopt)->profiles, std::vector<Profile>{});
    EXPECT_EQ(read_model_config(dir / "missing.env"), std::unexpected(read_error));
    EXPECT_EQ(read_model_config(dir.path()), std::unexpected(read_error));
    // The single byte e9 is not valid UTF-8. Such a file is refused as unreadable and its bad
    // bytes are not replaced.
    write_file(dir / "latin1.env", "OPENAI_API_KEY=\"caf\xe9\"\n");
    EXPECT_EQ(read_model_config(dir / "latin1.env"), std::unexpected(read_error));

    // Has a key but no address line, which is the case in which the environment is asked.
    write_file(dir / "key.env", "OPENAI_API_KEY=\"sk-1\"\n");
    {
        ScopedEnv base("OPENAI_API_BASE", "http://from-env.test/v1");
        EXPECT_EQ(read_model_config(dir / "key.env")->profiles.front().base_url, "http://from-env.test/v1");
    }
    {
        ScopedEnv base("OPENAI_API_BASE", std::string("http://bad\xff.test"));
        // An environment value that is not UTF-8 counts as not set, so the default address is
        // used. In the file the same flaw is an error.
        EXPECT_EQ(read_model_config(dir / "key.env")->profiles.front().base_url, "https://api.openai.com/v1");
    }
}

// Covers a first write into folders that do not exist yet, then a second write with a symbolic
// link in the target's place.
TEST(WriteModelEnv, ReplacesTheFileWithAPrivateOneAndLeavesNothingBeside) {
    TempDir dir;
    const fs::path target = dir / "data" / "app" / "model.env";
    ASSERT_TRUE(write_model_env_atomically(target, "first\n"));
    EXPECT_EQ(qm::testing::read_file(target), "first\n");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask removes the file type bits and keeps the special bits, so the file must be readable
    // and writable by its owner and have nothing else set.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(target.parent_path().c_str(), &info), 0);
    // The folder just created for the file is closed to other users as well.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A link in the target's place is replaced, never written through.
    fs::remove(target);
    // The content "keep" is the witness: had the write followed the link, it would have landed in
    // this file.
    write_file(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", target);
    ASSERT_TRUE(write_model_env_atomically(target, "second\n"));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(qm::testing::read_file(target), "second\n");
    EXPECT_EQ(qm::testing::read_file(dir / "elsewhere"), "keep");
    // The target is the only entry left, so no temporary file stayed behind after either write.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// Three failures at three stages, each with its own message: a path without a folder, a folder
// that cannot be made, and a target that cannot be replaced.
TEST(WriteModelEnv, FailuresLeaveTheOldFileAndNoTemporaryOne) {
    TempDir dir;
    // A bare file name has an empty parent path, so it is refused and not taken to mean the
    // working folder.
    EXPECT_EQ(write_model_env_atomically("model.env", "x"), std::unexpected(std::string("配置目录无效")));

    // A plain file stands where a folder is needed, so creating the folders below it must fail,
    // whatever rights the test runs with.
    write_file(dir / "plain-file", "");
    EXPECT_EQ(write_model_env_atomically(dir / "plain-file" / "sub" / "model.env", "x"),
              std::unexpected(std::string("无法创建模型配置目录")));

    // A folder in the target's place cannot be replaced.
    fs::create_directories(dir / "data" / "model.env" / "inside");
    // A file cannot be renamed over a folder, so this fails at the last step, when the new content
    // is ready to take the target's place. The folder inside shows that the old one was not
    // cleared away to make room.
    EXPECT_EQ(write_model_env_atomically(dir / "data" / "model.env", "x"),
              std::unexpected(std::string("无法保存模型配置")));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "model.env" / "inside"));
    // Only the model.env folder may remain here; a temporary file left by the failed write would
    // make it two entries.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qm::model_settings
