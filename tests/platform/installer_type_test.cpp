/*
 * Tests the package type a program carries inside its own file, both from within and from outside.
 * From outside, one helper runs a tool that writes a copy of a program with another type, and a
 * second helper runs that copy and returns what it prints, so a rewrite counts only if the copy
 * still runs and reports the new type. From within, the functions that turn fields and names into
 * types are called directly, for good and bad input.
 */
#include "platform/installer_type.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/probe.h"
#include "platform/scratch_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using testing::run_to_end;
using testing::ScratchDir;

// A run that ended without an exit code, as after a signal, gives -1, which matches none of the
// codes expected below. The tool's error text is dropped, since many cases here are refusals.
int set_installer_type(const fs::path& in, const fs::path& out, const std::string& type) {
    Command command(QM_SET_INSTALLER_TYPE);
    command.args({in.string(), out.string(), type}).stderr_to(Stdio::null());
    auto run = run_to_end(command);
    return run.status.code().value_or(-1);
}

std::string run_program(const fs::path& program) { return run_to_end(Command(program)).out; }

TEST(InstallerType, UnpackagedBuildKnowsNoBundleType) {
    EXPECT_EQ(installer_type(), InstallerType::unpackaged);
    EXPECT_FALSE(bundle_type_known());
    EXPECT_EQ(run_program(QM_PRINT_INSTALLER_TYPE), "false none\n");
}

TEST(InstallerType, RewrittenCopiesReportTheirPackageType) {
    ScratchDir dir;
    struct Case {
        const char* type;
        const char* printed;
    };
    // The first word printed is true for nsis alone; the other types are named but still come with
    // false.
    const std::vector<Case> cases{
        {"nsis", "true nsis\n"},  {"msi", "false msi\n"}, {"deb", "false deb\n"},
        {"rpm", "false rpm\n"},   {"appimage", "false appimage\n"}, {"none", "false none\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto copy = dir / (std::string("program-") + c.type);
        ASSERT_EQ(set_installer_type(QM_PRINT_INSTALLER_TYPE, copy, c.type), 0);
        // Equal sizes show that the type overwrites bytes already there, so nothing behind it in
        // the executable moves.
        EXPECT_EQ(fs::file_size(copy), fs::file_size(QM_PRINT_INSTALLER_TYPE));
        EXPECT_EQ(run_program(copy), c.printed);
    }
    // A packaged copy can be rewritten again, back to unpackaged too.
    const auto again = dir / "again";
    // Needs the nsis copy that the loop above left in the folder.
    ASSERT_EQ(set_installer_type(dir / "program-nsis", again, "msi"), 0);
    EXPECT_EQ(run_program(again), "false msi\n");
    // Input and output are the same path here, so the tool has to cope with replacing the file it
    // reads.
    ASSERT_EQ(set_installer_type(again, again, "none"), 0);
    EXPECT_EQ(run_program(again), "false none\n");
}

TEST(InstallerType, ToolRefusesBadInput) {
    ScratchDir dir;
    std::ofstream(dir / "no-marker") << "just some bytes";
    const std::string marker = std::string(QM_INSTALLER_TYPE_MAGIC) + QM_INSTALLER_TYPE_PLACEHOLDER;
    std::ofstream(dir / "two-markers") << marker << "between" << marker;
    // The magic is complete, but the file ends seven characters into the field that should follow
    // it.
    std::ofstream(dir / "cut-short") << "prefix" << QM_INSTALLER_TYPE_MAGIC << "__QUILL";
    struct Case {
        const char* name;
        fs::path in;
        std::string type;
        int exit_code;
    };
    // Exit code 2 stands for a type the tool does not accept, 1 for an input file it cannot use.
    const std::vector<Case> cases{
        {"unknown type", QM_PRINT_INSTALLER_TYPE, "zip", 2},
        {"type in another case", QM_PRINT_INSTALLER_TYPE, "NSIS", 2},
        {"missing input", dir / "absent", "nsis", 1},
        {"no marker", dir / "no-marker", "nsis", 1},
        {"two markers", dir / "two-markers", "nsis", 1},
        {"marker cut short", dir / "cut-short", "nsis", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = dir / "out";
        EXPECT_EQ(set_installer_type(c.in, out, c.type), c.exit_code);
        // A refusal leaves no output behind, which also lets the cases share one output path.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(InstallerType, FieldNamesOnlyKnownTypesPaddedWithNul) {
    const auto padded = [](std::string name) {
        name.resize(installer_type_field_size, '\0');
        return name;
    };
    struct Case {
        std::string field;
        InstallerType type;
    };
    // The word none is a type name for the tool but not a valid field: unpackaged is stored as the
    // placeholder. In the garbage case, bytes 0 to 3 hold nsis, 4 to 9 are NUL and byte 10 is x,
    // so a comparison that stopped at the first NUL would wrongly accept it.
    const std::vector<Case> cases{
        {QM_INSTALLER_TYPE_PLACEHOLDER, InstallerType::unpackaged},
        {padded("nsis"), InstallerType::nsis},
        {padded("msi"), InstallerType::msi},
        {padded("appimage"), InstallerType::appimage},
        {padded("NSIS"), InstallerType::unknown},
        {padded("none"), InstallerType::unknown},
        {padded(""), InstallerType::unknown},
        {padded("nsis") .replace(10, 1, "x"), InstallerType::unknown},  // garbage after the name
        {"nsis", InstallerType::unknown},                                  // not the field's size
        {std::string(installer_type_field_size, 'x'), InstallerType::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(installer_type_from_field(c.field), c.type);
    }
    // Field and name must each lead back to the type they were made from.
    for (auto type : {InstallerType::unpackaged, InstallerType::nsis, InstallerType::msi, InstallerType::deb,
                      InstallerType::rpm, InstallerType::appimage}) {
        EXPECT_EQ(installer_type_from_field(installer_type_field(type)), type);
        EXPECT_EQ(installer_type_from_name(installer_type_name(type)), type);
    }
}

}  // namespace
}  // namespace qm::platform
