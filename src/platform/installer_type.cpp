/*
 * Reads the package type out of a marker in the running executable and converts types to and from
 * their names and the fixed-size field. installer_type copies the field behind the magic and lets
 * installer_type_from_field decide; installer_type_field builds the same layout in the other
 * direction, so the two must change together.
 */
#include "platform/installer_type.h"

#include <array>
#include <utility>

// Volatile, so that reads are never folded into the placeholder at build time;
// used and retained, so that neither the compiler nor the linker drops it.
extern "C" [[gnu::used, gnu::retain]] const volatile char qm_installer_type_marker[] =
    QM_INSTALLER_TYPE_MAGIC QM_INSTALLER_TYPE_PLACEHOLDER;

namespace qm::platform {

namespace {

constexpr std::size_t magic_size = sizeof(QM_INSTALLER_TYPE_MAGIC) - 1;
// The two adjacent literals form one array: the magic, the 27 field bytes and one closing NUL.
static_assert(sizeof(qm_installer_type_marker) == magic_size + installer_type_field_size + 1);

// Has no entry for InstallerType::unknown, so its name comes from the fallback in
// installer_type_name and "unknown" is not accepted as a name.
constexpr std::array<std::pair<std::string_view, InstallerType>, 6> names{{
    {"nsis", InstallerType::nsis},
    {"msi", InstallerType::msi},
    {"deb", InstallerType::deb},
    {"rpm", InstallerType::rpm},
    {"appimage", InstallerType::appimage},
    {"none", InstallerType::unpackaged},
}};

}  // namespace

InstallerType installer_type() {
    std::string field(installer_type_field_size, '\0');
    // Copied byte by byte, because each read must go through the volatile array; a string_view or
    // memcpy cannot take it as it is.
    for (std::size_t i = 0; i < installer_type_field_size; ++i) field[i] = qm_installer_type_marker[magic_size + i];
    return installer_type_from_field(field);
}

bool bundle_type_known() { return installer_type() == InstallerType::nsis; }

std::string_view installer_type_name(InstallerType type) {
    for (const auto& [name, value] : names) {
        if (value == type) return name;
    }
    return "unknown";
}

std::optional<InstallerType> installer_type_from_name(std::string_view name) {
    for (const auto& [text, value] : names) {
        if (text == name) return value;
    }
    return std::nullopt;
}

std::string installer_type_field(InstallerType type) {
    if (type == InstallerType::unpackaged || type == InstallerType::unknown) return QM_INSTALLER_TYPE_PLACEHOLDER;
    std::string field(installer_type_name(type));
    // "deb" becomes its 3 letters and 24 NUL bytes.
    field.resize(installer_type_field_size, '\0');
    return field;
}

InstallerType installer_type_from_field(std::string_view field) {
    if (field.size() != installer_type_field_size) return InstallerType::unknown;
    // Tested before the search for a NUL, since the placeholder fills all 27 bytes and has none.
    if (field == QM_INSTALLER_TYPE_PLACEHOLDER) return InstallerType::unpackaged;
    const auto end = field.find('\0');
    if (end == std::string_view::npos) return InstallerType::unknown;
    // The padding must be all NUL: a half-written field names nothing.
    if (field.find_first_not_of('\0', end) != std::string_view::npos) return InstallerType::unknown;
    auto type = installer_type_from_name(field.substr(0, end));
    // Unpackaged is written only as the placeholder, so a padded "none" is not a valid field; nor
    // is one of NUL bytes alone, whose name is empty.
    if (!type || *type == InstallerType::unpackaged) return InstallerType::unknown;
    return *type;
}

}  // namespace qm::platform
