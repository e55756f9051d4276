#include "records/json_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::records {
namespace {

using Json = nlohmann::json;

// Turns an object read in document order into its generic form: keys once
// each, the later value winning, in ascending byte order.
void make_generic(Object& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    auto out = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
        auto next = std::next(it);
        if (next != members.end() && next->key == it->key) continue;  // a later one wins
        if (out != it) *out = std::move(*it);
        ++out;
    }
    members.erase(out, members.end());
}

// Builds a Value from the parser's events with an explicit stack, so nesting
// costs heap, not call stack, and stops at max_depth.
class Builder final : public nlohmann::json_sax<Json> {
public:
    explicit Builder(bool generic) : generic_(generic) {}

    bool null() override { return put(Value()); }
    bool boolean(bool b) override { return put(Value(b)); }
    bool number_integer(number_integer_t v) override { return put(Value::integer(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value::unsigned_integer(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Value::floating(v)); }
    bool string(string_t& s) override { return put(Value(std::move(s))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value::object()); }
    bool key(string_t& k) override {
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() override {
        if (generic_) make_generic(stack_.back().container.as_object());
        return close();
    }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(e.id == 406 ? "number out of range" : "invalid JSON");
    }

    std::optional<Value> root;
    std::string error;

private:
    struct Frame {
        Value container;
        std::string key;  // the pending key of an object
    };

    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }

    bool put(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (top.container.is_array()) {
            top.container.as_array().push_back(std::move(v));
        } else {
            top.container.as_object().push_back(Member{std::move(top.key), std::move(v)});
        }
        return true;
    }

    bool open(Value container) {
        if (stack_.size() >= max_depth) return fail("nesting deeper than 127 levels");
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }

    bool close() {
        Value done = std::move(stack_.back().container);
        stack_.pop_back();
        return put(std::move(done));
    }

    bool generic_;
    std::vector<Frame> stack_;
};

std::expected<Value, std::string> read(std::string_view text, bool generic) {
    // The parser skips a leading byte-order mark and takes a NUL byte for the
    // end of the input; neither belongs in JSON text, and no NUL byte can
    // stand anywhere in valid JSON text, so both are refused up front.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
        return std::unexpected("byte-order mark before the value");
    }
    if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte in the text");

    Builder builder(generic);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !builder.root) {
        return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    }
    return std::move(*builder.root);
}

}  // namespace

std::expected<Value, std::string> read_document(std::string_view text) { return read(text, false); }

std::expected<Value, std::string> read_generic(std::string_view text) { return read(text, true); }

}  // namespace qm::records
