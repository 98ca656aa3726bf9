#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/Value.h"

namespace orv::platform {

// Reads one object of a keyed archive written by KeyedArchiver. A missing key reads as
// zero, false or null; a value of the wrong kind, a wrong class or a damaged archive makes
// the decoder fail with a reason, and the object that used it answers null.
class KeyedUnarchiver {
public:
    KeyedUnarchiver(const Value& encodedObject, const std::string& expectedClass);

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // Keeps the first reason.
    void failWithError(const std::string& reason);

    bool containsValueForKey(const std::string& key) const;
    // The raw value, or null when missing.
    const Value& decodeObject(const std::string& key) const;
    std::optional<std::string> decodeString(const std::string& key);
    std::optional<Date> decodeDate(const std::string& key);
    int64_t decodeInt64(const std::string& key);
    bool decodeBool(const std::string& key);
    const ValueArray* decodeArray(const std::string& key);
    const ValueDictionary* decodeDictionary(const std::string& key);
    std::optional<std::string> decodeUnkeyedString();

    // A nested archivable object: T::initWithCoder(KeyedUnarchiver&) decodes it. A failure
    // inside it fails this decoder too.
    template <class T>
    auto decodeArchivable(const Value& encoded, const std::string& key) {
        KeyedUnarchiver child(encoded, T::kArchiveClassName);
        auto object = child.failed() ? decltype(T::initWithCoder(child)){} : T::initWithCoder(child);
        if (child.failed()) {
            failWithError(key + ": " + child.error());
            return decltype(T::initWithCoder(child)){};
        }
        return object;
    }
    template <class T>
    auto decodeArchivableForKey(const std::string& key) {
        return decodeArchivable<T>(decodeObject(key), key);
    }

    // The root value of an archive, or nullopt and a reason.
    static std::optional<Value> rootObjectWithData(const Bytes& data, std::string* error = nullptr);

    template <class T>
    static auto unarchiveObjectWithData(const Bytes& data, std::string* error = nullptr) {
        std::string reason;
        using Result = decltype(T::initWithCoder(std::declval<KeyedUnarchiver&>()));
        auto root = rootObjectWithData(data, &reason);
        if (!root) {
            if (error) *error = reason;
            return Result{};
        }
        KeyedUnarchiver coder(*root, T::kArchiveClassName);
        Result object = coder.failed() ? Result{} : T::initWithCoder(coder);
        if (coder.failed()) {
            if (error) *error = coder.error();
            return Result{};
        }
        return object;
    }

private:
    const Value* typed(const std::string& key, Value::Type a, Value::Type b, const char* kind);

    const ValueDictionary* object_ = nullptr;
    std::string className_;
    std::string error_;
};

}  // namespace orv::platform
