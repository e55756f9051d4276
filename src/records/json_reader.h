#pragma once
// The strict JSON text reader.
//
// Input is UTF-8 JSON text: one value, whitespace (space, tab, line feed,
// carriage return) around it and nothing else. A byte-order mark, a NUL byte,
// invalid UTF-8, a lone surrogate escape, a number beyond the range of a
// double, or nesting deeper than max_depth levels fails the read. Numbers keep
// their form: integers without fraction or exponent that fit 64 bits are
// integers, everything else is floating point.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "records/value.h"

namespace qm::records {

// Objects and arrays may nest this deep; the outermost one is level 1.
inline constexpr std::size_t max_depth = 127;

// Reads a document: objects keep their members in document order, a key given
// twice included. This is what record readers work on.
std::expected<Value, std::string> read_document(std::string_view text);

// Reads a generic value: every object keeps each key once (the later value
// wins) in ascending byte order of the keys.
std::expected<Value, std::string> read_generic(std::string_view text);

}  // namespace qm::records
