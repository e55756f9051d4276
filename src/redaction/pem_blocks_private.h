#pragma once
// Private-key blocks, which span lines.

#include <string_view>
#include <vector>

#include "redaction/scan_private.h"

namespace qm::redaction::detail {

// Per line, the parts inside a private-key block. A block whose BEGIN lies
// before the first line (the tail starts inside it) counts from the start.
std::vector<std::vector<Span>> pem_spans(const std::vector<std::string_view>& lines);

}  // namespace qm::redaction::detail
