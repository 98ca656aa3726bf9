/*
 * Holds a variant Value (null, bool, integer, real, string, bytes, date, array or dictionary) with
 * lenient conversions between the kinds and a JSON form. ValueDictionary keeps entries in
 * insertion order in a vector and looks keys up one by one, so set replaces in place and never
 * duplicates a key. toJson writes bytes and dates as one-key objects under "$data" and "$date",
 * and fromJson turns such objects back. Both stop at kMaxNestingDepth: toJson writes null in place
 * of deeper items, while fromJson rejects the whole input, which UserDefaults treats as a damaged
 * file.
 */
#include "platform/Value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/PeerInput.h"

namespace orv::platform {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const Bytes& in) {
    std::string out;
    // Every three bytes give four characters, and a short tail is padded to four. For example, 4
    // bytes reserve (4 + 2) / 3 * 4 = 8 characters, and the last byte gives two characters and
    // "==".
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kB64[n >> 18];
        out += kB64[(n >> 12) & 63];
        out += kB64[(n >> 6) & 63];
        out += kB64[n & 63];
    }
    // With one byte left over, its 8 bits fill two characters and padding completes the group.
    // With two left, they give three characters and one "=".
    if (i + 1 == in.size()) {
        uint32_t n = in[i] << 16;
        out += kB64[n >> 18];
        out += kB64[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
        out += kB64[n >> 18];
        out += kB64[(n >> 12) & 63];
        out += kB64[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> unbase64(const std::string& in) {
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        // Decoding stops at the first "=", and whatever follows it is ignored.
        if (c == '=') break;
        // The NUL byte is refused before strchr is called, because strchr would otherwise find the
        // table's terminating NUL and accept it.
        const char* p = c ? std::strchr(kB64, c) : nullptr;
        if (!p) return std::nullopt;
        acc = (acc << 6) | uint32_t(p - kB64);
        bits += 6;
        // Each character adds 6 bits, and a byte is taken out once 8 are held. Four characters
        // give 24 bits and three bytes; two characters give one byte, and the 4 bits left over are
        // dropped. Only the low bits of acc are read, so older bits shifting out of it do no harm.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

// ---- ValueDictionary --------------------------------------------------------------------

ValueDictionary::ValueDictionary(std::initializer_list<Entry> entries) {
    // Goes through set, so a key given twice keeps its first position and its last value.
    for (const auto& e : entries) set(e.first, e.second);
}

const Value* ValueDictionary::find(const std::string& key) const {
    // Lookup is linear in the number of entries.
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value* ValueDictionary::find(const std::string& key) {
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

const Value& ValueDictionary::operator[](const std::string& key) const {
    const Value* v = find(key);
    // A missing key gives the shared null value and never adds an entry.
    return v ? *v : Value::null();
}

void ValueDictionary::set(const std::string& key, Value value) {
    // An existing key keeps its place in the order; a new key goes to the end.
    if (Value* v = find(key)) *v = std::move(value);
    else entries_.emplace_back(key, std::move(value));
}

void ValueDictionary::clear() { entries_.clear(); }
size_t ValueDictionary::size() const { return entries_.size(); }
bool ValueDictionary::empty() const { return entries_.empty(); }
std::vector<ValueDictionary::Entry>::const_iterator ValueDictionary::begin() const {
    return entries_.begin();
}
std::vector<ValueDictionary::Entry>::const_iterator ValueDictionary::end() const { return entries_.end(); }
std::vector<ValueDictionary::Entry>::iterator ValueDictionary::begin() { return entries_.begin(); }
std::vector<ValueDictionary::Entry>::iterator ValueDictionary::end() { return entries_.end(); }

// Keys are unique, so removing the first match removes the key. The answer says whether it was
// there.
bool ValueDictionary::remove(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::string> ValueDictionary::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

bool ValueDictionary::operator==(const ValueDictionary& other) const {
    // Dictionaries compare by content, not by key order.
    if (size() != other.size()) return false;
    // With equal sizes and unique keys, finding each entry of this dictionary in the other with an
    // equal value proves that both hold the same pairs.
    for (const auto& e : entries_) {
        const Value* v = other.find(e.first);
        if (!v || *v != e.second) return false;
    }
    return true;
}

// ---- Value ------------------------------------------------------------------------------

Value::Value(ValueArray a) : v_(std::move(a)) {}
Value::Value(ValueDictionary d) : v_(std::move(d)) {}

const Value& Value::null() {
    // One shared null lives for the whole process, so the references to it that operator[] returns
    // stay valid.
    static const Value kNull;
    return kNull;
}

std::optional<bool> Value::boolean() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_);
        // Any non-zero number is true, NaN included, since NaN compares unequal to 0.0.
        case Type::Integer: return std::get<int64_t>(v_) != 0;
        case Type::Real: return std::get<double>(v_) != 0.0;
        default: return std::nullopt;
    }
}

std::optional<int64_t> Value::integer() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer: return std::get<int64_t>(v_);
        case Type::Real: {
            double d = std::get<double>(v_);
            // Non-finite reals give 0. Finite ones are truncated toward zero, so -2.7 gives -2.
            if (!std::isfinite(d)) return 0;
            return static_cast<int64_t>(d);
        }
        default: return std::nullopt;
    }
}

std::optional<double> Value::real() const {
    switch (type()) {
        case Type::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
        case Type::Integer: return static_cast<double>(std::get<int64_t>(v_));
        case Type::Real: return std::get<double>(v_);
        default: return std::nullopt;
    }
}

const std::string* Value::string() const { return std::get_if<std::string>(&v_); }
const Bytes* Value::bytes() const { return std::get_if<Bytes>(&v_); }
std::optional<Date> Value::date() const {
    if (auto d = std::get_if<Date>(&v_)) return *d;
    return std::nullopt;
}
const ValueArray* Value::array() const { return std::get_if<ValueArray>(&v_); }
ValueArray* Value::array() { return std::get_if<ValueArray>(&v_); }
const ValueDictionary* Value::dictionary() const { return std::get_if<ValueDictionary>(&v_); }
ValueDictionary* Value::dictionary() { return std::get_if<ValueDictionary>(&v_); }

bool Value::boolValue() const {
    if (auto b = boolean()) return *b;
    if (const std::string* s = string()) {
        // A string is true when it begins (after blanks) with Y, y, T, t or a non-zero digit.
        for (char c : *s) {
            // Signs and leading zeros are skipped as well, so "007" and "-1" are true, while "0",
            // "00" and "" are false. "no" and "false" fail at their first letter.
            if (c == ' ' || c == '\t' || c == '+' || c == '-' || c == '0') continue;
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
    }
    return false;
}

int64_t Value::integerValue() const {
    if (auto i = integer()) return *i;
    if (const std::string* s = string()) {
        // Leading blanks, tabs and newlines and one plus sign are skipped, since from_chars takes
        // neither. Parsing stops at the first non-digit, so " +42abc" gives 42. A failed or
        // out-of-range parse leaves out at 0, so "abc" and "99999999999999999999" both give 0.
        size_t start = s->find_first_not_of(" \t\n");
        if (start == std::string::npos) return 0;
        const char* b = s->data() + start;
        if (*b == '+') ++b;
        int64_t out = 0;
        std::from_chars(b, s->data() + s->size(), out);
        return out;
    }
    return 0;
}

double Value::doubleValue() const {
    if (auto d = real()) return *d;
    if (const std::string* s = string()) {
        // stod throws on text that is not a number or is out of range, and both cases give 0.0. It
        // skips leading blanks and stops at trailing text, so "1.5x" gives 1.5.
        try {
            return std::stod(*s);
        } catch (...) {
            return 0.0;
        }
    }
    return 0.0;
}

std::string Value::stringValue() const {
    switch (type()) {
        // Bools print as "1" and "0", and reals in fmt's shortest form that reads back the same,
        // such as 0.5 as "0.5". Bytes, dates, arrays and dictionaries give an empty string.
        case Type::String: return std::get<std::string>(v_);
        case Type::Bool: return std::get<bool>(v_) ? "1" : "0";
        case Type::Integer: return std::to_string(std::get<int64_t>(v_));
        case Type::Real: return fmt::format("{}", std::get<double>(v_));
        default: return {};
    }
}

const Value& Value::operator[](const std::string& key) const {
    // Reads a key of a dictionary value; any other kind, and a missing key, give the shared null.
    if (const ValueDictionary* d = dictionary()) return (*d)[key];
    return null();
}

bool Value::operator==(const Value& other) const {
    // Numbers of different kinds compare as doubles, so integer 3 equals real 3.0. Values of the
    // same kind compare through the variant, so a real NaN never equals itself.
    if (isNumber() && other.isNumber() && type() != other.type()) {
        return *real() == *other.real();
    }
    return v_ == other.v_;
}

namespace {

// Strings that are not UTF-8 are written as Latin-1, and what nests deeper than
// kMaxNestingDepth as null: the result can always be dumped, and read back by fromJson.
nlohmann::json toJsonWithin(const Value& value, int depth) {
    using nlohmann::json;
    // Scalars are written at any depth. Only arrays, dictionaries, bytes and dates at or past the
    // limit become null, since each of them would add a level.
    const bool tooDeep = depth >= kMaxNestingDepth;
    switch (value.type()) {
        case Value::Type::Null:
            return nullptr;
        case Value::Type::Bool:
            return *value.boolean();
        case Value::Type::Integer:
            return *value.integer();
        case Value::Type::Real:
            return *value.real();
        case Value::Type::String:
            return validUTF8(*value.string());
        case Value::Type::Bytes:
            if (tooDeep) return nullptr;
            // Bytes and dates become one-key objects, which fromJson recognises by that single
            // key.
            return json{{"$data", base64(*value.bytes())}};
        case Value::Type::Date: {
            if (tooDeep) return nullptr;
            // A date is written as seconds since the epoch in a double, fractions included.
            auto secs = std::chrono::duration<double>(value.date()->time_since_epoch()).count();
            return json{{"$date", secs}};
        }
        case Value::Type::Array: {
            if (tooDeep) return nullptr;
            json out = json::array();
            for (const auto& v : *value.array()) out.push_back(toJsonWithin(v, depth + 1));
            return out;
        }
        case Value::Type::Dictionary: {
            if (tooDeep) return nullptr;
            json out = json::object();
            // Keys pass through validUTF8 just as string values do, so the dump never meets
            // invalid UTF-8 in a key.
            for (const auto& [k, v] : *value.dictionary()) out[validUTF8(k)] = toJsonWithin(v, depth + 1);
            return out;
        }
    }
    return nullptr;
}

// Null for the whole value when it nests deeper than kMaxNestingDepth: malformed.
std::optional<Value> fromJsonWithin(const nlohmann::json& j, int depth) {
    using nlohmann::json;
    switch (j.type()) {
        case json::value_t::null: return Value();
        case json::value_t::boolean: return Value(j.get<bool>());
        case json::value_t::number_integer: return Value(j.get<int64_t>());
        case json::value_t::number_unsigned: return Value(static_cast<int64_t>(j.get<uint64_t>()));
        case json::value_t::number_float: return Value(j.get<double>());
        case json::value_t::string: return Value(j.get<std::string>());
        case json::value_t::array: {
            // Only arrays and objects count toward depth. Going one past the limit fails the whole
            // read rather than dropping that part.
            if (depth >= kMaxNestingDepth) return std::nullopt;
            ValueArray out;
            for (const auto& e : j) {
                auto item = fromJsonWithin(e, depth + 1);
                if (!item) return std::nullopt;
                out.push_back(std::move(*item));
            }
            return Value(std::move(out));
        }
        case json::value_t::object: {
            if (depth >= kMaxNestingDepth) return std::nullopt;
            // An object whose only key is "$data", holding a string that decodes, becomes Bytes.
            // If decoding fails, or other keys are present, the object is read as a plain
            // dictionary.
            if (j.size() == 1 && j.contains("$data") && j["$data"].is_string()) {
                if (auto b = unbase64(j["$data"].get<std::string>())) return Value(std::move(*b));
            }
            // An object whose only key is "$date", holding a number in range, becomes a Date. A
            // number out of range or not finite leaves it a dictionary holding that number.
            if (j.size() == 1 && j.contains("$date") && j["$date"].is_number()) {
                const double seconds = j["$date"].get<double>();
                // Within what a Date holds (about 292 years either side of 1970).
                if (std::isfinite(seconds) && std::abs(seconds) < 9.2e9) {
                    auto d = std::chrono::duration<double>(seconds);
                    return Value(Date(std::chrono::duration_cast<Date::duration>(d)));
                }
            }
            ValueDictionary out;
            // nlohmann::json keeps object keys in sorted order, so a loaded dictionary lists its
            // keys alphabetically, whatever their order in the file.
            for (auto it = j.begin(); it != j.end(); ++it) {
                auto item = fromJsonWithin(it.value(), depth + 1);
                if (!item) return std::nullopt;
                out.set(it.key(), std::move(*item));
            }
            return Value(std::move(out));
        }
        // Any other JSON type, such as binary, reads as null.
        default: return Value();
    }
}

}  // namespace

nlohmann::json Value::toJson() const { return toJsonWithin(*this, 0); }

// An input too deep anywhere comes back as one null Value. A caller expecting an object can tell
// this case apart because dictionary() then gives none.
Value Value::fromJson(const nlohmann::json& j) { return fromJsonWithin(j, 0).value_or(Value()); }

}  // namespace orv::platform
