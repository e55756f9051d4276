// What a connector child reports, and how a preview report moves a share.

#include <gtest/gtest.h>

#include "connector/child_reports.h"
#include "connector/connector_manager.h"
#include "connector/supervision.h"
#include "records/json_reader.h"

namespace qm::connector {
namespace {

using records::ShareState;

// Builds the JSON a connector child would send, runs it through the two parsers, then applies
// preview reports to a connector entry. H and C are the identity both parsers are given, G is the
// share generation, and G2 is a second generation that must not match it. The first two tests
// settle which texts become a report; the last settles which reports may change a share, given the
// connector's status, the stored generation and the state before.
const std::string H(32, 'a'), C(32, 'b'), G(32, 'e'), G2(32, 'f');

// Supplies the identity that a report has to match. Texts built with other ids must parse to
// nothing.
records::Registration registration() {
    records::Registration r;
    r.home_instance_id = H;
    r.connector_id = C;
    return r;
}

// Text that is not JSON fails loudly at value() rather than passing for a refused report, so a
// typo in a table row cannot satisfy a nullopt expectation.
records::Value json(const std::string& text) { return records::read_generic(text).value(); }

// Joins its arguments in unescaped, so they must hold no quotes or backslashes. The ids are
// parameters so that a row can put G in place of either one.
std::string status(const std::string& home, const std::string& connector, const std::string& state) {
    return R"({"type":"status","home_instance_id":")" + home + R"(","connector_id":")" + connector +
           R"(","state":")" + state + R"("})";
}

TEST(ChildReports, StatusReports) {
    struct Case {
        std::string text;
        std::optional<ConnectorStatus> status;
    };
    // Three state words are taken. The refusals each change one thing: an unlisted word, a foreign
    // home or connector, an additional key, a capital in the type, a number as state, and an array
    // instead of an object.
    const Case cases[] = {
        {status(H, C, "online"), ConnectorStatus::online},
        {status(H, C, "revoked"), ConnectorStatus::revoked},
        {status(H, C, "replaced"), ConnectorStatus::replaced},
        {status(H, C, "paused"), std::nullopt},
        {status(G, C, "online"), std::nullopt},
        {status(H, G, "online"), std::nullopt},
        {R"({"type":"status","home_instance_id":")" + H + R"(","connector_id":")" + C +
             R"(","state":"online","extra":1})",
         std::nullopt},
        {R"({"type":"Status","home_instance_id":")" + H + R"(","connector_id":")" + C + R"(","state":"online"})",
         std::nullopt},
        {R"({"type":"status","home_instance_id":")" + H + R"(","connector_id":")" + C + R"(","state":1})",
         std::nullopt},
        {R"(["status"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_status_message(json(c.text), registration()), c.status) << c.text;
}

TEST(ChildReports, PreviewReports) {
    // The extra text goes in just before the closing brace and must bring its own leading comma:
    // ,"x":1 gives "state":"idle","x":1}.
    auto preview = [](const std::string& type, const std::string& generation, const std::string& state,
                      const std::string& extra = "") {
        return R"({"type":")" + type + R"(","home_instance_id":")" + H + R"(","connector_id":")" + C +
               R"(","generation":")" + generation + R"(","state":")" + state + "\"" + extra + "}";
    };
    struct Case {
        std::string text;
        std::optional<PreviewReport> report;
    };
    // The flag in the expected report is true for the desktop and false for the browser. The same
    // control states are refused for a browser and taken for a desktop. "starting" is refused
    // although ShareState has it, since a child does not report it. The two bad generations differ
    // from G in one respect each: a capital at the end, or 31 characters instead of 32.
    const Case cases[] = {
        {preview("browser_preview", G, "idle"), PreviewReport{false, G, ShareState::idle}},
        {preview("browser_preview", G, "sharing"), PreviewReport{false, G, ShareState::sharing}},
        {preview("browser_preview", G, "unavailable"), PreviewReport{false, G, ShareState::unavailable}},
        {preview("browser_preview", G, "controlling"), std::nullopt},
        {preview("browser_preview", G, "sharing_with_control"), std::nullopt},
        {preview("desktop_preview", G, "controlling"), PreviewReport{true, G, ShareState::controlling}},
        {preview("desktop_preview", G, "sharing_with_control"), PreviewReport{true, G, ShareState::sharing_with_control}},
        {preview("desktop_preview", G, "starting"), std::nullopt},
        {preview("desktop_preview", std::string(31, 'e') + "E", "idle"), std::nullopt},
        {preview("desktop_preview", std::string(31, 'e'), "idle"), std::nullopt},
        {preview("desktop_preview", G, "idle", R"(,"x":1)"), std::nullopt},
        {preview("camera_preview", G, "idle"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_preview_message(json(c.text), registration()), c.report) << c.text;
}

TEST(PreviewReports, MoveAShareOnlyWhileOnlineAndInOrder) {
    struct Case {
        const char* what;
        ConnectorStatus status;
        // Empty means that the share has not yet been given a generation by its child.
        std::optional<std::string> generation;
        ShareState before;
        PreviewReport report;
        bool accepted;
    };
    constexpr auto online = ConnectorStatus::online;
    constexpr auto connecting = ConnectorStatus::connecting;
    // The rows pair up around one difference. From stopping, sharing is dropped but idle is taken,
    // so a late report cannot revive a share being stopped. From starting, sharing_with_control is
    // dropped, while from starting_with_control it is taken, so a child cannot claim control that
    // was not granted.
    const Case cases[] = {
        {"first idle takes the generation", online, std::nullopt, ShareState::idle, {true, G, ShareState::idle}, true},
        {"without a generation only idle", online, std::nullopt, ShareState::idle, {true, G, ShareState::sharing}, false},
        {"dropped while connecting", connecting, std::nullopt, ShareState::idle, {true, G, ShareState::idle}, false},
        {"another generation is dropped", online, G, ShareState::idle, {true, G2, ShareState::idle}, false},
        {"sharing after stopping is dropped", online, G, ShareState::stopping, {true, G, ShareState::sharing}, false},
        {"idle after stopping is taken", online, G, ShareState::stopping, {true, G, ShareState::idle}, true},
        {"sharing after starting", online, G, ShareState::starting, {false, G, ShareState::sharing}, true},
        {"control only after starting with control", online, G, ShareState::starting,
         {true, G, ShareState::sharing_with_control}, false},
        {"control after starting with control", online, G, ShareState::starting_with_control,
         {true, G, ShareState::sharing_with_control}, true},
        {"controlling only while sharing with control", online, G, ShareState::sharing,
         {true, G, ShareState::controlling}, false},
        {"controlling", online, G, ShareState::sharing_with_control, {true, G, ShareState::controlling}, true},
        {"unavailable always", online, G, ShareState::controlling, {true, G, ShareState::unavailable}, true},
    };
    for (const auto& c : cases) {
        // A fresh entry for each row keeps one row's generation and state from leaking into the
        // next.
        ConnectorEntry entry;
        entry.status = c.status;
        // A reference, so the checks below see what apply_preview_report wrote into the entry. The
        // report's desktop flag picks the share.
        ShareRecord& record = c.report.desktop ? entry.desktop_share : entry.browser_share;
        record.generation = c.generation;
        record.state = static_cast<std::uint8_t>(c.before);
        EXPECT_EQ(apply_preview_report(entry, c.report), c.accepted) << c.what;
        if (c.accepted) {
            // In the first row this is where the generation goes from empty to G; in the other
            // accepted rows it was G already.
            EXPECT_EQ(record.generation, c.report.generation) << c.what;
            EXPECT_EQ(record.state, static_cast<std::uint8_t>(c.report.state)) << c.what;
        } else {
            // A dropped report must leave both fields alone. For the G2 row the record still holds
            // G and idle.
            EXPECT_EQ(record.generation, c.generation) << c.what;
            EXPECT_EQ(record.state, static_cast<std::uint8_t>(c.before)) << c.what;
        }
    }
}

}  // namespace
}  // namespace qm::connector
