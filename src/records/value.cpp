/*
 * Builds, searches and compares JSON values, with set keeping an object's keys sorted while find
 * also copes with unsorted, repeated ones.
 */
#include "records/value.h"

#include <algorithm>

namespace qm::records {

Value Value::unsigned_integer(std::uint64_t v) {
    Value out;
    out.data_ = v;
    return out;
}

Value Value::integer(std::int64_t v) {
    Value out;
    // Zero and up go to the unsigned alternative, so integer(5) equals unsigned_integer(5).
    if (v < 0) {
        out.data_ = v;
    } else {
        out.data_ = static_cast<std::uint64_t>(v);
    }
    return out;
}

Value Value::floating(double v) {
    Value out;
    out.data_ = v;
    return out;
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const Object& members = as_object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

Value& Value::set(std::string key, Value value) {
    // Null alone is converted; any other non-object makes as_object throw.
    if (is_null()) data_ = Object{};
    Object& members = as_object();
    // The binary search needs sorted keys, so do not call set on an object kept in document order.
    auto at = std::lower_bound(members.begin(), members.end(), key,
                               [](const Member& m, const std::string& k) { return m.key < k; });
    if (at != members.end() && at->key == key) {
        at->value = std::move(value);
    } else {
        members.insert(at, Member{std::move(key), std::move(value)});
    }
    return *this;
}

Value& Value::push(Value value) {
    if (is_null()) data_ = Array{};
    as_array().push_back(std::move(value));
    return *this;
}

// Kinds must match too: unsigned 1 differs from floating 1.0, and member order counts.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace qm::records
