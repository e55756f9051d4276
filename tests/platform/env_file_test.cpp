/*
 * Checks how the text of an environment file is split into entries and errors, each tied to a line
 * number. Each test hands a table of texts and expected items to one shared checker, which parses
 * the text and compares the whole result. The tables cover quoted settings with a JSON comment
 * header, looser hand-written forms, and malformed entries. The last check covers the variant that
 * returns entries alone.
 */
#include "platform/env_file.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

EnvFileItem ok(std::string key, std::string value, std::size_t line) {
    return EnvEntry{std::move(key), std::move(value), line};
}

// The message is compared word for word, so rewording an error in the parser means changing these
// tables too.
EnvFileItem bad(std::size_t line, std::string message) {
    return std::unexpected(EnvFileError{line, std::move(message)});
}

struct Case {
    const char* name;
    // A std::string rather than a C string, because one row holds a NUL byte and passes its length
    // of 12 explicitly.
    std::string text;
    std::vector<EnvFileItem> items;
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors makes an extra, missing or reordered item fail as well as a
        // wrong one.
        EXPECT_EQ(parse_env_file(c.text), c.items);
    }
}

TEST(EnvFile, ReadsTheModelSettingsFileAsWritten) {
    // A header comment, then sorted double-quoted lines whose values escape \ " and $.
    const std::string header =
        R"(# Quillmar model profiles: {"version":1,"default_id":"main","additional":[{"id":"b","base_url":"x","model":"m","api_key":"k=\"v\"","custom_headers":null}]})";
    check({
        {"header, then key lines",
         header + "\nDEFAULT_MODEL=\"gpt\"\nOPENAI_API_BASE=\"https://api.example/v1\"\nOPENAI_API_KEY=\"\"\n",
         {ok("DEFAULT_MODEL", "gpt", 2), ok("OPENAI_API_BASE", "https://api.example/v1", 3),
          ok("OPENAI_API_KEY", "", 4)}},
        {"escaped backslash, quote and dollar", "OPENAI_API_KEY=\"a\\\\b\\\"c\\$d\"\n",
         {ok("OPENAI_API_KEY", "a\\b\"c$d", 1)}},
        {"a value with a raw line feed, as the writer leaves it", "OPENAI_CUSTOM_HEADERS=\"{\n  \\\"x\\\": 1\n}\"\nNEXT=\"n\"\n",
         {ok("OPENAI_CUSTOM_HEADERS", "{\n  \"x\": 1\n}", 1), ok("NEXT", "n", 4)}},
        {"duplicates all kept in order", "A=\"1\"\nA=\"2\"\n", {ok("A", "1", 1), ok("A", "2", 2)}},
        {"header later in the file is still a comment", "A=\"1\"\n" + header + "\nB=\"2\"",
         {ok("A", "1", 1), ok("B", "2", 3)}},
    });
}

TEST(EnvFile, AcceptsTheUsualHandWrittenForms) {
    check({
        {"blank and comment lines", "\n   \n# comment\n  # indented comment\nA=1\n", {ok("A", "1", 5)}},
        {"export prefix and blanks around =", "export A=1\n  B = 2\t\nexport\tC=3\n",
         {ok("A", "1", 1), ok("B", "2", 2), ok("C", "3", 3)}},
        {"a key named export", "export=1\n", {ok("export", "1", 1)}},
        {"unquoted: trailing blanks and comment dropped", "A=one two  # note\nB=x#y\nC=\nD=#z\n",
         {ok("A", "one two", 1), ok("B", "x#y", 2), ok("C", "", 3), ok("D", "#z", 4)}},
        {"unquoted: taken literally", "A=$HOME\\n'x'\n", {ok("A", "$HOME\\n'x'", 1)}},
        {"single quotes: literal, may span lines", "A='a\\b \"$x\"'\nB='1\n2'\n",
         {ok("A", "a\\b \"$x\"", 1), ok("B", "1\n2", 2)}},
        {"double quotes: other escapes kept, backslash-newline joins",
         "A=\"C:\\dir\\n\"\nB=\"one \\\ntwo\"\nC=\"\\`\"\n",
         {ok("A", "C:\\dir\\n", 1), ok("B", "one two", 2), ok("C", "`", 4)}},
        {"comment after a closing quote", "A=\"x\"  # note\nB='y'\t\n", {ok("A", "x", 1), ok("B", "y", 2)}},
        {"CRLF line ends", "A=1\r\nB=\"2\"\r\n# c\r\nC='3'\r\n",
         {ok("A", "1", 1), ok("B", "2", 2), ok("C", "3", 4)}},
        {"lone CR line ends", "A=1\rB=\"2\"\r# c\rC='3'\r", {ok("A", "1", 1), ok("B", "2", 2), ok("C", "3", 4)}},
        {"mixed line ends", "A=1\r\rB=2\r\nC=3\n\rD=4", {ok("A", "1", 1), ok("B", "2", 3), ok("C", "3", 4), ok("D", "4", 6)}},
        {"quotes span a lone CR, and a backslash before one joins the lines",
         "A='x\ry'\rB=\"one \\\rtwo\"\rC=1\r",
         {ok("A", "x\ry", 1), ok("B", "one two", 3), ok("C", "1", 5)}},
        {"byte order mark", "\xEF\xBB\xBF" "A=1\n", {ok("A", "1", 1)}},
        {"keys with digits, underscore and dot", "_A1.b=1\n", {ok("_A1.b", "1", 1)}},
        {"no final line feed", "A=\"x\"", {ok("A", "x", 1)}},
    });
}

TEST(EnvFile, MalformedEntriesAreReportedAndSkipped) {
    check({
        {"no =", "A\nB=1\n", {bad(1, "missing '=' after the key"), ok("B", "1", 2)}},
        {"two words before =", "A B=1\n", {bad(1, "missing '=' after the key")}},
        {"a malformed line ended by a lone CR", "A\rB=1\r\nC\r\nD=2\r",
         {bad(1, "missing '=' after the key"), ok("B", "1", 2), bad(3, "missing '=' after the key"), ok("D", "2", 4)}},
        {"invalid keys", "1A=1\n=2\nA-B=3\nÄ=4\nC=5\n",
         {bad(1, "invalid key"), bad(2, "invalid key"), bad(3, "invalid key"), bad(4, "invalid key"),
          ok("C", "5", 5)}},
        {"text after the closing quote", "A=\"x\"y\nB=2\n", {bad(1, "unexpected text after the closing quote"), ok("B", "2", 2)}},
        {"unterminated quote spoils only its own line", "A=\"open\nB=2\nC='x\n",
         {bad(1, "unterminated quoted value"), ok("B", "2", 2), bad(3, "unterminated quoted value")}},
        {"a quote closed by a later entry's quote", "A=\"x\nB=1\nC=\"y\"\n",
         {bad(1, "unexpected text after the closing quote"), ok("B", "1", 2), ok("C", "y", 3)}},
        {"NUL byte in a value", std::string("A=\"x\0y\"\nB=1\n", 12), {bad(1, "value contains a NUL byte"), ok("B", "1", 2)}},
    });
    EXPECT_EQ(env_file_entries("A\nB=1\nC=\"open\n"), (std::vector<EnvEntry>{{"B", "1", 2}}));
}

}  // namespace
}  // namespace qm::platform
