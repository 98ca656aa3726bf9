/*
 * Reads and writes multicast DNS messages in DNS wire format. parse first checks the header counts
 * against the size, then reads questions and records through a cursor that checks every length and
 * follows compression pointers only backwards. A, AAAA, PTR and SRV data are decoded; other types
 * are kept without their data. serialize writes names uncompressed, putting a response's records
 * in the answer section and a query's in the additional section. Names travel as label vectors and
 * compare case-insensitively in ASCII.
 */
#include "OVLDLNA/mDNS/MDNSMessage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace orv {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxNameWire = 255;
constexpr int kMaxPointerJumps = 32;
constexpr size_t kMinQuestionSize = 5;   // root name, type, class
constexpr size_t kMinRecordSize = 11;    // root name, type, class, ttl, rdlength

// A cursor over the message bytes. Each read checks the remaining length before moving pos, and
// error keeps only the first reason given.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    std::string error;

    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }
    bool u16(uint16_t& out) {
        // pos never passes size, so size - pos cannot underflow, and unlike pos + 2 it cannot
        // overflow either.
        if (size - pos < 2) return fail("truncated");
        out = uint16_t(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        return true;
    }
    bool u32(uint32_t& out) {
        if (size - pos < 4) return fail("truncated");
        out = uint32_t(data[pos]) << 24 | uint32_t(data[pos + 1]) << 16 | uint32_t(data[pos + 2]) << 8 | data[pos + 3];
        pos += 4;
        return true;
    }
    // Reads the name at `pos` (following compression pointers, which may only point back)
    // and leaves `pos` after it.
    bool name(MDNSMessage::Name& out) {
        out.clear();
        // at walks the labels and may jump away. pos is moved only to just past the name as it
        // stands in place: after the first pointer's two bytes, or after the terminating zero.
        size_t at = pos;
        size_t lowest = pos;
        size_t wire = 0;
        int jumps = 0;
        bool jumped = false;
        for (;;) {
            if (at >= size) return fail("name runs past the end");
            const uint8_t len = data[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= size) return fail("truncated compression pointer");
                // The low six bits of the first byte and all of the second form a 14-bit offset.
                // For example, 0xC0 0x0C points to offset 12, the first byte after the header.
                const size_t target = size_t(len & 0x3F) << 8 | data[at + 1];
                // Each pointer must lead before everything this name has read so far, so
                // no loop can form.
                if (target >= lowest) return fail("compression pointer does not point back");
                lowest = target;
                if (++jumps > kMaxPointerJumps) return fail("too many compression pointers");
                if (!jumped) pos = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            if (len & 0xC0) return fail("unknown label type");
            if (len == 0) {
                if (!jumped) pos = at + 1;
                return true;
            }
            if (len > kMaxLabel) return fail("label longer than 63 bytes");
            if (at + 1 + len > size) return fail("label runs past the end");
            wire += 1 + len;
            // wire counts each length byte plus its label, and the + 1 adds the final zero byte.
            // So labels totalling at most 254 wire bytes are accepted.
            if (wire + 1 > kMaxNameWire) return fail("name longer than 255 bytes");
            out.emplace_back(reinterpret_cast<const char*>(data + at + 1), len);
            at += 1 + len;
        }
    }
};

void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    putU16(out, uint16_t(v >> 16));
    putU16(out, uint16_t(v));
}

void putName(std::vector<uint8_t>& out, const MDNSMessage::Name& name) {
    for (const auto& label : name) {
        // A label is cut to 63 bytes, so its length byte never carries the 0xC0 pointer bits.
        const size_t len = std::min(label.size(), kMaxLabel);
        out.push_back(uint8_t(len));
        out.insert(out.end(), label.begin(), label.begin() + long(len));
    }
    out.push_back(0);
}

bool asciiEqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::optional<MDNSMessage> MDNSMessage::parse(const uint8_t* data, size_t size, std::string* error) {
    auto failed = [&](const std::string& why) -> std::optional<MDNSMessage> {
        if (error) *error = why;
        return std::nullopt;
    };
    // Fewer than 12 bytes cannot hold the fixed header of six 16-bit fields, and with 12 or more
    // the header reads below cannot fail.
    if (!data || size < kHeaderSize) return failed("shorter than a header");
    if (size > kMaxMessageSize) return failed(fmt::format("{} bytes, more than {}", size, kMaxMessageSize));

    Reader r{data, size, 0, {}};
    MDNSMessage message;
    uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
    r.u16(message.id);
    r.u16(flags);
    r.u16(qd);
    r.u16(an);
    r.u16(ns);
    r.u16(ar);
    message.isResponse = flags & 0x8000;
    // The answer, authority and additional counts are summed in size_t, so up to 3 × 65535 cannot
    // wrap.
    const size_t recordCount = size_t(an) + ns + ar;
    // Impossible counts are rejected before anything is read. For example, 3 questions and 2
    // records need at least 3 × 5 + 2 × 11 = 37 bytes after the header.
    if (size_t(qd) * kMinQuestionSize + recordCount * kMinRecordSize > size - kHeaderSize)
        return failed(fmt::format("counts ({} questions, {} records) do not fit the message", qd, recordCount));

    for (uint16_t i = 0; i < qd; ++i) {
        Question q;
        uint16_t qclass = 0;
        // The top bit of the question class is the unicast-response bit; the class itself is not
        // kept.
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(qclass)) return failed(r.error);
        q.unicastResponse = qclass & 0x8000;
        message.questions.push_back(std::move(q));
    }
    for (size_t i = 0; i < recordCount; ++i) {
        Record rec;
        uint16_t rrclass = 0, rdlength = 0;
        if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(rrclass) || !r.u32(rec.ttl) || !r.u16(rdlength))
            return failed(r.error);
        // The top bit of the record class is the cache-flush bit, and the low 15 bits are the
        // class.
        rec.cacheFlush = rrclass & 0x8000;
        rec.rrclass = rrclass & 0x7FFF;
        // The length is compared with the bytes that remain, so end = pos + rdlength never passes
        // size.
        if (rdlength > size - r.pos) return failed("record data runs past the end");
        const size_t end = r.pos + rdlength;
        switch (rec.type) {
        case A: {
            if (rdlength != 4) return failed("A record that is not 4 bytes");
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), data + r.pos, 4);
            rec.address = boost::asio::ip::address_v4(bytes);
            break;
        }
        case AAAA: {
            if (rdlength != 16) return failed("AAAA record that is not 16 bytes");
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), data + r.pos, 16);
            rec.address = boost::asio::ip::address_v6(bytes);
            break;
        }
        case PTR: {
            // The name must end inside the record's own data.
            Reader inner{data, end, r.pos, {}};
            if (!inner.name(rec.target)) return failed("PTR: " + inner.error);
            break;
        }
        case SRV: {
            // This cursor ends at the end of the record data, so the SRV fields and the target
            // must fit inside it. Pointers can still reach back into earlier parts of the message.
            Reader inner{data, end, r.pos, {}};
            if (!inner.u16(rec.priority) || !inner.u16(rec.weight) || !inner.u16(rec.port) ||
                !inner.name(rec.target))
                return failed("SRV: " + inner.error);
            break;
        }
        default:
            break;  // kept without its data (TXT and others are not read)
        }
        // Jumping to end skips whatever the case did not read, such as TXT or unknown data, so the
        // next record starts in the right place.
        r.pos = end;
        message.records.push_back(std::move(rec));
    }
    return message;
}

std::vector<uint8_t> MDNSMessage::serialize() const {
    std::vector<uint8_t> out;
    putU16(out, id);
    // 0x8400 sets the response and authoritative-answer bits; a query's flags are all zero.
    putU16(out, isResponse ? 0x8400 : 0);  // responses are authoritative
    putU16(out, uint16_t(questions.size()));
    putU16(out, uint16_t(isResponse ? records.size() : 0));
    putU16(out, 0);
    putU16(out, uint16_t(isResponse ? 0 : records.size()));  // a query's records: known answers
    for (const auto& q : questions) {
        putName(out, q.name);
        putU16(out, q.type);
        putU16(out, uint16_t(1 | (q.unicastResponse ? 0x8000 : 0)));
    }
    for (const auto& rec : records) {
        putName(out, rec.name);
        putU16(out, rec.type);
        putU16(out, uint16_t(rec.rrclass | (rec.cacheFlush ? 0x8000 : 0)));
        putU32(out, rec.ttl);
        // Record data is built separately so that its length can be written ahead of it.
        std::vector<uint8_t> rdata;
        switch (rec.type) {
        case A:
            if (rec.address.is_v4()) {
                const auto b = rec.address.to_v4().to_bytes();
                rdata.assign(b.begin(), b.end());
            }
            break;
        case AAAA:
            if (rec.address.is_v6()) {
                const auto b = rec.address.to_v6().to_bytes();
                rdata.assign(b.begin(), b.end());
            }
            break;
        case PTR:
            putName(rdata, rec.target);
            break;
        case SRV:
            putU16(rdata, rec.priority);
            putU16(rdata, rec.weight);
            putU16(rdata, rec.port);
            putName(rdata, rec.target);
            break;
        case TXT:
            // A TXT record is written as one zero byte, a single empty string.
            rdata.push_back(0);
            break;
        // Other types are written with no data. So is an A or AAAA record whose address is of the
        // other family.
        default:
            break;
        }
        putU16(out, uint16_t(rdata.size()));
        out.insert(out.end(), rdata.begin(), rdata.end());
    }
    return out;
}

// Empty labels are dropped, so "_http._tcp.local." and "_http._tcp..local" both give three labels.
// A name made here never has a dot inside a label.
MDNSMessage::Name MDNSMessage::nameFromString(const std::string& dotted) {
    Name name;
    std::string label;
    for (char c : dotted) {
        if (c == '.') {
            if (!label.empty()) name.push_back(std::move(label));
            label.clear();
        } else {
            label.push_back(c);
        }
    }
    if (!label.empty()) name.push_back(std::move(label));
    return name;
}

// Each label is followed by a dot, so the result ends in one and an empty name gives "". Dots
// inside a label are not escaped.
std::string MDNSMessage::nameToString(const Name& name) {
    std::string out;
    for (const auto& label : name) {
        out += label;
        out += '.';
    }
    return out;
}

bool MDNSMessage::sameName(const Name& a, const Name& b) {
    // The label counts must match, and each pair of labels must be equal after ASCII lowercasing;
    // bytes above 127 must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), asciiEqualNoCase);
}

}  // namespace orv
