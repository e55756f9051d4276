// Which homes discovery lists, in which order and how many: the local home
// while it runs, the tailnet's own home name, and at most five home peers.

#include <gtest/gtest.h>

#include "places/state_files.h"
#include "reach/discovery.h"
#include "reach/tailscale_standin.h"
#include "records/json_reader.h"
#include "records/json_writer.h"

namespace qm::reach {
namespace {

using qm::testing::running_status;
using qm::testing::TailscaleStandIn;
using qm::testing::TempDir;
using Addresses = std::vector<std::string>;

// A status part the helpers below cannot build, as the client writes it.
records::Value client_json(std::string_view text) { return records::read_generic(text).value(); }

// An entry for the status's Peer map with three fields. Peers are online unless a case says
// otherwise, and the typed parameters rule out a missing or wrongly typed field, so such peers go
// through client_json instead.
records::Value peer(const std::string& host, const std::string& dns, bool online = true) {
    records::Value p = records::Value::object();
    p.set("HostName", host);
    p.set("DNSName", dns);
    p.set("Online", online);
    return p;
}

// A status with this own name, suffix (none: no CurrentTailnet) and peers.
records::Value status_with(const std::string& own, const std::optional<records::Value>& suffix,
                           const std::vector<records::Value>& peers) {
    records::Value status = records::Value::object();
    status.set("BackendState", "Running");
    status.set("Self", records::Value::object().set("DNSName", own));
    // The suffix is a Value rather than a string so that a case can pass a number. None leaves
    // CurrentTailnet out altogether, while an empty text keeps it there with an empty suffix: two
    // different inputs.
    if (suffix) status.set("CurrentTailnet", records::Value::object().set("MagicDNSSuffix", *suffix));
    records::Value map = records::Value::object();
    // Keys come from the position, so peers never collide even under one host name. Seven peers
    // get the numbers 0 to 6 in the order given, which says nothing about their names.
    for (std::size_t i = 0; i < peers.size(); ++i) map.set("nodekey:" + std::to_string(i), peers[i]);
    status.set("Peer", std::move(map));
    return status;
}

// Feeds ready-made statuses straight to the parser, with no program involved. Comparing whole
// lists checks the order, the limit and the absence of duplicates at once.
TEST(Discovery, TailnetAddressesFromTheStatus) {
    // The own name ends in a dot, as the status writes it. The quillmar-self peer below repeats it
    // exactly and must be left out as this very device.
    const std::string own = "desk.tail1234.ts.net.";
    std::vector<records::Value> seven;
    // Added out of order on purpose: g, b, f, a, e, d, c. The expected a to e shows that sorting
    // by name comes before the cut to five; cutting first would keep g, b, f, a, e.
    for (const char* name : {"quillmar-g", "quillmar-b", "quillmar-f", "quillmar-a", "quillmar-e", "quillmar-d", "quillmar-c"})
        seven.push_back(peer(name, std::string(name) + ".tail1234.ts.net."));

    struct Case {
        const char* name;
        records::Value status;
        Addresses expected;
    };
    // The suffix entry stands outside the limit of five: seven peers and a suffix give six
    // addresses. A peer with the same address as the suffix entry is listed once but still uses up
    // a place, so of six peers x5 drops out, since quillmar sorts before quillmar-1. Among the
    // peers that do not count, each has one flaw: offline, a host name that is neither quillmar
    // nor starts with quillmar-, a 64-character label where DNS allows 63, an underscore, a
    // leading dash, or a field missing or of the wrong type.
    const Case cases[] = {
        {"suffix alone, no peers", status_with(own, "tail1234.ts.net.", {}), {"https://quillmar.tail1234.ts.net"}},
        {"this device is the suffix's home", status_with("quillmar.tail1234.ts.net.", "tail1234.ts.net", {}), {}},
        {"own name compared with its letter case kept",
         status_with("Quillmar.tail1234.ts.net.", "tail1234.ts.net", {}),
         {"https://quillmar.tail1234.ts.net"}},
        {"empty suffix", status_with(own, "", {}), {}},
        {"suffix of dots only", status_with(own, "..", {}), {}},
        {"suffix not text", status_with(own, records::Value::unsigned_integer(5), {}), {}},
        {"no tailnet", status_with(own, std::nullopt, {}), {}},
        {"home peer in any letter case with a trailing dot",
         status_with(own, std::nullopt, {peer("QuillMar-Box", "Box.tail1234.ts.net.")}),
         {"https://Box.tail1234.ts.net"}},
        {"host name quillmar alone", status_with(own, std::nullopt, {peer("quillmar", "home.tail1234.ts.net")}),
         {"https://home.tail1234.ts.net"}},
        {"peers that do not count",
         status_with(own, std::nullopt,
                     {peer("quillmar-off", "off.ts.net.", false), peer("quillmarx", "x.ts.net."),
                      peer("desk", "desk2.ts.net."), peer("quillmar-long", std::string(64, 'a') + ".ts.net."),
                      peer("quillmar-under", "my_home.ts.net."), peer("quillmar-dash", "-home.ts.net."),
                      peer("quillmar-self", own),
                      client_json(R"({"HostName": 3, "DNSName": "n.ts.net", "Online": true})"),
                      client_json(R"({"HostName": "quillmar-1", "DNSName": "n.ts.net", "Online": "true"})"),
                      client_json(R"({"HostName": "quillmar-2", "Online": true})")}),
         {}},
        {"seven peers: the suffix, then the first five by name", status_with(own, "tail1234.ts.net", seven),
         {"https://quillmar.tail1234.ts.net", "https://quillmar-a.tail1234.ts.net",
          "https://quillmar-b.tail1234.ts.net", "https://quillmar-c.tail1234.ts.net",
          "https://quillmar-d.tail1234.ts.net", "https://quillmar-e.tail1234.ts.net"}},
        {"a peer named like the suffix entry takes one of the five places",
         status_with(own, "tail1234.ts.net",
                     {peer("quillmar-1", "x1.tail1234.ts.net"), peer("quillmar-2", "x2.tail1234.ts.net"),
                      peer("quillmar-3", "x3.tail1234.ts.net"), peer("quillmar-4", "x4.tail1234.ts.net"),
                      peer("quillmar-5", "x5.tail1234.ts.net"), peer("quillmar", "quillmar.tail1234.ts.net.")}),
         {"https://quillmar.tail1234.ts.net", "https://x1.tail1234.ts.net", "https://x2.tail1234.ts.net",
          "https://x3.tail1234.ts.net", "https://x4.tail1234.ts.net"}},
        {"peer list not an object", [&] {
             // Starts from a status that is otherwise in order and puts an array where the object
             // belongs. The peer inside would count in an object, so the empty result comes from
             // the container alone.
             auto s = status_with(own, std::nullopt, {});
             s.set("Peer", records::Value(records::Array{peer("quillmar-a", "a.ts.net")}));
             return s;
         }(),
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tailscale_status(c.status), c.expected) << c.name;
}

// Every case after the first changes one thing about it: the phase, the saved address or the
// folders. An empty answer can therefore be traced to that one change.
TEST(Discovery, HereOnlyWhileTheLocalHomeRuns) {
    TempDir dir;
    // Both folders are named, but the test creates just the state folder, which is where the saved
    // address goes.
    const places::AppDirs dirs{.state = dir / "state", .data = dir / "data"};
    fs::create_directories(dirs.state);
    records::LocalState with_url;
    with_url.installed = true;
    with_url.url = "http://127.0.0.1:5000";

    struct Case {
        const char* name;
        places::HomePhase phase;
        std::optional<records::LocalState> saved;
        bool dirs_known;
        std::optional<std::string> here;
    };
    const Case cases[] = {
        {"running with a saved address", places::HomePhase::running, with_url, true, "http://127.0.0.1:5000"},
        {"stopped with a saved address", places::HomePhase::stopped, with_url, true, std::nullopt},
        {"starting", places::HomePhase::starting, with_url, true, std::nullopt},
        {"running without a saved address", places::HomePhase::running, records::LocalState{}, true, std::nullopt},
        {"running, folders unknown", places::HomePhase::running, with_url, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved anew for each case, so no address is left over from the one before. With unknown
        // folders the address is on disk too, and the empty answer must come from the folders.
        // Every case fills saved, which makes the dereference valid.
        ASSERT_TRUE(places::save_local_state(dirs.state, *c.saved).has_value());
        // The first branch spells out the expected type because the two branches need a common
        // one; the unexpected value then converts to it.
        const std::expected<places::AppDirs, std::string> known =
            c.dirs_known ? std::expected<places::AppDirs, std::string>(dirs) : std::unexpected("no folders");
        EXPECT_EQ(discover_here(c.phase, known), c.here);
    }
}

TEST(Discovery, ReplyListsHereFirstThenTheTailnet) {
    struct Case {
        const char* name;
        std::optional<std::string> here;
        // None means the lookup did not finish; an empty list means it finished and found nothing.
        // Neither adds an entry to the reply.
        std::optional<Addresses> tailnet;
        std::string reply;
    };
    // Replies are compared as text, so the key order, server before where, and the lack of spaces
    // are part of what is checked.
    const Case cases[] = {
        {"both", "http://127.0.0.1:5000", Addresses{"https://quillmar.t.ts.net", "https://a.t.ts.net"},
         R"([{"server":"http://127.0.0.1:5000","where":"here"},{"server":"https://quillmar.t.ts.net","where":"tailnet"},)"
         R"({"server":"https://a.t.ts.net","where":"tailnet"}])"},
        {"lookup did not finish", "http://127.0.0.1:5000", std::nullopt,
         R"([{"server":"http://127.0.0.1:5000","where":"here"}])"},
        {"nothing", std::nullopt, Addresses{}, "[]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(records::discover_hits_json(discovered_servers(c.here, c.tailnet)), c.reply) << c.name;
}

TEST(Discovery, TailnetLookupThroughTheProgram) {
    // What the client prints: the document, indented, and a line feed.
    const std::string with_peer =
        records::to_json_text(status_with("desk.tail1234.ts.net.", "tail1234.ts.net",
                                          {peer("quillmar-box", "box.tail1234.ts.net.")}),
                              records::Layout::pretty) +
        "\n";
    struct Case {
        const char* name;
        std::optional<nlohmann::json> spec;  // none: no program
        Addresses expected;
    };
    // A run's output is standard output followed by standard error, as the runner's tests show.
    // The warning thus lands behind the JSON, the whole is no longer one document, and the result
    // is empty rather than a partial list.
    const Case cases[] = {
        {"running", nlohmann::json{{"stdout", with_peer}},
         {"https://quillmar.tail1234.ts.net", "https://box.tail1234.ts.net"}},
        {"a warning beside the document", nlohmann::json{{"stdout", with_peer}, {"stderr", "warning: x\n"}}, {}},
        {"no program", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TailscaleStandIn standin;
        standin.set_or_hide("status", c.spec);
        EXPECT_EQ(discover_tailnet(standin.access()), c.expected);
    }
}

}  // namespace
}  // namespace qm::reach
