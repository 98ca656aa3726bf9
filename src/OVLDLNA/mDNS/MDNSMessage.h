#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// One multicast DNS message (RFC 1035 wire format as RFC 6762 uses it): the records a
// service browser needs (PTR, SRV, TXT, A, AAAA) read with every length checked, and
// queries written. Names are kept as their labels, so an instance label may hold dots.
class MDNSMessage {
public:
    using Name = std::vector<std::string>;

    enum Type : uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };
    // Larger than any message a responder may send (RFC 6762, section 17).
    static constexpr size_t kMaxMessageSize = 9000;

    struct Question {
        Name name;
        uint16_t type = 0;
        bool unicastResponse = false;
    };

    struct Record {
        Name name;
        uint16_t type = 0;
        uint16_t rrclass = 1;
        bool cacheFlush = false;
        uint32_t ttl = 0;
        Name target;  // PTR, SRV
        uint16_t priority = 0, weight = 0, port = 0;  // SRV
        boost::asio::ip::address address;             // A, AAAA
    };

    uint16_t id = 0;
    bool isResponse = false;
    std::vector<Question> questions;
    // Answers, authority and additional records, in the order they stand in the message.
    std::vector<Record> records;

    // Null with the reason for anything that does not stand up: truncated data, lengths
    // past the end, compression loops or forward pointers, over-long labels or names,
    // counts the message cannot hold.
    static std::optional<MDNSMessage> parse(const uint8_t* data, size_t size, std::string* error = nullptr);
    std::vector<uint8_t> serialize() const;

    static Name nameFromString(const std::string& dotted);
    static std::string nameToString(const Name& name);
    // DNS names compare without regard to ASCII case.
    static bool sameName(const Name& a, const Name& b);
};

}  // namespace orv
