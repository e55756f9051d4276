#pragma once
// The installer-type marker: a fixed-size text field inside the executable
// that the packaging step rewrites to name the package it built. An executable
// that was never packaged keeps the placeholder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The field follows this magic text in the executable's data. Kept as macros:
// a constant that code refers to would put a second copy of the magic into the
// program and make the marker ambiguous.
#define QM_INSTALLER_TYPE_MAGIC "\x7fQM-INSTALLER-TYPE:5c1e93ad:"
#define QM_INSTALLER_TYPE_PLACEHOLDER "__QUILLMAR_INSTALLER_TYPE__"

namespace qm::platform {

enum class InstallerType { unpackaged, nsis, msi, deb, rpm, appimage, unknown };

// Size of the field; a name shorter than that is padded with NUL bytes.
inline constexpr std::size_t installer_type_field_size = 27;
static_assert(sizeof(QM_INSTALLER_TYPE_PLACEHOLDER) - 1 == installer_type_field_size);

// What the marker of the running executable names.
InstallerType installer_type();

// True only when the executable was packaged as the NSIS installer; false for
// MSI, Debian, RPM and AppImage packages and for an unpackaged executable.
bool bundle_type_known();

// "nsis", "msi", "deb", "rpm", "appimage", "none" (unpackaged) or "unknown".
std::string_view installer_type_name(InstallerType type);

// The type named by "nsis", "msi", "deb", "rpm", "appimage" or "none".
std::optional<InstallerType> installer_type_from_name(std::string_view name);

// The 27 bytes of the field for a type (unknown gives the placeholder).
std::string installer_type_field(InstallerType type);

// The type that 27 bytes of the field name.
InstallerType installer_type_from_field(std::string_view field);

}  // namespace qm::platform
