#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace orv::platform {

// Writes one object of a keyed archive: a dictionary that names the object's class under
// "$class" and holds its values under their archive keys. Objects nest as dictionaries;
// the archive as a whole is a binary property list.
class KeyedArchiver {
public:
    static constexpr const char* kClassKey = "$class";
    static constexpr const char* kUnkeyedKey = "$0";
    static constexpr const char* kArchiverName = "OrvanelleKeyedArchiver";

    explicit KeyedArchiver(std::string className);

    // A null object is left out, as a missing key decodes to null.
    void encodeObject(const Value& object, const std::string& key);
    void encodeString(const std::optional<std::string>& string, const std::string& key);
    void encodeDate(const std::optional<Date>& date, const std::string& key);
    void encodeInt64(int64_t value, const std::string& key) { encodeObject(Value(value), key); }
    void encodeBool(bool value, const std::string& key) { encodeObject(Value(value), key); }
    // The single value of an object that archives itself without keys.
    void encodeUnkeyedObject(const Value& object) { encodeObject(object, kUnkeyedKey); }

    // An archivable object (one with `void encodeWithCoder(KeyedArchiver&) const`) as a
    // nested object; null pointers are left out.
    template <class Ptr>
    void encodeArchivable(const Ptr& object, const std::string& key) {
        if (object) encodeObject(encodedObject(*object), key);
    }

    template <class T>
    static Value encodedObject(const T& object) {
        KeyedArchiver coder(T::kArchiveClassName);
        object.encodeWithCoder(coder);
        return coder.encodedValue();
    }

    Value encodedValue() const { return Value(object_); }

    // The archive of a root object; nullopt (and a reason) when a value cannot be stored.
    static std::optional<Bytes> archivedDataWithEncodedObject(const Value& root,
                                                              std::string* error = nullptr);

    template <class T>
    static std::optional<Bytes> archivedDataWithRootObject(const T& object, std::string* error = nullptr) {
        return archivedDataWithEncodedObject(encodedObject(object), error);
    }

private:
    ValueDictionary object_;
};

}  // namespace orv::platform
