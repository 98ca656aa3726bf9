/*
 * Converts Value trees to and from property-list bytes in XML or binary form through libplist.
 * Writing builds a libplist tree with toPlist, refusing nulls, nesting beyond kMaxDepth and dates
 * outside the 32-bit range, then serialises it. Reading first checks size, then runs a cheap
 * non-recursive pre-scan (xmlNestingWithin or binaryWalkable) so that overly deep or malformed
 * input is refused before libplist's recursive parser sees it. Only then does it parse and convert
 * the tree back with fromPlist. Every failure returns nullopt or null and stores a reason through
 * the optional error pointer.
 */
#include "platform/PropertyList.h"

#include <fmt/format.h>
#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/PeerInput.h"

namespace orv::platform {

namespace {

// Property-list dates count from 2001-01-01 UTC.
constexpr int64_t kPlistEpochOffsetSeconds = 978307200;
// Deeper trees than this are refused rather than recursed into (libplist itself recurses too).
constexpr int kMaxDepth = kMaxNestingDepth;

// Frees a whole libplist tree, so an early return never leaks a partly built or parsed tree.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Element nesting of XML text, counted without parsing it.
bool xmlNestingWithin(std::string_view text, int limit) {
    // Only start tags raise the depth and only end tags lower it. For
    // <plist><dict><key>a</key><true/></dict></plist> the depth peaks at 3 (plist, dict, key).
    int depth = 0;
    size_t at = 0;
    auto skipPast = [&](std::string_view end) {
        const size_t found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.substr(0, 4) == "<!--") {
            skipPast("-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            skipPast("]]>");
        } else if (rest.substr(0, 2) == "<?") {
            skipPast("?>");
        } else if (rest.substr(0, 2) == "<!" || rest.substr(0, 2) == "</") {
            // Markup starting with <! that is no comment or CDATA (such as a DOCTYPE) is skipped
            // without changing the depth. rest has at least two characters here because its first
            // two matched.
            if (rest[1] == '/') --depth;
            skipPast(">");
        } else {
            // A start tag; quoted attribute values may hold '>'.
            char quote = 0;
            size_t i = at + 1;
            for (; i < text.size(); ++i) {
                if (quote) {
                    if (text[i] == quote) quote = 0;
                } else if (text[i] == '"' || text[i] == '\'') {
                    quote = text[i];
                } else if (text[i] == '>') {
                    break;
                }
            }
            // A start tag with no closing '>' ends the scan with true; the parser then judges the
            // truncated text.
            if (i >= text.size()) break;
            // A self-closing tag such as <true/> opens and closes at once, so it does not count.
            if (text[i - 1] != '/' && ++depth > limit) return false;
            at = i + 1;
        }
    }
    return true;
}

// Reads `size` bytes at `at` as one unsigned big-endian number (size at most 8). Callers check
// that the bytes lie inside `data`.
uint64_t bigEndian(std::string_view data, size_t at, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<uint8_t>(data[at + i]);
    return value;
}

// Container nesting of a binary property list, walked without recursion. Objects shared by
// several containers are walked again only when met deeper than before, so the work stays
// bounded; a cycle nests without end and is refused too. A dictionary key holding a NUL is
// refused as well: libplist aborts the process when it hands such a key out.
bool binaryWalkable(std::string_view data, int limit) {
    // A binary property list ends in a 32-byte trailer: byte 6 holds the width of an offset-table
    // entry and byte 7 the width of an object reference, followed by the object count, the top
    // object and the offset of the offset table, each 8 bytes.
    constexpr size_t kHeader = 8, kTrailer = 32;
    // Such short data is passed on for libplist to reject.
    if (data.size() < kHeader + kTrailer) return true;  // too short for libplist as well
    const size_t trailer = data.size() - kTrailer;
    const size_t offsetSize = static_cast<uint8_t>(data[trailer + 6]);
    const size_t refSize = static_cast<uint8_t>(data[trailer + 7]);
    const uint64_t objects = bigEndian(data, trailer + 8, 8);
    const uint64_t top = bigEndian(data, trailer + 16, 8);
    const uint64_t table = bigEndian(data, trailer + 24, 8);
    // The offset table must lie between the header and the trailer with room for every entry; the
    // division form keeps the size check from overflowing.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objects == 0 || top >= objects ||
        table < kHeader || table > trailer || objects > (trailer - table) / offsetSize)
        return false;
    auto offsetOf = [&](uint64_t object) {
        return bigEndian(data, size_t(table + object * offsetSize), offsetSize);
    };
    // The element count after an object's marker, and where its elements start; none past `end`.
    auto countAfter = [&](size_t at, uint8_t marker, size_t end) -> std::optional<std::pair<uint64_t, size_t>> {
        // A low nibble below 15 is the count itself. 15 means an integer object follows: marker
        // 0x10 | n, then 2^n big-endian bytes. For example, 0xAF 0x10 0x14 gives 20 elements
        // starting two bytes later.
        uint64_t count = marker & 0x0F;
        if (count != 0x0F) return std::pair{count, at};
        if (at >= end) return std::nullopt;
        const auto intMarker = static_cast<uint8_t>(data[at]);
        const size_t bytes = size_t(1) << (intMarker & 0x0F);
        if ((intMarker >> 4) != 0x1 || bytes > 8 || at + 1 + bytes > end) return std::nullopt;
        return std::pair{bigEndian(data, at + 1, bytes), at + 1 + bytes};
    };
    // Each key object is checked once, however many dictionaries share it.
    std::vector<bool> keyChecked(size_t(objects), false);
    // A key is a string; one in ASCII, UTF-8 or UTF-16 that holds a NUL is refused.
    auto keyReadable = [&](uint64_t object) {
        if (object >= objects) return false;
        if (keyChecked[size_t(object)]) return true;
        const uint64_t offset = offsetOf(object);
        if (offset < kHeader || offset >= table) return false;
        const auto marker = static_cast<uint8_t>(data[size_t(offset)]);
        const int kind = marker >> 4;
        // Kinds 5, 6 and 7 are strings; kind 6 counts two-byte units, and any unit equal to zero
        // is a NUL.
        if (kind == 0x5 || kind == 0x6 || kind == 0x7) {
            const auto counted = countAfter(size_t(offset) + 1, marker, table);
            if (!counted) return false;
            const auto [count, at] = *counted;
            const size_t unit = kind == 0x6 ? 2 : 1;
            // All units must end before the offset table; the division avoids overflow on huge
            // counts.
            if (count > (table - at) / unit) return false;
            for (size_t i = 0; i < count; ++i)
                if (bigEndian(data, at + i * unit, unit) == 0) return false;
        }
        // Keys that are not strings pass here; only the NUL case is refused.
        keyChecked[size_t(object)] = true;
        return true;
    };

    struct Frame {
        size_t refs;     // where the references start
        uint64_t count;  // how many
        uint64_t next;   // the next one to follow
        uint64_t keys;   // how many of the first ones are dictionary keys
    };
    // The deepest level at which each container has been entered. Reaching it again at that depth
    // or shallower cannot find deeper nesting below it, so it is skipped. Each object is thus
    // walked at most `limit` times, and a cycle keeps going deeper until it passes the limit.
    std::vector<int> deepestSeen(size_t(objects), 0);
    std::vector<Frame> stack;
    // Enters `object` at the depth of the stack plus one; false when it is malformed or too deep.
    auto enter = [&](uint64_t object) {
        if (object >= objects) return false;
        const uint64_t offset = offsetOf(object);
        if (offset < kHeader || offset >= table) return false;
        const auto marker = static_cast<uint8_t>(data[size_t(offset)]);
        const int kind = marker >> 4;
        // Kinds 0xA, 0xC and 0xD are arrays, sets and dictionaries. Other objects add no depth,
        // and their references are not followed.
        if (kind != 0xA && kind != 0xC && kind != 0xD) return true;  // not a container
        const int depth = int(stack.size()) + 1;
        if (depth > limit) return false;
        if (deepestSeen[size_t(object)] >= depth) return true;
        deepestSeen[size_t(object)] = depth;
        const auto counted = countAfter(size_t(offset) + 1, marker, table);
        if (!counted) return false;
        auto [count, at] = *counted;
        if (kind == 0xD) {
            if (count > UINT64_MAX / 2) return false;
            // A dictionary lists all key references first, then all value references, so its
            // reference count is twice its entry count.
            count *= 2;  // keys, then values
        }
        // All references must fit before the offset table.
        if (count > (table - at) / refSize) return false;
        stack.push_back({at, count, 0, kind == 0xD ? count / 2 : 0});
        return true;
    };
    if (!enter(top)) return false;
    // Depth-first walk with an explicit stack, so hostile input cannot exhaust the call stack.
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.count) {
            stack.pop_back();
            continue;
        }
        const uint64_t ref = bigEndian(data, size_t(frame.refs + frame.next * refSize), refSize);
        const bool isKey = frame.next < frame.keys;
        // next is advanced before enter, because enter may push onto the stack, reallocate it and
        // leave `frame` dangling.
        ++frame.next;
        if ((isKey && !keyReadable(ref)) || !enter(ref)) return false;
    }
    return true;
}

// Recursive, one level per container. Depth is checked before a container is built, so no tree
// deeper than kMaxDepth is ever written.
plist_t toPlist(const Value& value, int depth, std::string* error) {
    // Nothing is written that could not be read back.
    if ((value.isArray() || value.isDictionary()) && depth >= kMaxDepth) {
        setError(error, "property list nested too deeply");
        return nullptr;
    }
    switch (value.type()) {
        case Value::Type::Null:
            setError(error, "property lists cannot hold a null value");
            return nullptr;
        case Value::Type::Bool:
            return plist_new_bool(*value.boolean() ? 1 : 0);
        case Value::Type::Integer:
            // Signed values keep their bit pattern; the writers print them as signed.
            return plist_new_uint(static_cast<uint64_t>(*value.integer()));
        case Value::Type::Real:
            return plist_new_real(*value.real());
        case Value::Type::String:
            return plist_new_string(value.string()->c_str());
        case Value::Type::Bytes: {
            const Bytes& b = *value.bytes();
            return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
        }
        case Value::Type::Date: {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(value.date()->time_since_epoch())
                          .count();
            // The Unix-epoch microsecond count is shifted to the property-list epoch and split
            // with floor semantics: -1 µs gives sec -1, usec 999999, so usec stays in [0,
            // 1000000).
            int64_t sinceRef = us - kPlistEpochOffsetSeconds * 1000000;
            int64_t sec = sinceRef / 1000000;
            int64_t usec = sinceRef % 1000000;
            if (usec < 0) {
                usec += 1000000;
                sec -= 1;
            }
            // Seconds must fit the int32_t that plist_new_date takes; otherwise the date is
            // refused.
            if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max()) {
                setError(error, "date out of the property-list range");
                return nullptr;
            }
            return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
        }
        case Value::Type::Array: {
            PlistPtr array(plist_new_array());
            for (const Value& item : *value.array()) {
                plist_t child = toPlist(item, depth + 1, error);
                // On failure the PlistPtr frees the items already appended, and the error from the
                // failing child is passed up.
                if (!child) return nullptr;
                plist_array_append_item(array.get(), child);
            }
            return array.release();
        }
        case Value::Type::Dictionary: {
            PlistPtr dict(plist_new_dict());
            for (const auto& [key, item] : *value.dictionary()) {
                plist_t child = toPlist(item, depth + 1, error);
                if (!child) {
                    // Only the innermost failing key is named, because outer levels see " at key "
                    // already present. {"a":{"b":null}} reports the null at key "b".
                    if (error && error->find(" at key ") == std::string::npos)
                        *error += fmt::format(" at key \"{}\"", key);
                    return nullptr;
                }
                plist_dict_set_item(dict.get(), key.c_str(), child);
            }
            return dict.release();
        }
    }
    return nullptr;
}

// Mirror of toPlist: it refuses arrays and dictionaries at kMaxDepth or deeper and node types it
// does not handle, with a reason.
std::optional<Value> fromPlist(plist_t node, int depth, std::string* error) {
    if (!node) {
        setError(error, "missing property-list node");
        return std::nullopt;
    }
    const plist_type type = plist_get_node_type(node);
    if ((type == PLIST_ARRAY || type == PLIST_DICT) && depth >= kMaxDepth) {
        setError(error, "property list nested too deeply");
        return std::nullopt;
    }
    switch (type) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Casting back to int64_t restores the bit pattern toPlist wrote, so negative integers
            // round-trip.
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            // A UID is read as a plain integer.
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t length = 0;
            const char* p = plist_get_string_ptr(node, &length);
            // A null string pointer reads as an empty string; keys and strings alike pass through
            // validUTF8.
            return Value(validUTF8(std::string_view(p ? p : "", p ? length : 0)));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            const auto* u = reinterpret_cast<const uint8_t*>(p);
            return Value(Bytes(u, u + (p ? length : 0)));
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Reverses the epoch shift of toPlist: seconds since 2001 plus the offset, in
            // microseconds.
            auto us = (int64_t(sec) + kPlistEpochOffsetSeconds) * 1000000 + usec;
            return Value(Date(std::chrono::duration_cast<Date::duration>(std::chrono::microseconds(us))));
        }
        case PLIST_ARRAY: {
            ValueArray out;
            uint32_t n = plist_array_get_size(node);
            out.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = fromPlist(plist_array_get_item(node, i), depth + 1, error);
                if (!item) return std::nullopt;
                out.push_back(std::move(*item));
            }
            return Value(std::move(out));
        }
        case PLIST_DICT: {
            ValueDictionary out;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            // The iterator is freed with std::free on every exit, including a failing child.
            std::unique_ptr<void, void (*)(void*)> iterGuard(it, std::free);
            while (true) {
                char* key = nullptr;
                plist_t child = nullptr;
                plist_dict_next_item(node, it, &key, &child);
                // A null child marks the end of the dictionary; the key may still hold memory, so
                // it is freed too.
                if (!child) {
                    std::free(key);
                    break;
                }
                std::string k = validUTF8(key ? key : "");
                std::free(key);
                auto item = fromPlist(child, depth + 1, error);
                if (!item) return std::nullopt;
                out.set(k, std::move(*item));
            }
            return Value(std::move(out));
        }
        default:
            setError(error, "unsupported property-list node");
            return std::nullopt;
    }
}

}  // namespace

std::optional<Bytes> PropertyList::dataWithPropertyList(const Value& value, Format format,
                                                        std::string* error) {
    // Builds the whole tree first; a null root means toPlist has already set the reason.
    PlistPtr root(toPlist(value, 0, error));
    if (!root) return std::nullopt;
    char* out = nullptr;
    uint32_t length = 0;
    if (format == Format::Binary)
        plist_to_bin(root.get(), &out, &length);
    else
        plist_to_xml(root.get(), &out, &length);
    if (!out) {
        setError(error, "property list could not be written");
        return std::nullopt;
    }
    Bytes data(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + length);
    // The output is copied into Bytes, then freed with the matching libplist function for the form
    // that was written.
    if (format == Format::Binary)
        plist_to_bin_free(out);
    else
        plist_to_xml_free(out);
    return data;
}

std::optional<Value> PropertyList::propertyListWithData(std::string_view data, std::string* error) {
    // Empty input is refused before any scan or parse.
    if (data.empty()) {
        setError(error, "empty data is no property list");
        return std::nullopt;
    }
    // libplist takes a 32-bit length, so longer data cannot be passed on.
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        setError(error, "property list too large");
        return std::nullopt;
    }
    // XML adds two element levels: the <plist> around the value, and the element of a scalar.
    const bool binary = data.substr(0, 6) == "bplist";
    // Data starting with "bplist" is scanned as binary, everything else as XML text. The scan runs
    // before plist_from_memory, so input that would nest too deeply never reaches libplist.
    if (!(binary ? binaryWalkable(data, kMaxDepth) : xmlNestingWithin(data, kMaxDepth + 2))) {
        setError(error, "property list nested too deeply or damaged");
        return std::nullopt;
    }
    plist_t node = nullptr;
    // A null node after parsing is taken as failure.
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &node);
    if (!node) {
        setError(error, "data is no property list or is damaged");
        return std::nullopt;
    }
    PlistPtr root(node);
    return fromPlist(root.get(), 0, error);
}

// Views the bytes as characters without copying them.
std::optional<Value> PropertyList::propertyListWithData(const Bytes& data, std::string* error) {
    return propertyListWithData(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                error);
}

}  // namespace orv::platform
