// What the Tailscale client's status says: DNS names, this device's name,
// the state view of the shell pages, and whether the tailnet counts as down
// for a shared home.

#include <gtest/gtest.h>

#include "reach/tailscale_standin.h"
#include "reach/tailscale_status.h"
#include "records/json_reader.h"

namespace qm::reach {
namespace {

using namespace std::chrono_literals;
using qm::testing::running_status;
using qm::testing::TailscaleStandIn;

// value() throws when the text cannot be read, so a mistyped sample fails the test instead of
// passing as a status without a device.
records::Value status_doc(std::string_view text) { return records::read_generic(text).value(); }

TEST(TailscaleStatus, DnsNames) {
    const std::string label63(63, 'a');
    struct Case {
        std::string name;
        bool valid;
    };
    // Labels are 1 to 63 bytes of ASCII letters, digits and hyphens, with no hyphen at either end,
    // and the whole name is at most 253 bytes. The longest valid name is three labels of 63, three
    // dots and one of 61: 189 + 3 + 61 = 253. One more byte in the last label, itself still short
    // enough, makes the name too long.
    const Case cases[] = {
        {"desk", true},
        {"desk.tail1234.ts.net", true},
        {"Desk-1.Example", true},
        {"a-b.c-d", true},
        {label63 + ".net", true},
        {label63 + "a.net", false},  // a label of 64 bytes
        {"", false},
        {"desk.", false},  // the last label is empty
        {".desk", false},
        {"desk..net", false},
        {"-desk.net", false},
        {"desk.-net", false},
        {"desk_1.net", false},
        {"desk 1.net", false},
        {"d\xc3\xa9sk.net", false},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true},   // 253 bytes
        {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), false},  // 254 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_dns_name(c.name), c.valid) << c.name;
}

TEST(TailscaleStatus, DeviceNameOnlyWhileRunningAndLowerCaseWithoutDots) {
    struct Case {
        const char* name;
        std::string status;  // as the client prints it
        std::optional<std::string> device;
    };
    // The state must be exactly "Running"; "running" does not count. All trailing dots are removed
    // and the name is put in lower case before it is checked as a DNS name, so
    // "Desk.Tail1234.TS.NET.." passes, while "..." is left empty and gives no device.
    const Case cases[] = {
        {"running", R"({"BackendState": "Running", "Self": {"DNSName": "desk.tail1234.ts.net."}})", "desk.tail1234.ts.net"},
        {"upper case and several dots",
         R"({"BackendState": "Running", "Self": {"DNSName": "Desk.Tail1234.TS.NET.."}})",
         "desk.tail1234.ts.net"},
        {"stopped", R"({"BackendState": "Stopped", "Self": {"DNSName": "desk.ts.net."}})", std::nullopt},
        {"state in another case", R"({"BackendState": "running", "Self": {"DNSName": "desk.ts.net."}})", std::nullopt},
        {"needs login", R"({"BackendState": "NeedsLogin", "Self": {"DNSName": ""}})", std::nullopt},
        {"no own name", R"({"BackendState": "Running", "Self": {}})", std::nullopt},
        {"own name not text", R"({"BackendState": "Running", "Self": {"DNSName": 7}})", std::nullopt},
        {"own name not a DNS name", R"({"BackendState": "Running", "Self": {"DNSName": "my_desk.ts.net."}})", std::nullopt},
        {"own name only dots", R"({"BackendState": "Running", "Self": {"DNSName": "..."}})", std::nullopt},
        {"no state", R"({"Self": {"DNSName": "desk.ts.net."}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tailscale_device_name(status_doc(c.status)), c.device) << c.name;
}

TEST(TailscaleStatus, StateViewFollowsTheProgramAndItsStatus) {
    nlohmann::json stopped = running_status();
    stopped["BackendState"] = "Stopped";
    struct Case {
        const char* name;
        bool program;
        bool app_folder;
        nlohmann::json status_spec;
        // The keys depend on the state: "on" comes with the device, "off" with whether the app is
        // present, and "missing" stands alone.
        nlohmann::json view;
    };
    // A readable status counts even when the exit code is 1, but extra text on standard error
    // turns the same document into "off". "missing" needs both the program and the app folder to
    // be absent; with the folder alone the state is "off".
    const Case cases[] = {
        {"no program", false, false, {}, {{"state", "missing"}}},
        {"no program but the app", false, true, {}, {{"app", true}, {"state", "off"}}},
        {"running", true, false, {{"stdout_json", running_status("Desk.Tail1234.ts.net.")}},
         {{"device", "desk.tail1234.ts.net"}, {"state", "on"}}},
        {"running with a failing exit code", true, false, {{"stdout_json", running_status()}, {"exit", 1}},
         {{"device", "desk.tail1234.ts.net"}, {"state", "on"}}},
        {"stopped", true, false, {{"stdout_json", stopped}}, {{"app", false}, {"state", "off"}}},
        {"stopped with the app", true, true, {{"stdout_json", stopped}}, {{"app", true}, {"state", "off"}}},
        {"a warning on standard error beside the document", true, false,
         {{"stdout_json", running_status()}, {"stderr", "Warning: client version differs\n"}},
         {{"app", false}, {"state", "off"}}},
        {"slower than the limit", true, false, {{"stdout_json", running_status()}, {"delay_ms", 3000}},
         {{"app", false}, {"state", "off"}}},
        {"not JSON", true, false, {{"stdout", "failed to connect to local tailscaled"}, {"exit", 1}},
         {{"app", false}, {"state", "off"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TailscaleStandIn standin;
        if (!c.program) standin.hide_program();
        // The empty braces in the table make a null value, which marks the cases that have no
        // program and so need no answer.
        if (!c.status_spec.is_null()) standin.set("status", c.status_spec);
        // A run meant to time out may end before the program has logged it.
        const bool times_out = c.status_spec.contains("delay_ms");
        TailscaleTimings timings = TailscaleStandIn::patient();
        // The slow answer takes 3000 ms, far beyond this limit, while the other cases keep enough
        // time for a slow process start.
        if (times_out) timings.status_limit = 500ms;
        TailscaleAccess access = standin.access(timings);
        if (c.app_folder) fs::create_directories(access.app_folder);

        EXPECT_EQ(tailscale_state_view(access), c.view);
        if (c.program && !times_out) {
            // The view must come from a single status call, with no second question to the client.
            EXPECT_EQ(standin.calls(), (std::vector<std::vector<std::string>>{{"status", "--json"}}));
        }
    }
}

TEST(TailscaleStatus, TailnetCountsAsDownForASharedHomeUnlessTheClientIsOn) {
    struct Case {
        const char* name;
        std::optional<std::string> public_url;
        std::optional<nlohmann::json> status;  // none: no program at all
        bool down;
        // Kept apart from down, because a missing program makes the tailnet count as down without
        // any client call.
        bool asks_the_client;
    };
    nlohmann::json stopped = running_status();
    stopped["BackendState"] = "Stopped";
    // Without a public address the answer is false at once, whatever the client's state, so a home
    // that is not shared never pays for a status call. With an address, anything but a running
    // client counts as down.
    const Case cases[] = {
        {"not shared", std::nullopt, running_status(), false, false},
        {"not shared and no program", std::nullopt, std::nullopt, false, false},
        {"shared, client on", "https://desk.tail1234.ts.net", running_status(), false, true},
        {"shared, client stopped", "https://desk.tail1234.ts.net", stopped, true, true},
        {"shared, no program", "https://desk.tail1234.ts.net", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TailscaleStandIn standin;
        if (c.status)
            standin.set("status", {{"stdout_json", *c.status}});
        else
            standin.hide_program();
        EXPECT_EQ(tailnet_down(c.public_url, standin.access()), c.down);
        // The log also shows that the early answers really are early: zero calls when the home is
        // not shared or has no program.
        EXPECT_EQ(standin.calls().size(), c.asks_the_client ? 1u : 0u);
    }
}

}  // namespace
}  // namespace qm::reach
