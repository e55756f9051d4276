// Which backend this installation runs, as every starter of the backend and
// of its sub-commands learns it: the installed runtime, else the developer
// backend of backend.json, else none.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/backend_source.h"
#include "backend/test_support.h"

namespace qm::backend {
namespace {

using qm::testing::TempDir;
using qm::testing::write_file;

// dev_json is the text the cases write to disk and dev_config the value it must be read as, so the
// two have to change together. The last member is empty because the text names no env_file.
const std::string dev_json = R"({"python": "/usr/bin/python3", "source": "/src/home"})";
const DevBackendConfig dev_config{"/usr/bin/python3", "/src/home", {}};

// Holds one throwaway directory. Neither resources nor config exists until a case creates
// something in it, so the "nothing" case also covers missing folders. The runtime path comes from
// installed_runtime_path, so the cases follow the layout the code under test uses.
struct Installation {
    TempDir dir;
    fs::path resources() const { return dir / "resources"; }
    fs::path config() const { return dir / "config"; }
    fs::path runtime() const { return installed_runtime_path(resources()); }
};

TEST(BackendSource, TheInstalledRuntimeComesFirstThenBackendJson) {
    using Found = std::expected<std::optional<BackendSource>, std::string>;
    struct Case {
        const char* name;
        std::function<void(const Installation&)> make;
        // A function rather than a value, because the runtime path depends on a temporary
        // directory that does not exist until the loop makes it.
        std::function<Found(const Installation&)> expected;
    };
    const auto runtime_found = [](const Installation& i) -> Found { return BackendSource(InstalledRuntime{i.runtime()}); };
    const auto dev_found = [](const Installation&) -> Found { return BackendSource(dev_config); };
    const auto none = [](const Installation&) -> Found { return std::nullopt; };
    const Case cases[] = {
        {"nothing", [](const Installation&) {}, none},
        {"runtime", [](const Installation& i) { write_file(i.runtime(), "#!/bin/sh\n"); }, runtime_found},
        {"runtime beside backend.json",
         [](const Installation& i) {
             write_file(i.runtime(), "#!/bin/sh\n");
             write_file(i.config() / "backend.json", dev_json);
         },
         runtime_found},
        // The owner key goes to whatever runs: a link is not followed to it.
        {"link to a runtime, and backend.json",
         [](const Installation& i) {
             write_file(i.dir / "elsewhere", "#!/bin/sh\n");
             // create_symlink does not create missing parent folders, so the runtime's folder has
             // to be made first.
             fs::create_directories(i.runtime().parent_path());
             fs::create_symlink(i.dir / "elsewhere", i.runtime());
             write_file(i.config() / "backend.json", dev_json);
         },
         dev_found},
        {"a folder of the runtime's name, and backend.json",
         [](const Installation& i) {
             // Creates a directory at the runtime path itself, so a check for mere existence would
             // wrongly choose it over backend.json.
             fs::create_directories(i.runtime());
             write_file(i.config() / "backend.json", dev_json);
         },
         dev_found},
        {"backend.json", [](const Installation& i) { write_file(i.config() / "backend.json", dev_json); }, dev_found},
        {"backend.json without source",
         [](const Installation& i) { write_file(i.config() / "backend.json", R"({"python": "/usr/bin/python3"})"); },
         [](const Installation&) -> Found { return std::unexpected("backend.json 缺少 source"); }},
        {"backend.json that is not UTF-8",
         [](const Installation& i) { write_file(i.config() / "backend.json", "{\"python\": \"/\xff\"}"); }, none},
        {"a folder named backend.json",
         [](const Installation& i) { fs::create_directories(i.config() / "backend.json"); }, none},
        {"a pipe named backend.json",
         [](const Installation& i) {
             fs::create_directories(i.config());
             // Opening a pipe for reading normally blocks until a writer appears, so a lookup that
             // simply opened this path would hang instead of failing. A failed ASSERT here leaves
             // just this lambda; the lookup in the loop still runs.
             ASSERT_EQ(::mkfifo((i.config() / "backend.json").c_str(), 0600), 0);
         },
         none},
        {"backend.json over 1 MiB",
         [](const Installation& i) {
             // Trailing spaces are valid JSON, so size is the one thing wrong with this file: 53
             // bytes of text plus 1,048,576 spaces.
             write_file(i.config() / "backend.json", dev_json + std::string(1024 * 1024, ' '));
         },
         none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in each round, so files from one case cannot decide the next.
        Installation installation;
        c.make(installation);
        EXPECT_EQ(find_backend_source(installation.resources(), installation.config()), c.expected(installation));
    }
}

// Each key is read by itself: "source": 3 has the wrong type and comes back empty while python and
// env_file beside it survive, and relative paths are passed through. find_backend_source is
// stricter and reports a missing source as an error.
TEST(BackendJson, KeysAreReadWithoutBeingRequired) {
    struct Case {
        std::string text;
        BackendJson expected;
    };
    const Case cases[] = {
        {R"({"env_file": "/e/model.env"})", {std::nullopt, std::nullopt, "/e/model.env"}},
        {R"({"python": "py", "source": 3, "env_file": "rel"})", {"py", std::nullopt, "rel"}},
        {"not json at all", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_backend_json(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace qm::backend
