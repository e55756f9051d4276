#pragma once
// The release manifest an update endpoint answers with, in its two forms:
//
//   {"version": "0.3.21", "platforms": {"<target>": {"url": "...", "signature": "..."}, ...}, ...}
//   {"version": "0.3.21", "url": "...", "signature": "..."}   one download for every target
//
// A manifest with "platforms" is read in that form only: it must hold an
// object entry for the target, whatever its top level says. Other members
// ("notes", "pub_date", ...) are carried, not read.

#include <expected>
#include <string>
#include <string_view>

#include "net/url.h"
#include "records/value.h"
#include "updater/semver.h"

namespace qm::updater {

struct ReleaseManifest {
    Version version;
    std::string version_text;  // the version as this program writes it
    net::Url url;              // the download address (any scheme; the download insists on https)
    std::string signature;     // base64 of the minisign signature file
};

// The error text says what is wrong, for diagnostics.
std::expected<ReleaseManifest, std::string> parse_release_manifest(const records::Value& manifest,
                                                                   std::string_view target);

}  // namespace qm::updater
