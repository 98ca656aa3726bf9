/*
 * Builds one archived object as a dictionary whose "$class" entry names its class and whose other
 * entries hold only the values given, then wraps a root object with the archiver name and version
 * and writes it as a binary property list.
 */
#include "platform/KeyedArchiver.h"

#include "platform/PropertyList.h"

namespace orv::platform {

KeyedArchiver::KeyedArchiver(std::string className) { object_.set(kClassKey, Value(std::move(className))); }

void KeyedArchiver::encodeObject(const Value& object, const std::string& key) {
    if (object.isNull()) return;
    object_.set(key, object);
}

void KeyedArchiver::encodeString(const std::optional<std::string>& string, const std::string& key) {
    if (string) object_.set(key, Value(*string));
}

void KeyedArchiver::encodeDate(const std::optional<Date>& date, const std::string& key) {
    if (date) object_.set(key, Value(*date));
}

std::optional<Bytes> KeyedArchiver::archivedDataWithEncodedObject(const Value& root, std::string* error) {
    // Decoding accepts data only when "$archiver" equals this name.
    ValueDictionary archive{
        {"$archiver", kArchiverName}, {"$version", 1}, {"$top", ValueDictionary{{"root", root}}}};
    return PropertyList::dataWithPropertyList(Value(std::move(archive)), PropertyList::Format::Binary, error);
}

}  // namespace orv::platform
