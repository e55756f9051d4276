/*
 * Turns a configured policy text into the Content-Security-Policy value for one document. The
 * policy is split into directives, each nonce placeholder in the document is replaced by a number,
 * and those numbers and the script hashes join their directives before the text is put together
 * again. The document is changed in place, so the two belong together: with another copy of the
 * document, the nonces in the header would not match.
 */
#include "bundle/security_policy.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/random.h>

#include "platform/text.h"

namespace qm::bundle {

namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// In "img-src  a; ;" the double space gives an empty word and the second part has no name; both
// are passed over, leaving img-src with the source a.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    while (!policy.empty()) {
        const std::size_t semi = policy.find(';');
        std::string_view part = platform::trim_ascii_white_space(policy.substr(0, semi));
        policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
        Directive d;
        while (!part.empty()) {
            const std::size_t space = part.find(' ');
            const std::string_view word = part.substr(0, space);
            part = space == std::string_view::npos ? std::string_view{} : part.substr(space + 1);
            if (word.empty()) continue;
            if (d.name.empty())
                d.name = word;
            else
                d.sources.emplace_back(word);
        }
        if (d.name.empty()) continue;
        // A browser obeys the first of two same-named directives; keep only that one.
        const bool seen = std::any_of(directives.begin(), directives.end(),
                                      [&](const Directive& o) { return o.name == d.name; });
        if (!seen) directives.push_back(std::move(d));
    }
    return directives;
}

// Replaces each occurrence of `placeholder` by a fresh number; returns the numbers.
std::vector<std::uint64_t> fill_nonces(std::string& document, std::string_view placeholder,
                                       const std::function<std::uint64_t()>& nonce) {
    std::vector<std::uint64_t> numbers;
    std::size_t at = 0;
    while ((at = document.find(placeholder, at)) != std::string::npos) {
        numbers.push_back(nonce());
        const std::string text = std::to_string(numbers.back());
        document.replace(at, placeholder.size(), text);
        // The search resumes after the inserted digits. The placeholder must not be empty, as it
        // would then be found without end.
        at += text.size();
    }
    return numbers;
}

void extend(std::vector<Directive>& directives, std::string_view name,
            const std::vector<std::uint64_t>& nonces, std::span<const std::string_view> hashes) {
    // With nothing to add, no directive is created: a new style-src would take over from
    // default-src and change what the page may load.
    if (nonces.empty() && hashes.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
        directives.push_back(Directive{std::string(name), {}});
        // Adding an element may have moved the others, so the iterator is taken anew.
        it = std::prev(directives.end());
    }
    auto& sources = it->sources;
    // A directive made here no longer falls back to default-src, so the page's own origin has to
    // be named in it.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (std::uint64_t n : nonces) sources.push_back("'nonce-" + std::to_string(n) + "'");
    // Copied as they stand, so each must already be a complete source expression, quotes included.
    for (std::string_view h : hashes) sources.emplace_back(h);
}

}  // namespace

std::uint64_t random_nonce() {
    std::uint64_t value = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        // The call may be interrupted by a signal or deliver fewer bytes than asked: after 3 of 8,
        // the next one asks for 5 at offset 3. Other errors throw, so a partly filled number is
        // never returned.
        const ssize_t got = getrandom(out + filled, sizeof value - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "system random source");
        }
        filled += static_cast<std::size_t>(got);
    }
    return value;
}

std::string fill_security_policy(std::string_view policy, std::string& document,
                                 std::span<const std::string_view> script_hashes,
                                 const std::function<std::uint64_t()>& nonce) {
    std::vector<Directive> directives = parse_policy(policy);
    const std::vector<std::uint64_t> script_nonces = fill_nonces(document, kScriptNoncePlaceholder, nonce);
    const std::vector<std::uint64_t> style_nonces = fill_nonces(document, kStyleNoncePlaceholder, nonce);
    extend(directives, "script-src", script_nonces, script_hashes);
    extend(directives, "style-src", style_nonces, {});

    // With script nonce 7, one hash H and no style placeholder, "default-src 'self'" becomes
    // "default-src 'self'; script-src 'self' 'nonce-7' H".
    std::string header;
    for (const Directive& d : directives) {
        if (!header.empty()) header += "; ";
        header += d.name;
        for (const std::string& source : d.sources) {
            header += ' ';
            header += source;
        }
    }
    return header;
}

}  // namespace qm::bundle
