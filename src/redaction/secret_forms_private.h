#pragma once
// Hiding by form, within one (already cut) line: the shapes of keys and
// tokens, a URL's credentials, and the line's scan that asks the word rules
// about every name-like word.

#include <string>
#include <string_view>

#include "redaction/secret_values_private.h"

namespace qm::redaction::detail {

// The line with what its forms hide replaced by the mark; `carry` is what
// the line before left to it, and learns what this one leaves to the next.
std::string hide_by_form(std::string_view line, bool was_cut, Carry& carry);

}  // namespace qm::redaction::detail
