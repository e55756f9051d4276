#pragma once
// A JSON value as this program reads and builds it.
//
// Objects are a list of members in the order they are held. The text reader
// keeps them in document order, repeated keys included, so that record
// readers can see a key given twice. A generic value (a free object built key
// by key, or read with read_generic) holds its keys once each, in ascending
// byte order.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::records {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
public:
    enum class Kind : std::uint8_t {
        null,
        boolean,
        unsigned_integer,  // 0 .. 2^64-1
        negative_integer,  // -2^63 .. -1
        floating,          // a fraction, an exponent, or an integer beyond 64 bits
        string,
        array,
        object,
    };

    // Defined below Member, where Object is a complete type.
    Value();  // null
    Value(std::nullptr_t);
    Value(bool b);
    Value(const char* s);
    Value(std::string s);
    Value(std::string_view s);
    Value(Array a);
    Value(Object o);

    static Value unsigned_integer(std::uint64_t v);
    // Any signed integer; non-negative ones are held as unsigned.
    static Value integer(std::int64_t v);
    static Value floating(double v);
    static Value array();
    static Value object();

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_integer() const { return kind() == Kind::unsigned_integer || kind() == Kind::negative_integer; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    // Accessors for the held kind; asking for another kind is a programming fault.
    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
    double as_double() const { return std::get<double>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // The value of the last member named `key`, or nullptr (also when this is
    // not an object). With repeated keys the later one wins, as in a map.
    const Value* find(std::string_view key) const;

    // Generic-object building: inserts or replaces `key`, keeping the keys in
    // ascending byte order. Turns a null value into an empty object first.
    Value& set(std::string key, Value value);
    // Array building: appends. Turns a null value into an empty array first.
    Value& push(Value value);

    friend bool operator==(const Value&, const Value&);

private:
    // The order of the alternatives is the order of Kind.
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

}  // namespace qm::records
