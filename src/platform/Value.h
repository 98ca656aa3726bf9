#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orv::platform {

class Value;
using ValueArray = std::vector<Value>;
using Bytes = std::vector<uint8_t>;
using Date = std::chrono::system_clock::time_point;

// A dictionary that keeps its keys in insertion order (property lists and the capability
// tables depend on key order: the first matching alias wins).
class ValueDictionary {
public:
    using Entry = std::pair<std::string, Value>;

    ValueDictionary() = default;
    ValueDictionary(std::initializer_list<Entry> entries);

    const Value* find(const std::string& key) const;
    Value* find(const std::string& key);
    // The value for key, or a null Value when missing.
    const Value& operator[](const std::string& key) const;
    bool contains(const std::string& key) const { return find(key) != nullptr; }
    // Replaces in place (keeping the key's position) or appends.
    void set(const std::string& key, Value value);
    bool remove(const std::string& key);
    // Out of line: Value is still incomplete here, which clang's library checks refuse.
    void clear();
    size_t size() const;
    bool empty() const;
    std::vector<std::string> keys() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;
    std::vector<Entry>::iterator begin();
    std::vector<Entry>::iterator end();

    bool operator==(const ValueDictionary& other) const;

private:
    std::vector<Entry> entries_;
};

// The dynamic value of property lists, defaults and user-info dictionaries: null, bool,
// integer, real, string, bytes, date, array or ordered dictionary.
class Value {
public:
    enum class Type { Null, Bool, Integer, Real, String, Bytes, Date, Array, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t(i)) {}
    Value(long i) : v_(int64_t(i)) {}
    Value(long long i) : v_(int64_t(i)) {}
    Value(unsigned i) : v_(int64_t(i)) {}
    Value(unsigned long i) : v_(int64_t(i)) {}
    Value(unsigned long long i) : v_(int64_t(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(Date d) : v_(d) {}
    Value(ValueArray a);
    Value(ValueDictionary d);

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isBool() || isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isBytes() const { return type() == Type::Bytes; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }

    // Strict access: empty or null when the value is of another type (numbers convert
    // among themselves, as a number object answers any numeric accessor).
    std::optional<bool> boolean() const;
    std::optional<int64_t> integer() const;
    std::optional<double> real() const;
    const std::string* string() const;
    const Bytes* bytes() const;
    std::optional<Date> date() const;
    const ValueArray* array() const;
    ValueArray* array();
    const ValueDictionary* dictionary() const;
    ValueDictionary* dictionary();

    // Lenient conversions in the manner of the original's boolValue/integerValue/
    // stringValue: strings are parsed, missing values answer zero or empty.
    bool boolValue() const;
    int64_t integerValue() const;
    double doubleValue() const;
    std::string stringValue() const;

    // Dictionary member, or a null Value.
    const Value& operator[](const std::string& key) const;

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

    // JSON form used by the defaults file. Bytes and dates, which JSON lacks, are written
    // as {"$data": base64} and {"$date": seconds since 1970}.
    nlohmann::json toJson() const;
    static Value fromJson(const nlohmann::json& json);

    static const Value& null();

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Date, ValueArray, ValueDictionary>
        v_;
};

}  // namespace orv::platform
