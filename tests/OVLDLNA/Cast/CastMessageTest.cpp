/*
 * Tests the protobuf CastMessage and DeviceAuthMessage types of the cast channel at the wire
 * level. Expected bytes are assembled by hand from tag and value bytes, then compared with the
 * serialised output and fed to the parser. This checks field order, unknown fields of each wire
 * type, a wrong wire type, an invalid enum value, missing required fields and non-UTF-8 strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "OVLDLNA/Cast/OCConstants.h"
#include "OVLDLNA/Cast/cast_channel.pb.h"

namespace orv {
namespace {

using extensions::api::cast_channel::AuthError;
using extensions::api::cast_channel::CastMessage;
using extensions::api::cast_channel::DeviceAuthMessage;

// One length-delimited field: tag, one-byte length, bytes (all test values are short).
std::string field(uint8_t tag, const std::string& value) {
    // A tag byte is the field number shifted left by three plus the wire type, so 0x12 is field 2
    // with wire type 2. The single length byte only encodes sizes below 128.
    return std::string(1, char(tag)) + char(value.size()) + value;
}
// A varint field whose tag and value each fit in one byte, such as 0x08 and 0 for field 1.
std::string varint(uint8_t tag, uint8_t value) { return {char(tag), char(value)}; }

const std::string kNamespace = kOCHeartbeatNamespace;
const std::string kPing = R"({"type":"PING"})";

TEST(CastMessage, SerialisesFieldsInOrderWithoutTheBinaryPayload) {
    CastMessage message;
    message.set_protocol_version(CastMessage::CASTV2_1_0);
    message.set_source_id("sender-0");
    message.set_destination_id("receiver-0");
    message.set_namespace_(kNamespace);
    message.set_payload_type(CastMessage::STRING);
    message.set_payload_utf8(kPing);

    // Fields come out in number order, 1 through 6, and the unset binary payload is not written.
    const std::string expected = varint(0x08, 0) + field(0x12, "sender-0") + field(0x1A, "receiver-0") +
                                 field(0x22, kNamespace) + varint(0x28, 0) + field(0x32, kPing);
    EXPECT_EQ(message.SerializeAsString(), expected);

    CastMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(expected));
    // CASTV2_1_0 is enum value 0, written as the varint byte 0.
    EXPECT_EQ(parsed.protocol_version(), 0);
    EXPECT_EQ(parsed.source_id(), "sender-0");
    EXPECT_EQ(parsed.destination_id(), "receiver-0");
    EXPECT_EQ(parsed.namespace_(), kNamespace);
    EXPECT_EQ(parsed.payload_type(), CastMessage::STRING);
    EXPECT_EQ(parsed.payload_utf8(), kPing);
    EXPECT_FALSE(parsed.has_payload_binary());
    EXPECT_EQ(parsed.GetTypeName(), "extensions.api.cast_channel.CastMessage");
}

// Each row pairs a hand-built body with which fields parsing must leave set.
struct ParseCase {
    const char* name;
    std::string body;
    bool complete;  // all required fields present
    bool hasNamespace;
    bool hasPayloadType;
};

const std::string kSource = field(0x12, "sender-0");
const std::string kDestination = field(0x1A, "receiver-0");
const std::string kNs = field(0x22, kNamespace);
const std::string kPayload = field(0x32, kPing);

// Tags 0x40, 0x42, 0x41 and 0x45 are field 8, unknown to CastMessage, in the varint,
// length-delimited, 8-byte and 4-byte wire types; each is skipped and the rest still parses.
// Payload type 5 is no enum value, so has_payload_type stays false. Tag 0x20 sends field 4, the
// namespace, with the wrong wire type.
const ParseCase kParseCases[] = {
    {"no namespace", varint(0x08, 0) + kSource + kDestination + varint(0x28, 0) + kPayload, false, false,
     true},
    {"payload type 5 is not a payload type",
     varint(0x08, 0) + kSource + kDestination + kNs + varint(0x28, 5) + kPayload, false, true, false},
    {"unknown varint field 8",
     varint(0x08, 0) + kSource + varint(0x40, 7) + kDestination + kNs + varint(0x28, 0) + kPayload, true,
     true, true},
    {"unknown length-delimited field 8",
     varint(0x08, 0) + kSource + kDestination + field(0x42, "xyz") + kNs + varint(0x28, 0) + kPayload, true,
     true, true},
    {"unknown fixed-64 field 8",
     varint(0x08, 0) + kSource + kDestination + kNs +
         std::string("\x41"
                     "12345678",
                     9) +
         varint(0x28, 0) + kPayload,
     true, true, true},
    {"unknown fixed-32 field 8",
     varint(0x08, 0) + kSource + kDestination + kNs + varint(0x28, 0) +
         std::string("\x45"
                     "1234",
                     5) +
         kPayload,
     true, true, true},
    {"namespace sent as a varint is skipped",
     varint(0x08, 0) + kSource + kDestination + varint(0x20, 3) + varint(0x28, 0) + kPayload, false, false,
     true},
};

TEST(CastMessage, ParsingKeepsEveryFieldItCouldRead) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.name);
        CastMessage message;
        // Parsing clears earlier content, so this namespace must not survive when the body lacks
        // one.
        message.set_namespace_("left over from before");
        const bool ok = message.ParseFromArray(c.body.data(), static_cast<int>(c.body.size()));
        // A missing required field makes parsing report failure, yet the fields that were read are
        // kept.
        EXPECT_EQ(ok, c.complete);
        EXPECT_EQ(message.source_id(), "sender-0");
        EXPECT_EQ(message.destination_id(), "receiver-0");
        EXPECT_EQ(message.payload_utf8(), kPing);
        EXPECT_EQ(message.has_namespace_(), c.hasNamespace);
        EXPECT_EQ(message.namespace_(), c.hasNamespace ? kNamespace : "");
        EXPECT_EQ(message.has_payload_type(), c.hasPayloadType);
    }
}

TEST(CastMessage, StringsAreTakenAsRawBytes) {
    // Non-UTF-8 bytes in the string payload parse without error and come back unchanged.
    const std::string notUtf8("\xff\xfe{}", 4);
    const std::string body =
        varint(0x08, 0) + kSource + kDestination + kNs + varint(0x28, 0) + field(0x32, notUtf8);
    CastMessage message;
    EXPECT_TRUE(message.ParseFromString(body));
    EXPECT_EQ(message.payload_utf8(), notUtf8);
}

TEST(CastMessage, AnEmptyBodyParsesAsAnEmptyMessage) {
    CastMessage message;
    // Parsing nothing fails because the required fields are missing, and every string stays empty.
    EXPECT_FALSE(message.ParseFromArray("", 0));
    EXPECT_EQ(message.namespace_(), "");
    EXPECT_EQ(message.payload_utf8(), "");
}

TEST(DeviceAuthMessage, IsInitialisedWhenEachPresentPartIs) {
    // An absent response part counts as initialised. mutable_response creates the part, whose
    // required signature and certificate stay missing until they are set.
    DeviceAuthMessage message;
    EXPECT_TRUE(message.IsInitialized());
    message.mutable_response();  // present, required fields missing
    EXPECT_FALSE(message.IsInitialized());
    message.mutable_response()->set_signature("s");
    message.mutable_response()->set_client_auth_certificate("c");
    EXPECT_TRUE(message.IsInitialized());
    // error() with no error set returns defaults, whose error_type is INTERNAL_ERROR.
    EXPECT_FALSE(message.error().has_error_type());
    EXPECT_EQ(message.error().error_type(), AuthError::INTERNAL_ERROR);
}

}  // namespace
}  // namespace orv
