// bundle-pack: packs the page files that a manifest lists into a blob and the
// C++ source that serves it as an AssetBundle. Run by the build.
//
//   bundle-pack --manifest FILE... --input DIR... --function QUALIFIED_NAME
//               --out-source FILE --out-blob FILE [--cache-dir DIR]
//               [--var NAME=VALUE]... [--var-file NAME=FILE]...

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "bundle-pack/pack.h"

namespace fs = std::filesystem;
using qm::bundle_pack::PackOptions;

namespace {

int fail(std::string_view message) {
    std::cerr << "bundle-pack: " << message << "\n";
    return 1;
}

// Splits at the first '=', so the value may hold more of them: "A=b=c" gives "A" and "b=c". An
// empty name is refused, an empty value is accepted, and the outputs stay untouched on failure.
bool split_assignment(std::string_view text, std::string& name, std::string& value) {
    const std::size_t eq = text.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

// Writes only when the content differs, so an unchanged bundle does not make
// everything that links it rebuild.
void write_if_changed(const fs::path& path, std::string_view data) {
    {
        // The inner block closes the old file before the rename below replaces it. A file that
        // cannot be opened counts as changed.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream old;
            old << in.rdbuf();
            if (old.view() == data) return;
        }
    }
    fs::create_directories(path.parent_path());
    // The temporary sits beside its target, so the rename stays within one file system and swaps
    // in the whole file at once.
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, path);
}

}  // namespace

// The try block spans the whole function, so an exception from the file system or the packing also
// ends as one message and exit status 1.
int main(int argc, char** argv) try {
    PackOptions options;
    std::string function;
    fs::path out_source, out_blob;
    std::optional<fs::path> cache_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Each option takes exactly one value, so a last argument standing alone is an error
        // whatever its name.
        if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
        const std::string value = argv[++i];
        std::string name, text;
        if (arg == "--manifest") {
            options.manifests.emplace_back(value);
        } else if (arg == "--input") {
            options.inputs.emplace_back(value);
        } else if (arg == "--function") {
            function = value;
        } else if (arg == "--out-source") {
            out_source = value;
        } else if (arg == "--out-blob") {
            out_blob = value;
        } else if (arg == "--cache-dir") {
            cache_dir = fs::path(value);
        } else if (arg == "--var" && split_assignment(value, name, text)) {
            options.vars[name] = text;
        } else if (arg == "--var-file" && split_assignment(value, name, text)) {
            // Only the first line counts, less its trailing spaces and carriage returns. An empty
            // file fails here, while a file with one blank line gives an empty value.
            std::ifstream in(text);
            std::string line;
            if (!in || !std::getline(in, line)) return fail("cannot read the value of " + name + " from " + text);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            options.vars[name] = line;
        } else {
            // A --var or --var-file whose value has no usable NAME= part also lands here, because
            // split_assignment is part of those conditions.
            return fail("unknown argument " + std::string(arg) + " " + value);
        }
    }
    if (options.manifests.empty() || function.empty() || out_source.empty() || out_blob.empty())
        return fail("--manifest, --function, --out-source and --out-blob are required");

    auto files = qm::bundle_pack::collect_files(options);
    if (!files) return fail("the bundle's inputs do not match its manifest:\n" + files.error());
    auto packed = qm::bundle_pack::pack_bundle(*files, cache_dir);
    if (!packed) return fail(packed.error());
    // The path is made absolute because the assembler would look up a relative .incbin name from
    // its own directories.
    auto source = qm::bundle_pack::generated_source(*packed, function, fs::absolute(out_blob));
    if (!source) return fail(source.error());

    // The blob goes first, so a new source never names a digest whose blob is not yet in place.
    write_if_changed(out_blob, packed->blob);
    write_if_changed(out_source, *source);
    return 0;
} catch (const std::exception& e) {
    return fail(e.what());
}
