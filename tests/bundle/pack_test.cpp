// The packer: script hashes, and how it checks its inputs against the manifest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "bundle-pack/pack.h"
#include "helpers.h"

namespace qm::bundle_test {
namespace {

namespace fs = std::filesystem;

// Checks the packer at three levels: the hash of one script, collect_files over small trees of
// input files, and the packer program run through the shell. The PackInputs fixture gives each
// test an empty directory of its own, in which write() puts the inputs and options() the manifest.
// Inputs therefore have to be written before collect_files is called. Refusals are checked by
// pieces of the error text, so the wording around those pieces may change.
TEST(ScriptHash, IsTakenOverLfNormalisedText) {
    struct Case {
        std::string script, hash;
    };
    // Expected values from an independent SHA-256 and base64 tool.
    const std::string invoke = "'sha256-QXCPeganQpaSJ6SHqzxZtfg7XQbbV/X0m3ouJsjZIMQ='";
    // The last four scripts differ only in their line ends, which are LF, CRLF, lone CR and a mix
    // of CRLF and LF, so they share one hash. An empty script has a hash as well, that of zero
    // bytes.
    const Case cases[] = {
        {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
        {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
        {"const invoke = window.__desktopBridge.invoke;\nexport { invoke };\n", invoke},
        {"const invoke = window.__desktopBridge.invoke;\r\nexport { invoke };\r\n", invoke},
        {"const invoke = window.__desktopBridge.invoke;\rexport { invoke };\r", invoke},
        {"const invoke = window.__desktopBridge.invoke;\r\nexport { invoke };\n", invoke},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bundle_pack::script_hash(c.script), c.hash);
        EXPECT_EQ(c.hash.size(), 53u);
    }
    // "\r\r\n" is a lone CR and then a CRLF: two line ends
    EXPECT_EQ(bundle_pack::normalise_line_endings("a\r\r\nb\n\rc"), "a\n\nb\n\nc");
}

// A shared module as the plain pages have one: a private name and two exports.
const std::string bridge_module =
    "// The bridge.\r\n"
    "const bridge = window.__desktopBridge ?? null;\r\n"
    "export const connected = bridge !== null;\r\n"
    "export async function invoke(command, args) {\r\n"
    "  return bridge.invoke(command, args);\r\n"
    "}\r\n";

// Owns a scratch directory for the length of one test. Paths given to write() are relative to it,
// and the first part of a path, static or dist, chooses the input directory the file belongs to.
class PackInputs : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests apart when several test processes run at
        // once.
        root_ = fs::path(testing::TempDir()) / ("pack-" + std::to_string(::getpid()) + "-" +
                                                 testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a directory left by a run that was cut short may have
        // the same name.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path write(const std::string& rel, const std::string& content) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // Binary mode keeps "\r\n" and "\n" exactly as given, which the folding tests depend on.
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete when the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // Writes the manifest as a side effect, replacing the one from an earlier call.
    bundle_pack::PackOptions options(const std::string& manifest) {
        bundle_pack::PackOptions o;
        o.manifests = {write("manifest.txt", manifest)};
        // The third directory is left uncreated on purpose: an input directory that does not exist
        // counts as empty and is no error.
        o.inputs = {root_ / "static", root_ / "dist", root_ / "never-made"};
        o.vars = {{"QM_VERSION", "0.3.20"}};
        return o;
    }

    fs::path root_;
};

TEST_F(PackInputs, CollectsListedFilesInManifestOrder) {
    write("static/page.html", "<p>");
    // Neither a file whose name starts with a dot nor anything in such a directory is collected.
    // If they were, the packer would refuse them as not listed in the manifest.
    write("static/.DS_Store", "skipped");
    write("static/.cache/x", "skipped");
    write("dist/shell/index.html", "shell");
    // The suffix .in marks a template, which is collected as /info.json with its @NAME@ variables
    // filled in. The single "@" in a@b encloses no name and stays.
    write("static/info.json.in", "{\"version\": \"@QM_VERSION@\", \"mail\": \"a@b\"}");
    // The shell's file is listed first though it comes from the second input, which shows that the
    // result follows the manifest and not the directories.
    const auto files = bundle_pack::collect_files(options("# comment\n/shell/index.html\n\n/info.json\n/page.html\n"));
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].key, "/shell/index.html");
    EXPECT_EQ((*files)[1].key, "/info.json");
    EXPECT_EQ((*files)[1].content, "{\"version\": \"0.3.20\", \"mail\": \"a@b\"}");
    EXPECT_EQ((*files)[2].content, "<p>");
}

// A folded module is served as part of each script that imports it, in that
// script's line endings, and only the names a script imports reach it.
TEST_F(PackInputs, FoldsASharedModuleIntoEachScriptThatImportsIt) {
    write("static/bridge.js", bridge_module);
    // "./bridge.js" seen from /a.js and "../bridge.js" seen from /sub/b.js both resolve to
    // /bridge.js, the key that the fold line names.
    write("static/a.js", "// Page a.\r\nimport { invoke } from \"./bridge.js\";\r\n\r\ninvoke(\"x\");\r\n");
    // The other spelling of an import: single quotes, a trailing comma, no semicolon and LF line
    // ends.
    write("static/sub/b.js", "import { connected, invoke, } from '../bridge.js'\nif (connected) invoke(\"y\");\n");
    write("static/c.js", "import { other } from \"./other.js\";\r\n// bridge.js is only mentioned here\r\n");
    const auto files = bundle_pack::collect_files(options("/a.js\n/sub/b.js\n/c.js\nfold /bridge.js\n"));
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 3u) << "the folded module is not served";
    // The module's text with each "export" dropped and a return of the exported names added. It
    // becomes the body of a function that is called at once, so bridge stays out of reach of the
    // importing script.
    const std::string body_crlf =
        "// The bridge.\r\n"
        "const bridge = window.__desktopBridge ?? null;\r\n"
        "const connected = bridge !== null;\r\n"
        "async function invoke(command, args) {\r\n"
        "  return bridge.invoke(command, args);\r\n"
        "}\r\n"
        "return { connected, invoke };\r\n";
    // The same body for the script that uses LF: the loop takes out every "\r", though the module
    // itself is stored with CRLF.
    std::string body_lf = body_crlf;
    for (std::size_t at; (at = body_lf.find('\r')) != std::string::npos;) body_lf.erase(at, 1);
    EXPECT_EQ((*files)[0].key, "/a.js");
    // Only the import line is replaced, by a destructuring that picks invoke from the two returned
    // names. The text before and after it stays byte for byte.
    EXPECT_EQ((*files)[0].content,
              "// Page a.\r\nconst { invoke } = (() => {\r\n" + body_crlf + "})();\r\n\r\ninvoke(\"x\");\r\n");
    EXPECT_EQ((*files)[1].content,
              "const { connected, invoke } = (() => {\n" + body_lf + "})();\nif (connected) invoke(\"y\");\n");
    EXPECT_EQ((*files)[2].content, "import { other } from \"./other.js\";\r\n// bridge.js is only mentioned here\r\n")
        << "a script that does not import the module is served as written";
}

TEST_F(PackInputs, RefusesInputsThatDoNotMatchTheManifest) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string manifest;
        // Pieces that must each occur somewhere in the one error text, in no particular order.
        std::vector<std::string> messages;
    };
    // static/ and dist/ are separate inputs that share one key space, so a.html under both yields
    // /a.html twice. A template a.json.in yields /a.json and collides with a plain a.json in the
    // same way.
    const Case cases[] = {
        {"missing", {{"static/a.html", ""}}, "/a.html\n/shell/index.html\n",
         {"/shell/index.html is listed in", "but missing from"}},
        {"unlisted", {{"static/a.html", ""}, {"dist/shell/extra.js", ""}}, "/a.html\n",
         {"extra.js is not in the manifest: list /shell/extra.js there"}},
        {"twice", {{"static/a.html", ""}, {"dist/a.html", ""}}, "/a.html\n", {"/a.html comes from both"}},
        {"template and file", {{"static/a.json", ""}, {"static/a.json.in", ""}}, "/a.json\n",
         {"/a.json comes from both"}},
        {"unknown variable", {{"static/a.json.in", "@QM_NOPE@"}}, "/a.json\n", {"no value for @QM_NOPE@"}},
        {"bad keys", {}, "no-slash\n/a/../b\n/a//b\n/a\\b\n/\n",
         {"\"no-slash\" is not a bundle key", "\"/a/../b\" is not", "\"/a//b\" is not", "\"/a\\b\" is not",
          "\"/\" is not"}},
        {"listed twice", {{"static/a.html", ""}}, "/a.html\n/a.html\n", {"manifest.txt:2: /a.html is listed twice"}},
        // every problem is named at once
        {"several", {{"static/b.html", ""}}, "/a.html\n", {"/a.html is listed", "b.html is not in the manifest"}},
        {"folded and served", {{"static/m.js", bridge_module}}, "/m.js\nfold /m.js\n", {"/m.js is listed twice"}},
        {"a folded stylesheet", {{"static/a.css", ""}}, "fold /a.css\n", {"only a script can be folded, not /a.css"}},
        {"a folded module missing", {}, "fold /m.js\n", {"/m.js is listed in", "but missing from"}},
        {"a name the module does not export",
         {{"static/m.js", bridge_module}, {"static/a.js", "import { invoke, bridge } from \"./m.js\";\n"}},
         "/a.js\nfold /m.js\n",
         {"/a.js:1: /m.js exports no bridge"}},
        {"a module that imports",
         {{"static/m.js", "import { x } from \"./x.js\";\nexport const y = x;\n"}},
         "fold /m.js\n",
         {"/m.js:1: a folded module cannot import"}},
        {"an export of another form",
         {{"static/m.js", "const a = 1;\nexport default a;\n"}},
         "fold /m.js\n",
         {"/m.js:2: only `export const|let|function|class NAME` can be folded"}},
        {"an import over several lines",
         {{"static/m.js", bridge_module}, {"static/a.js", "import {\n  invoke,\n} from \"./m.js\";\n"}},
         "/a.js\nfold /m.js\n",
         {"/a.js: names /m.js other than as"}},
        {"a dynamic import",
         {{"static/m.js", bridge_module}, {"static/a.js", "const m = await import('./m.js');\n"}},
         "/a.js\nfold /m.js\n",
         {"/a.js: names /m.js other than as"}},
        {"the module imported twice",
         {{"static/m.js", bridge_module},
          {"static/a.js", "import { invoke } from \"./m.js\";\nimport { connected } from \"./m.js\";\n"}},
         "/a.js\nfold /m.js\n",
         {"/a.js:2: imports /m.js twice"}},
    };
    for (const Case& c : cases) {
        // Without this the files of one case would count as unlisted inputs in the next. The
        // directory need not be made again here, as write() creates the parents it needs, and
        // options() calls it even for a case without files.
        fs::remove_all(root_);
        for (const auto& [rel, content] : c.files) write(rel, content);
        const auto files = bundle_pack::collect_files(options(c.manifest));
        // The error text may be read only when collecting has failed, so a success ends the test
        // here.
        ASSERT_FALSE(files) << c.name;
        for (const std::string& m : c.messages)
            EXPECT_NE(files.error().find(m), std::string::npos) << c.name << ": " << files.error();
    }
}

TEST_F(PackInputs, ThePackerFailsTheBuildWithAClearMessage) {
    write("static/a.html", "<p>");
    write("manifest.txt", "/a.html\n/b.css\n");
    // The directory is not created here; the packer has to make it for the second run to succeed.
    const fs::path out = root_ / "out";
    const std::string command = std::string(QM_BUNDLE_PACK) + " --manifest " + (root_ / "manifest.txt").string() +
                                " --input " + (root_ / "static").string() +
                                " --function test::bundle --out-source " + (out / "b.cpp").string() +
                                " --out-blob " + (out / "b.blob").string() + " 2> " + (root_ / "err").string();
    // std::system returns a wait status and not the exit code, so it has to be taken apart with
    // the macros below.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = read_file((root_ / "err").string());
    EXPECT_TRUE(err.starts_with("bundle-pack: ")) << err;
    EXPECT_NE(err.find("/b.css is listed in"), std::string::npos) << err;
    // A failed run leaves no source file that a later build step could pick up.
    EXPECT_FALSE(fs::exists(out / "b.cpp"));

    // The missing file is the only change, so the same command must now succeed.
    write("static/b.css", "p{}");
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file((root_ / "err").string());
    const std::string source = read_file((out / "b.cpp").string());
    // The name test::bundle is split: bundle becomes the function, and test the namespace around
    // it.
    EXPECT_NE(source.find("const qm::bundle::AssetBundle& bundle()"), std::string::npos);
    EXPECT_NE(source.find("namespace test {"), std::string::npos);
    // The directive stands inside a C++ string literal in the generated source, hence the escaped
    // quote. The blob is named by its absolute path, so that it is found whatever directory the
    // compiler runs in.
    EXPECT_NE(source.find(".incbin \\\"" + fs::absolute(out / "b.blob").string()), std::string::npos);
}

}  // namespace
}  // namespace qm::bundle_test
