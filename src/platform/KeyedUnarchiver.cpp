/*
 * Checks an encoded object's dictionary and class once at construction, then answers typed reads
 * from it. Every failure, whether from the constructor, a typed read or a nested object, lands in
 * one error string that keeps the first reason, and the template helpers turn a failed decoder
 * into an empty result.
 */
#include "platform/KeyedUnarchiver.h"

#include <fmt/format.h>

#include "platform/KeyedArchiver.h"
#include "platform/PropertyList.h"

namespace orv::platform {

KeyedUnarchiver::KeyedUnarchiver(const Value& encodedObject, const std::string& expectedClass)
    : className_(expectedClass) {
    // A value that is not a dictionary leaves object_ null, so every later read answers null or
    // missing.
    object_ = encodedObject.dictionary();
    if (!object_) {
        failWithError(fmt::format("expected an archived {}", expectedClass));
        return;
    }
    const std::string* name = (*object_)[KeyedArchiver::kClassKey].string();
    if (!name || *name != expectedClass)
        failWithError(
            fmt::format("expected an archived {}, found {}", expectedClass, name ? *name : "no class"));
}

void KeyedUnarchiver::failWithError(const std::string& reason) {
    // A later failure never replaces the first reason; an empty reason still marks the decoder
    // failed.
    if (error_.empty()) error_ = reason.empty() ? "archive damaged" : reason;
}

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const {
    return object_ && object_->contains(key);
}

const Value& KeyedUnarchiver::decodeObject(const std::string& key) const {
    return object_ ? (*object_)[key] : Value::null();
}

// A missing or null value answers nullptr without failing; any type other than a or b fails with a
// reason such as "<class>.title: expected a string" when a number is stored under title.
const Value* KeyedUnarchiver::typed(const std::string& key, Value::Type a, Value::Type b, const char* kind) {
    const Value& v = decodeObject(key);
    if (v.isNull()) return nullptr;
    if (v.type() != a && v.type() != b) {
        failWithError(fmt::format("{}.{}: expected {}", className_, key, kind));
        return nullptr;
    }
    return &v;
}

std::optional<std::string> KeyedUnarchiver::decodeString(const std::string& key) {
    const Value* v = typed(key, Value::Type::String, Value::Type::String, "a string");
    // typed() has already checked that the value is a string, so the string pointer is present.
    return v ? std::optional<std::string>(*v->string()) : std::nullopt;
}

std::optional<Date> KeyedUnarchiver::decodeDate(const std::string& key) {
    const Value* v = typed(key, Value::Type::Date, Value::Type::Date, "a date");
    return v ? v->date() : std::nullopt;
}

int64_t KeyedUnarchiver::decodeInt64(const std::string& key) {
    const Value* v = typed(key, Value::Type::Integer, Value::Type::Bool, "an integer");
    return v ? *v->integer() : 0;
}

bool KeyedUnarchiver::decodeBool(const std::string& key) {
    const Value* v = typed(key, Value::Type::Bool, Value::Type::Integer, "a boolean");
    return v ? *v->boolean() : false;
}

const ValueArray* KeyedUnarchiver::decodeArray(const std::string& key) {
    const Value* v = typed(key, Value::Type::Array, Value::Type::Array, "an array");
    return v ? v->array() : nullptr;
}

const ValueDictionary* KeyedUnarchiver::decodeDictionary(const std::string& key) {
    const Value* v = typed(key, Value::Type::Dictionary, Value::Type::Dictionary, "a dictionary");
    return v ? v->dictionary() : nullptr;
}

std::optional<std::string> KeyedUnarchiver::decodeUnkeyedString() {
    // Unlike keyed reads, a missing unkeyed value fails the decoder rather than reading as null.
    if (!containsValueForKey(KeyedArchiver::kUnkeyedKey)) {
        failWithError(fmt::format("{}: missing value", className_));
        return std::nullopt;
    }
    return decodeString(KeyedArchiver::kUnkeyedKey);
}

std::optional<Value> KeyedUnarchiver::rootObjectWithData(const Bytes& data, std::string* error) {
    std::string reason;
    auto plist = PropertyList::propertyListWithData(data, &reason);
    if (!plist) {
        if (error) *error = "archive damaged: " + reason;
        return std::nullopt;
    }
    // The data must parse, carry this application's archiver name and hold a dictionary under
    // $top.root, checked in that order; the first failed check sets the reason.
    const std::string* archiver = (*plist)["$archiver"].string();
    if (!archiver || *archiver != KeyedArchiver::kArchiverName) {
        if (error) *error = "not an archive of this application";
        return std::nullopt;
    }
    const Value& root = (*plist)["$top"]["root"];
    if (!root.isDictionary()) {
        if (error) *error = "archive damaged: no root object";
        return std::nullopt;
    }
    return root;
}

}  // namespace orv::platform
