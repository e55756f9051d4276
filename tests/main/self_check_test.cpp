// The executables with --check-standalone: the public build's installer-type
// guard, the self-check against the stand-in runtime, and the exact switch.

#include <gtest/gtest.h>

#include "main/app_main.h"
#include "program_run.h"

namespace qm::main {
namespace {

namespace fs = std::filesystem;
using testing::built_program;
using testing::run_program;
using testing::ScratchDir;

// A copy of a built executable in a folder of its own, with the installer
// type rewritten as the packaging step does, and optionally the stand-in
// runtime installed beside it as its resources.
class Installation {
public:
    Installation(const std::string& program, const std::string& installer_type, bool with_runtime) {
        exe_ = dir_.path() / "app" / program;
        fs::create_directories(exe_.parent_path());
        auto set = run_program(built_program("set-installer-type"),
                               {built_program(program).string(), exe_.string(), installer_type});
        if (set.code != 0) throw std::runtime_error("set-installer-type: " + set.err);
        if (with_runtime) {
            auto installed = run_program(fs::path(QM_SOURCE_DIR) / "stand-ins/runtime/install-as-runtime",
                                         {exe_.parent_path().string()});
            if (installed.code != 0) throw std::runtime_error("install-as-runtime: " + installed.err);
        }
    }

    testing::RunResult run(const std::vector<std::string>& args) const {
        const fs::path home = dir_.path() / "home";
        return run_program(exe_, args,
                           {{"HOME", home.string()},
                            {"XDG_CONFIG_HOME", (home / "config").string()},
                            {"XDG_DATA_HOME", (home / "data").string()},
                            {"XDG_CACHE_HOME", (home / "cache").string()},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt}});
    }

private:
    ScratchDir dir_;
    fs::path exe_;
};

// Written out here rather than built from the program's constant, so that a
// change of that constant shows.
const std::string guard_line = "安装验收失败：正式版安装包缺少更新组件所需的安装类型。\n";

TEST(SelfCheck, APublicBuildWithoutTheNsisMarkerIsRefusedBeforeAnyCheck) {
    ASSERT_EQ(guard_line.size(), 82u);
    // With the stand-in runtime present the check itself would pass: the guard alone refuses.
    for (const char* type : {"msi", "none", "deb"}) {
        SCOPED_TRACE(type);
        const Installation installation("quillmar", type, /*with_runtime=*/true);
        const auto run = installation.run({"--check-standalone"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, guard_line);
        EXPECT_EQ(run.out, "");
    }
}

TEST(SelfCheck, RunsAgainstTheInstalledRuntimeAndPrintsOneLine) {
    struct Case {
        const char* program;
        const char* installer_type;
    };
    // The development build checks whatever its marker says; the public build with NSIS passes its guard.
    const Case cases[] = {{"quillmar-dev", "none"}, {"quillmar-dev", "msi"}, {"quillmar", "nsis"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.installer_type);
        const Installation installation(c.program, c.installer_type, /*with_runtime=*/true);
        const auto run = installation.run({"--verbose", "--check-standalone", "extra"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, std::string(selfcheck_success_line) + "\n");
        EXPECT_EQ(run.out.size(), 85u);
    }
}

TEST(SelfCheck, AFailedCheckPrintsItsReasonAndEndsWithOne) {
    for (const auto& [program, type] : {std::pair{"quillmar-dev", "none"}, std::pair{"quillmar", "nsis"}}) {
        SCOPED_TRACE(program);
        const Installation installation(program, type, /*with_runtime=*/false);
        const auto run = installation.run({"--check-standalone"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(selfcheck_failure_prefix)) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n"));
        EXPECT_NE(run.err, guard_line) << "the check ran";
    }
}

TEST(SelfCheck, OnlyTheExactSwitchSelectsIt) {
    // Without a display the normal start fails visibly, which tells it apart from the self-check.
    const Installation installation("quillmar-dev", "none", /*with_runtime=*/true);
    for (const char* arg : {"--Check-Standalone", "--check-standalone=1", "--check-standalone ", "check-standalone",
                            "-check-standalone"}) {
        SCOPED_TRACE(arg);
        const auto run = installation.run({arg});
        EXPECT_EQ(run.code, exit_fatal);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("Quillmar failed to start: ")) << run.err;
    }
}

TEST(SelfCheck, TheSwitchIsFoundAnywhereInTheArguments) {
    struct Case {
        std::vector<std::string> args;
        bool found;
    };
    const Case cases[] = {
        {{"/opt/quillmar/quillmar", "--check-standalone"}, true},
        {{"/opt/quillmar/quillmar", "a", "--check-standalone", "b"}, true},
        {{"--check-standalone"}, true},
        {{"/opt/quillmar/quillmar"}, false},
        {{"/opt/quillmar/quillmar", "--check-standalone=true"}, false},
        {{"/opt/quillmar/quillmar", "--CHECK-STANDALONE"}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_check_standalone_switch(c.args), c.found) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace qm::main
