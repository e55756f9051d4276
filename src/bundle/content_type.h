#pragma once
// Content-Type of an answer of the app origin: by the content's leading bytes
// first, then by the requested name's extension.

#include <optional>
#include <string_view>

namespace qm::bundle {

// The type recognised from the leading bytes (images, fonts, archives, audio,
// video, HTML and XML documents); nothing when no signature matches.
std::optional<std::string_view> sniff_content_type(std::string_view content);

// The type by the last "."-separated part of `name` (the whole name when it has
// no "."); unknown extensions count as HTML.
std::string_view content_type_by_extension(std::string_view name);

// Unless `candidate` ends with ".svg", a recognised signature other than
// "text/plain" decides; otherwise the extension does.
std::string_view content_type_for(std::string_view content, std::string_view candidate);

}  // namespace qm::bundle
