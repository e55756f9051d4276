/*
 * Turns a decoded manifest value into a release for one target. The version is always read from
 * the top level, while the download address and signature come from either the target's entry or
 * the top level itself, and the first problem met ends the parse with a text naming the place.
 */
#include "updater/release_manifest.h"

namespace qm::updater {
namespace {

// A missing member and one of another type give the same error; an empty text passes.
std::expected<std::string, std::string> text_member(const records::Value& object, std::string_view key,
                                                    std::string_view where) {
    const records::Value* member = object.find(key);
    if (!member || !member->is_string())
        return std::unexpected(std::string(where) + " has no text \"" + std::string(key) + "\"");
    return member->as_string();
}

}  // namespace

std::expected<ReleaseManifest, std::string> parse_release_manifest(const records::Value& manifest,
                                                                   std::string_view target) {
    if (!manifest.is_object()) return std::unexpected("the manifest is not an object");
    auto version_text = text_member(manifest, "version", "the manifest");
    if (!version_text) return std::unexpected(version_text.error());
    auto version = Version::parse(*version_text);
    if (!version) return std::unexpected("the manifest's version does not parse: " + version.error());

    // The single-download form is the default: entry stays on the manifest unless "platforms"
    // exists. Once it does, even as null, there is no way back to the top level, so a missing
    // target is an error.
    const records::Value* entry = &manifest;
    std::string where = "the manifest";
    if (const records::Value* platforms = manifest.find("platforms")) {
        if (!platforms->is_object()) return std::unexpected("\"platforms\" is not an object");
        entry = platforms->find(target);
        where = "the entry \"" + std::string(target) + "\"";
        if (!entry) return std::unexpected("\"platforms\" has no entry \"" + std::string(target) + "\"");
        if (!entry->is_object()) return std::unexpected(where + " is not an object");
    }
    auto url_text = text_member(*entry, "url", where);
    if (!url_text) return std::unexpected(url_text.error());
    auto signature = text_member(*entry, "signature", where);
    if (!signature) return std::unexpected(signature.error());
    auto url = net::Url::parse(*url_text);
    if (!url) return std::unexpected(where + " has a url that does not parse");

    // The version is copied, not moved, because to_string still reads it for the next member.
    ReleaseManifest parsed{*version, version->to_string(), std::move(*url), std::move(*signature)};
    return parsed;
}

}  // namespace qm::updater
