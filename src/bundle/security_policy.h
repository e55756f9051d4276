#pragma once
// The Content-Security-Policy header of an HTML answer: the configured policy,
// with the nonces filled into the document and the bundle's script hashes.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qm::bundle {

// Texts a document may carry as the nonce of a script or style element; each
// occurrence is replaced by a fresh number when the document is served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUILLMAR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUILLMAR_STYLE_NONCE__";

// 64 bits from the system random source.
std::uint64_t random_nonce();

// Replaces the nonce placeholders in `document` and returns the header value:
// the policy's directives in their configured order, script-src extended with
// 'self' (when missing), the script nonces and `script_hashes`, style-src with
// 'self' and the style nonces. A directive is extended only when it has
// something to add.
std::string fill_security_policy(std::string_view policy, std::string& document,
                                 std::span<const std::string_view> script_hashes,
                                 const std::function<std::uint64_t()>& nonce = random_nonce);

}  // namespace qm::bundle
