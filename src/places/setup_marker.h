#pragma once
// The setup marker: a small JSON file in a new home through which the
// application tells the home that its onboarding starts at "purpose" (and
// who the owner is). The home's backend moves its step on; we read it back
// to learn whether the onboarding has got as far as the model settings.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::places {

namespace fs = std::filesystem;

inline constexpr std::size_t setup_marker_cap = 8192;

// <home>/.quillmar/desktop-setup.json, and the older name read when it is missing.
fs::path setup_marker_path(const fs::path& home);
fs::path legacy_setup_marker_path(const fs::path& home);

// Creates <data> and <data>/home. Only when the home is new and a marker is
// asked for, writes {"ownerDisplayName":...,"step":"purpose"} into it; a
// failed marker leaves no empty folder behind. Errors are the system's texts.
std::expected<void, std::string> write_setup_marker(const fs::path& data_dir, bool want_marker,
                                                    const std::optional<std::string>& owner_display_name);

// Whether the onboarding has passed the point where model services may be
// set up. Every problem with the marker reads as false.
bool read_setup_marker(const fs::path& home);

}  // namespace qm::places
