// backend.json as the backend's starters read it: each key by the JSON
// reader, escapes decoded, only text counting.

#include <gtest/gtest.h>

#include <string>

#include "records/backend_records.h"

namespace qm::records {
namespace {

TEST(BackendJsonFile, ReadsEachKeyAsJson) {
    struct Case {
        std::string text;
        BackendJson expected;
    };
    const Case cases[] = {
        {R"({"python": "/usr/bin/python3", "source": "/src", "env_file": "/e.env"})",
         {"/usr/bin/python3", "/src", "/e.env"}},
        {"{\"python\" \n:\t \"/py\"}", {"/py", {}, {}}},
        {R"({"python":"C:\\py \"quoted\""})", {R"(C:\py "quoted")", {}, {}}},
        // Every escape decoded, \u included: a writer that keeps to ASCII
        // writes a folder with accents that way.
        {R"({"python":"a\nb\tc\rd\u0041\/"})", {"a\nb\tc\rdA/", {}, {}}},
        {R"({"source":"/home/z\u00e9/\u5bb6 \ud83d\ude00"})", {{}, "/home/z\xC3\xA9/\xE5\xAE\xB6 \xF0\x9F\x98\x80", {}}},
        // The key, not the first place its quoted name appears.
        {R"({"name":"python","python":"/usr/bin/python3"})", {"/usr/bin/python3", {}, {}}},
        {R"({"tool":{"python":"/nested"},"source":"/s"})", {{}, "/s", {}}},
        {R"({"note":"\"python\": \"/in a note\""})", {}},
        // A value that is not text is as good as absent; the other keys still count.
        {R"({"python":1,"source":"/s"})", {{}, "/s", {}}},
        {R"({"python":null,"env_file":["/e"]})", {}},
        // Not one JSON object: no keys at all.
        {R"({"python":42,"python":"later"})", {}},
        {R"({"python":"unterminated)", {}},
        {R"({"python":"ends in a backslash\)", {}},
        {R"({"python":"/py"} trailing)", {}},
        {R"(["python","/py"])", {}},
        {R"("python")", {}},
        {"python = /py", {}},
        {"", {}},
        {R"({"other":"x","xpython":"x"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_backend_json(c.text), c.expected);
    }
}

}  // namespace
}  // namespace qm::records
