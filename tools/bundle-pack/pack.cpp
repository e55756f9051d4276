/*
 * Turns the page files named by manifests into one Brotli-compressed blob, a collision-free lookup
 * table and the C++ source that embeds both. collect_files matches manifests against input
 * folders, fills templates and folds shared modules into the scripts that import them. pack_bundle
 * then compresses the results and lays them out in the slot order that build_key_table chose, and
 * generated_source prints the tables with an assembler directive for the blob. Each step works
 * only on what the step before returned, apart from an optional cache directory. Mistakes in the
 * inputs come back as error strings, while failing reads and writes throw.
 */
#include "bundle-pack/pack.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <brotli/encode.h>
#include <sodium.h>

namespace qm::bundle_pack {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Two packs may fill the same cache at once: each writes its own temporary.
void write_file_atomically(const fs::path& path, std::string_view data) {
    // The process id keeps separate builds apart and the thread id keeps the workers of one build
    // apart, since two files with equal content share one cache path. The name stays in the
    // target's folder so that the rename does not cross file systems.
    const fs::path temp = path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, path);
}

// Returns a view into the caller's text, so it must not outlive that text. Carriage returns go
// too, which lets manifests and scripts with "\r\n" line ends parse like the others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A key names a file below the bundle root: "/" then non-empty components,
// none of them "." or "..", and no "\" (the answerer treats it as a separator).
bool valid_key(std::string_view key) {
    if (!key.starts_with('/') || key.size() < 2 || key.find('\\') != std::string_view::npos) return false;
    std::size_t start = 1;
    // The bound includes key.size() so that a trailing slash is caught: for "/a/" the last round
    // starts at 3, finds an empty part and refuses the key. For "/a" the start moves from 1 to 3,
    // past the size of 2, and the loop ends.
    while (start <= key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        const std::string_view part = key.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// ASCII letters, digits and '_' in the default locale, with no leading digit. The casts matter
// because the ctype functions are undefined for negative char values.
bool is_identifier(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Fills @NAME@ from `vars`; an unknown name is an error, so a template never
// ships with a hole in it.
std::expected<std::string, std::string> fill_template(std::string_view text,
                                                      const std::map<std::string, std::string>& vars,
                                                      const std::string& where) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = text.find('@', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find('@', open + 1);
        // A '@' with no partner gets an empty name, which fails the test below and is therefore
        // kept as plain text, as is "@@".
        const std::string_view name =
            close == std::string_view::npos ? std::string_view{} : text.substr(open + 1, close - open - 1);
        const bool looks_like_var = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        // Only the opening '@' is copied, because the closing one may open a real variable. In
        // "a@b @VERSION@" the first pair encloses "b ", so "a@" is copied and the scan goes on to
        // find VERSION.
        if (!looks_like_var) {
            out.append(text.substr(at, open + 1 - at));
            at = open + 1;
            continue;
        }
        const auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::unexpected(where + ": no value for @" + std::string(name) + "@");
        out.append(text.substr(at, open - at));
        // The value goes straight to the output and the scan resumes behind the closing '@', so a
        // value that itself contains @NAME@ is not expanded again.
        out.append(it->second);
        at = close + 1;
    }
    out.append(text.substr(at));
    return out;
}

// A C++ string literal of `bytes`; anything outside printable ASCII as an octal
// escape (at most three digits, so it never swallows the next character).
std::string cpp_literal(std::string_view bytes) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up print as three octal digits instead
    // of a sign-extended number. A '?' is escaped as well, as \077, since two of them in a row
    // could begin a trigraph.
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

// Accepts ASCII names only, with '$' allowed besides the characters of is_identifier.
bool is_js_identifier(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; });
}

std::string_view skip_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Leaves the view alone when the word does not match, so calls can be chained with || to try
// several words at the same position.
bool consume(std::string_view& s, std::string_view word) {
    if (!s.starts_with(word)) return false;
    s.remove_prefix(word.size());
    return true;
}

// A module that the build folds into each script importing it instead of
// serving it: its exported names and its text with the `export` words taken
// out, line ends "\n".
struct FoldedModule {
    // The names in order of declaration; fold_imports returns them from the wrapped module and
    // checks each import against them.
    std::vector<std::string> exports;
    std::string body;
};

// Only what a plain shared module needs: top-level `export const|let|function|
// async function|class NAME` declarations and no imports of its own.
std::expected<FoldedModule, std::string> read_folded_module(const std::string& key, std::string_view text) {
    FoldedModule module;
    // The views below point into this copy, which therefore has to live until the loop ends.
    const std::string lf = normalise_line_endings(text);
    std::string_view rest = lf;
    for (int number = 1; !rest.empty(); ++number) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const std::string where = key + ":" + std::to_string(number);
        if (line.starts_with("import ") || line.starts_with("import{"))
            return std::unexpected(where + ": a folded module cannot import");
        // Consuming "export " shortens the line itself, so the body keeps the bare declaration.
        // The keyword checks work on a copy, which is why "async function" survives in the body.
        // Only an export at the very start of a line is recognised.
        if (consume(line, "export ")) {
            std::string_view declaration = line;
            (void)consume(declaration, "async ");
            if (!consume(declaration, "const ") && !consume(declaration, "let ") &&
                !consume(declaration, "function ") && !consume(declaration, "class "))
                return std::unexpected(where + ": only `export const|let|function|class NAME` can be folded");
            declaration = skip_spaces(declaration);
            // Grows the name one character at a time while the prefix is still an identifier:
            // "helper(x) {" stops at length 6 and yields "helper".
            std::size_t length = 0;
            while (length < declaration.size() && is_js_identifier(declaration.substr(0, length + 1))) ++length;
            if (length == 0) return std::unexpected(where + ": an export without a name");
            module.exports.emplace_back(declaration.substr(0, length));
        }
        // Each line gets a "\n", even a last line that had none, so the return statement that
        // fold_imports appends starts on a line of its own.
        module.body.append(line).append("\n");
    }
    return module;
}

// `import { a, b } from "specifier";` on one line.
struct NamedImport {
    std::vector<std::string> names;
    std::string specifier;
};

// Strict on purpose of folding: a default import, a rename with "as", or a trailing comment gives
// nullopt. The caller then leaves the line as it is, and its closing check reports it if it names
// a folded module.
std::optional<NamedImport> parse_named_import(std::string_view line) {
    NamedImport found;
    line = skip_spaces(line);
    if (!consume(line, "import")) return std::nullopt;
    line = skip_spaces(line);
    if (!consume(line, "{")) return std::nullopt;
    const std::size_t close = line.find('}');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view names = line.substr(0, close);
    line.remove_prefix(close + 1);
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        const std::string_view name = trim(names.substr(0, comma));
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
        // In "{ a, b, }" the piece after the last comma is blank and nothing follows it, so the
        // list simply ends. In "{ a,, b }" more text follows the blank piece, so it goes on to the
        // identifier test and is refused.
        if (name.empty() && names.empty()) break;  // a trailing comma
        if (!is_js_identifier(name)) return std::nullopt;
        found.names.emplace_back(name);
    }
    line = skip_spaces(line);
    if (!consume(line, "from")) return std::nullopt;
    line = skip_spaces(line);
    if (line.empty() || (line.front() != '"' && line.front() != '\'')) return std::nullopt;
    const char quote = line.front();
    // The search is for the same quote character that opened the specifier, starting behind it.
    const std::size_t end = line.find(quote, 1);
    if (end == std::string_view::npos) return std::nullopt;
    found.specifier = line.substr(1, end - 1);
    line = skip_spaces(line.substr(end + 1));
    (void)consume(line, ";");
    if (!trim(line).empty()) return std::nullopt;
    return found;
}

// The key an import specifier names, seen from the script at `key`.
std::string resolve_specifier(const std::string& key, const std::string& specifier) {
    // Normalising makes different spellings compare equal to manifest keys: from "/js/app.js",
    // "../lib/util.js" becomes "/lib/util.js". A bare name such as "lib" refers to no key, so its
    // import is left in the script.
    if (specifier.starts_with('/')) return fs::path(specifier).lexically_normal().generic_string();
    if (!specifier.starts_with("./") && !specifier.starts_with("../")) return {};
    return (fs::path(key).parent_path() / specifier).lexically_normal().generic_string();
}

// The script with each import of a folded module replaced by the module's
// text, scoped so that only the imported names reach the script. Any other
// reference to a folded module's file fails, since nothing serves it.
std::expected<std::string, std::string> fold_imports(const std::string& key, std::string_view script,
                                                     const std::map<std::string, FoldedModule>& modules) {
    // One "\r\n" anywhere makes the inserted text use "\r\n" throughout, in keeping with the
    // script around it.
    const std::string eol = script.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string out;
    std::set<std::string> folded;
    std::string_view rest = script;
    for (int number = 1; !rest.empty(); ++number) {
        const std::size_t end = rest.find('\n');
        // The view keeps its line end, so lines that are not folded are copied byte for byte.
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        const auto import = parse_named_import(trim(line.substr(0, line.find('\n'))));
        const auto module =
            import ? modules.find(resolve_specifier(key, import->specifier)) : modules.end();
        if (module == modules.end()) {
            out.append(line);
            continue;
        }
        const std::string where = key + ":" + std::to_string(number);
        // The inserted text runs where the import stood, so a second import would run the module
        // again with separate state. Each module may therefore appear once per script.
        if (!folded.insert(module->first).second) return std::unexpected(where + ": imports " + module->first + " twice");
        std::string exported;
        for (const std::string& name : module->second.exports) exported += (exported.empty() ? "" : ", ") + name;
        std::string imported;
        // A missing name is an error at build time; the destructuring below would otherwise
        // quietly give undefined.
        for (const std::string& name : import->names) {
            const auto& exports = module->second.exports;
            if (std::find(exports.begin(), exports.end(), name) == exports.end())
                return std::unexpected(where + ": " + module->first + " exports no " + name);
            imported += (imported.empty() ? "" : ", ") + name;
        }
        std::string body = module->second.body;
        // Stepping by the length of the new line end skips the "\n" inside the "\r\n" just
        // inserted, which would otherwise be found again for ever. Nothing runs when the script
        // already uses "\n".
        for (std::size_t at = 0; eol != "\n" && (at = body.find('\n', at)) != std::string::npos; at += eol.size())
            body.replace(at, 1, eol);
        // For a module exporting a and b, `import { a } from "./m.js";` becomes `const { a } = (()
        // => {`, the module text, `return { a, b };` and `})();`. Everything else the module
        // declares stays local to the arrow function.
        out += "const { " + imported + " } = (() => {" + eol + body + "return { " + exported + " };" + eol + "})();";
        out += line.ends_with('\n') ? eol : "";
    }
    // Looks through the finished text, folded bodies included, for the file name between a slash
    // and a closing quote. This catches imports spread over lines and dynamic ones. Only the file
    // name is compared, so a served file in another folder that shares a folded module's name is
    // refused as well.
    for (const auto& [module_key, module] : modules) {
        const std::string file = "/" + fs::path(module_key).filename().string();
        if (out.find(file + "\"") != std::string::npos || out.find(file + "'") != std::string::npos)
            return std::unexpected(key + ": names " + module_key +
                                   " other than as `import { names } from \"...\";` on one line, so it cannot be folded");
    }
    return out;
}

}  // namespace

// Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" turns into "a\nb\nc".
std::string normalise_line_endings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Gives a Content-Security-Policy source expression, single quotes included. With the line ends
// normalised first, the same script hashes alike whether it was saved with "\r\n" or "\n".
std::string script_hash(std::string_view script) {
    const std::string text = normalise_line_endings(script);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // The length macro already counts the terminating zero, which the conversion to a string below
    // relies on.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Two digits for each of the 32 digest bytes plus the terminating zero, 65 characters in all.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string brotli_compress(std::string_view data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;  // the bound overflowed or the input is empty
    std::string out(size, '\0');
    // size goes in as the room available and comes back as the number of bytes written, so the
    // buffer is cut to it afterwards.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

// Builds a perfect hash with exactly one slot per key. Keys are grouped into buckets by hash, and
// each bucket gets a displacement that sends all its keys to free slots. Finding a key then takes
// its bucket, that bucket's displacement and one slot. A duplicate key must be refused first,
// since equal hashes would collide under every displacement.
std::expected<KeyTable, std::string> build_key_table(std::span<const std::string> keys) {
    KeyTable table;
    const std::size_t n = keys.size();
    if (n == 0) return table;
    if (std::set<std::string_view>(keys.begin(), keys.end()).size() != n)
        return std::unexpected("the key table has a key twice");

    // About two keys per bucket and never zero buckets: 5 keys give 3 buckets, 1 key gives 1.
    const std::size_t bucket_count = n / 2 + 1;
    std::vector<std::uint64_t> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = bundle::key_hash(keys[i]);
        buckets[bundle::key_bucket(hashes[i], bucket_count)].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    // The fullest buckets are placed first, while most slots are free, because several keys have
    // to fit at once. The stable sort keeps equal buckets in index order, so the same keys in the
    // same order give the same table.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    table.displacements.assign(bucket_count, 0);
    // Key indices run from 0 to n - 1, so n itself marks a free slot.
    table.slot_to_key.assign(n, n);
    std::vector<std::size_t> chosen;
    for (std::size_t b : order) {
        const auto& members = buckets[b];
        // The order is by falling size, so all buckets from here on are empty too and keep
        // displacement 0.
        if (members.empty()) break;
        bool placed = false;
        for (std::uint32_t d = 0; d < (1u << 26) && !placed; ++d) {
            chosen.clear();
            // Collects slots without claiming them. A slot that is taken, or already chosen for
            // another key of this bucket, ends the round early; with two keys and a clash on the
            // second, chosen holds 1 entry instead of 2 and the next displacement is tried.
            for (std::size_t i : members) {
                const std::size_t slot = bundle::key_slot(hashes[i], d, n);
                if (table.slot_to_key[slot] != n ||
                    std::find(chosen.begin(), chosen.end(), slot) != chosen.end())
                    break;
                chosen.push_back(slot);
            }
            if (chosen.size() != members.size()) continue;
            // Slots are claimed only once the whole bucket fits, so a failed attempt leaves
            // nothing to undo.
            for (std::size_t k = 0; k < members.size(); ++k) table.slot_to_key[chosen[k]] = members[k];
            table.displacements[b] = d;
            placed = true;
        }
        if (!placed) return std::unexpected("no displacement places every key of the table");
    }
    return table;
}

// Gathers every problem it can before giving up, so one run reports them all. On success the files
// come back in manifest order with templates filled and modules folded; folded modules are not
// among them. A found file that cannot be read throws instead of joining the list.
std::expected<std::vector<SourceFile>, std::string> collect_files(const PackOptions& options) {
    std::vector<std::string> problems;
    std::vector<std::string> listed;
    std::vector<std::string> folded;            // modules folded into the scripts, not served
    std::map<std::string, fs::path> listed_in;  // key -> manifest, served or folded
    for (const fs::path& manifest : options.manifests) {
        std::ifstream in(manifest);
        if (!in) {
            problems.push_back("cannot read the manifest " + manifest.string());
            continue;
        }
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::string_view key = trim(line);
            if (key.empty() || key.starts_with('#')) continue;
            const std::string where = manifest.string() + ":" + std::to_string(number);
            const bool fold = consume(key, "fold ");
            // Trimmed again because more blanks may stand between "fold" and the key.
            key = trim(key);
            if (!valid_key(key)) {
                problems.push_back(where + ": \"" + std::string(key) + "\" is not a bundle key");
            } else if (fold && !key.ends_with(".js")) {
                problems.push_back(where + ": only a script can be folded, not " + std::string(key));
            } else if (!listed_in.emplace(std::string(key), manifest).second) {
                // The emplace comes last in the chain, so only valid keys are recorded. One map
                // serves all manifests and both kinds, so a key cannot be listed twice, nor be
                // both served and folded.
                problems.push_back(where + ": " + std::string(key) + " is listed twice");
            } else {
                (fold ? folded : listed).emplace_back(key);
            }
        }
    }

    struct Found {
        fs::path path;
        bool is_template;
    };
    std::map<std::string, Found> found;
    for (const fs::path& input : options.inputs) {
        std::error_code ec;
        if (!fs::is_directory(input, ec)) continue;  // a folder that a later build step fills
        for (auto it = fs::recursive_directory_iterator(input); it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (name.starts_with('.')) {  // editor and tool droppings (.DS_Store, .vite/)
                // Without this the walk would enter the hidden folder and report its files as
                // missing from the manifest.
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            std::string key = "/" + it->path().lexically_relative(input).generic_string();
            const bool is_template = key.ends_with(".in");
            // Drops the three characters of ".in", so "/index.html.in" provides the key
            // "/index.html".
            if (is_template) key.resize(key.size() - 3);
            if (!listed_in.contains(key)) {
                problems.push_back(it->path().string() + " is not in the manifest: list " + key +
                                   " there or remove the file");
                continue;
            }
            // The first file stays in the map, and the message names it beside the newcomer. A
            // plain file and its ".in" twin in the same folder clash here too.
            auto [at, fresh] = found.emplace(key, Found{it->path(), is_template});
            if (!fresh)
                problems.push_back(key + " comes from both " + at->second.path.string() + " and " +
                                   it->path().string());
        }
    }

    // The content of a listed key, templates filled; none after a problem.
    const auto content_of = [&](const std::string& key) -> std::optional<std::string> {
        const auto it = found.find(key);
        if (it == found.end()) {
            std::string folders;
            for (const fs::path& input : options.inputs) folders += (folders.empty() ? "" : ", ") + input.string();
            // The lookup with [] adds nothing to the map, because both callers take their keys
            // from lists whose entries were recorded there.
            problems.push_back(key + " is listed in " + listed_in[key].string() + " but missing from " + folders);
            return std::nullopt;
        }
        std::string content = read_file(it->second.path);
        if (!it->second.is_template) return content;
        auto filled = fill_template(content, options.vars, it->second.path.string());
        if (!filled) {
            problems.push_back(filled.error());
            return std::nullopt;
        }
        return std::move(*filled);
    };

    // The modules have to be complete before the first script is folded. One that fails is absent
    // from the map, but its recorded problem already makes the whole call fail.
    std::map<std::string, FoldedModule> modules;
    for (const std::string& key : folded) {
        const auto content = content_of(key);
        if (!content) continue;
        auto module = read_folded_module(key, *content);
        if (module)
            modules.emplace(key, std::move(*module));
        else
            problems.push_back(module.error());
    }

    std::vector<SourceFile> files;
    for (const std::string& key : listed) {
        auto content = content_of(key);
        if (!content) continue;
        // Only scripts are searched for imports; other files pass through unchanged.
        if (key.ends_with(".js") || key.ends_with(".mjs")) {
            auto script = fold_imports(key, *content, modules);
            if (!script) {
                problems.push_back(script.error());
                continue;
            }
            content = std::move(*script);
        }
        files.push_back(SourceFile{key, std::move(*content)});
    }

    if (!problems.empty()) {
        std::string message;
        for (const std::string& p : problems) message += (message.empty() ? "" : "\n") + p;
        return std::unexpected(message);
    }
    return files;
}

// Hands over the same four parts that generated_source writes out as constants, here taken from
// memory.
bundle::AssetBundle PackedBundle::view() const {
    return bundle::AssetBundle(blob, slots, displacements, script_hash_views);
}

// The files must have distinct keys, or build_key_table refuses them. Everything in the result
// follows slot order except the script hashes, which are sorted.
std::expected<PackedBundle, std::string> pack_bundle(std::span<const SourceFile> files,
                                                     const std::optional<fs::path>& cache_dir) {
    std::vector<std::string> keys;
    for (const SourceFile& f : files) keys.push_back(f.key);
    auto table = build_key_table(keys);
    if (!table) return std::unexpected(table.error());

    // Quality 11 is slow on large files, so compress on a few threads and
    // reuse what an earlier build already compressed.
    std::vector<std::string> compressed(files.size());
    // Each index is handed out once, so no two workers write the same element of compressed and
    // that vector needs no lock.
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::string failure;
    const auto work = [&] {
        for (std::size_t i; (i = next++) < files.size();) {
            try {
                if (!cache_dir) {
                    compressed[i] = brotli_compress(files[i].content);
                    continue;
                }
                // Named after the content, so a renamed page still finds its entry. The
                // compression settings are not part of the name: after changing them in
                // brotli_compress, an existing cache has to be emptied.
                const fs::path cached = *cache_dir / (sha256_hex(files[i].content) + ".br");
                if (fs::exists(cached)) {
                    compressed[i] = read_file(cached);
                } else {
                    compressed[i] = brotli_compress(files[i].content);
                    write_file_atomically(cached, compressed[i]);
                }
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the program, so it is kept as
                // text instead. The worker goes on with the next file, and if several fail the
                // last one recorded is reported.
                std::lock_guard lock(failure_lock);
                failure = files[i].key + ": " + e.what();
            }
        }
    };
    if (cache_dir) fs::create_directories(*cache_dir);
    {
        // hardware_concurrency may return 0, which the clamp raises to 1. This thread works too:
        // on 8 cores count is 4, so three threads are started.
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        // The jthreads join at the end of this block, so compressed is complete and failure can be
        // read below without the lock.
        std::vector<std::jthread> workers;
        for (unsigned t = 1; t < count; ++t) workers.emplace_back(work);
        work();
    }
    if (!failure.empty()) return std::unexpected(failure);

    PackedBundle out;
    out.displacements = table->displacements;
    out.keys.reserve(files.size());
    // There are as many slots as keys, so each slot holds a valid index. The offset is the blob's
    // length before appending: compressed sizes 100 and 40 get offsets 0 and 100.
    for (std::size_t slot = 0; slot < files.size(); ++slot) {
        const std::size_t i = table->slot_to_key[slot];
        out.keys.push_back(files[i].key);
        out.slots.push_back(bundle::BundleEntry{{}, out.blob.size(), compressed[i].size()});
        out.blob += compressed[i];
    }
    // The keys are filled in only after out.keys has all its strings, because growing the vector
    // could move them away from entries that refer to them.
    for (std::size_t slot = 0; slot < files.size(); ++slot) out.slots[slot].key = out.keys[slot];

    for (const SourceFile& f : files) {
        // Hashes the text after folding and before compression, which is the script as a browser
        // sees it.
        if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) out.script_hashes.push_back(script_hash(f.content));
    }
    // Sorting makes the list independent of manifest order. It has to come before the views are
    // made, since it moves the strings about.
    std::sort(out.script_hashes.begin(), out.script_hashes.end());
    out.script_hash_views.assign(out.script_hashes.begin(), out.script_hashes.end());
    return out;
}

std::expected<std::string, std::string> generated_source(const PackedBundle& bundle, std::string_view function,
                                                         const fs::path& blob_path) {
    std::string ns, name(function);
    // Splits at the last "::", so "a::b::page" gives the namespace "a::b" and the name "page".
    // Without a "::" the function lands in the global namespace.
    if (const std::size_t sep = function.rfind("::"); sep != std::string_view::npos) {
        ns = function.substr(0, sep);
        name = function.substr(sep + 2);
    }
    std::string symbol = "qm_bundle_blob_";
    // Each colon becomes one underscore, so "a::page" gives qm_bundle_blob_a__page. The name
    // differs by function, which lets several bundles be linked together.
    for (char c : std::string(function)) symbol += c == ':' ? '_' : c;
    std::string ns_check = ns;
    // Joining the parts with "_" lets one identifier test cover the namespace: "a::b" is tested as
    // "a_b", while a stray single ':' remains and fails.
    for (std::size_t at; (at = ns_check.find("::")) != std::string::npos;) ns_check.replace(at, 2, "_");
    if (!is_identifier(name) || (!ns.empty() && !is_identifier(ns_check)))
        return std::unexpected("\"" + std::string(function) + "\" is not a qualified function name");
    const std::string blob = blob_path.string();
    // The path is pasted into an assembler string inside a C++ string without escaping, so
    // characters that would end or alter either one are refused.
    if (blob.find_first_of("\"\\\n") != std::string::npos)
        return std::unexpected("the blob path " + blob + " cannot be named in an .incbin directive");

    std::ostringstream out;
    // The blob's digest makes this source change whenever the blob does, so the
    // object that includes it is always rebuilt.
    out << "// Generated by bundle-pack; change the pages or the manifest instead.\n"
        << "// blob sha256 " << sha256_hex(bundle.blob) << "\n\n"
        << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
           "#include \"bundle/asset_bundle.h\"\n\n";
    // The section is pushed and popped so that the compiler's own output goes on where it was. The
    // backslashes are doubled because this text is itself a string literal in the generated
    // source, read again by the assembler.
    out << "__asm__(\n"
        << "    \".pushsection .rodata." << symbol << ",\\\"a\\\",@progbits\\n\"\n"
        << "    \".balign 16\\n\"\n"
        << "    \".globl " << symbol << "\\n\"\n"
        << "    \".hidden " << symbol << "\\n\"\n"
        << "    \".type " << symbol << ", @object\\n\"\n"
        << "    \"" << symbol << ":\\n\"\n"
        << "    \".incbin \\\"" << blob << "\\\"\\n\"\n"
        << "    \".size " << symbol << ", . - " << symbol << "\\n\"\n"
        << "    \".popsection\\n\");\n\n";
    // C linkage keeps the compiler from mangling the name, so it matches the label defined in the
    // assembler block.
    out << "extern \"C\" const unsigned char " << symbol << "[];\n\nnamespace {\n\n";
    // C++ has no arrays of length zero, so an empty bundle gets empty spans under the same names
    // and the function below needs no special case.
    if (bundle.slots.empty()) {
        out << "constexpr std::span<const qm::bundle::BundleEntry> kSlots{};\n"
               "constexpr std::span<const std::uint32_t> kDisplacements{};\n";
    } else {
        out << "constexpr qm::bundle::BundleEntry kSlots[] = {\n";
        for (const auto& e : bundle.slots)
            out << "    {" << cpp_literal(e.key) << ", " << e.offset << "u, " << e.size << "u},\n";
        out << "};\n\nconstexpr std::uint32_t kDisplacements[] = {";
        // Starts a new line before every twelfth number, beginning with the first.
        for (std::size_t i = 0; i < bundle.displacements.size(); ++i)
            out << (i % 12 == 0 ? "\n    " : " ") << bundle.displacements[i] << "u,";
        out << "\n};\n";
    }
    if (bundle.script_hashes.empty()) {
        out << "constexpr std::span<const std::string_view> kScriptHashes{};\n";
    } else {
        out << "\nconstexpr std::string_view kScriptHashes[] = {\n";
        for (const auto& h : bundle.script_hashes) out << "    " << cpp_literal(h) << ",\n";
        out << "};\n";
    }
    out << "\n}  // namespace\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n\n";
    // The function-local static is built on the first call and shared by later ones. The blob's
    // length is written as a number because the extern array has no known size in C++.
    out << "const qm::bundle::AssetBundle& " << name << "() {\n"
        << "    static const qm::bundle::AssetBundle bundle(\n"
        << "        std::string_view(reinterpret_cast<const char*>(" << symbol << "), " << bundle.blob.size()
        << "u),\n"
        << "        kSlots, kDisplacements, kScriptHashes);\n"
        << "    return bundle;\n}\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
    return out.str();
}

}  // namespace qm::bundle_pack
