/*
 * Checks SSDPMessage against real and malformed datagrams. parse reads a datagram either as a
 * response, with a status, or as a request, with a method, and its headers are looked up by name
 * regardless of case. mSearch formats a search request, and parse refuses malformed input or too
 * many headers while still keeping a single long header value whole.
 */
#include <gtest/gtest.h>

#include "OVLDLNA/UPnP/SSDPMessage.h"

namespace orv {
namespace {

TEST(SSDPMessage, ReadsAnswersAndAnnouncements) {
    const auto answer = SSDPMessage::parse(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\nLOCATION: http://10.0.0.2:49494/d.xml\r\n"
        "ST: upnp:rootdevice\r\nUSN: uuid:x::upnp:rootdevice\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->isResponse());
    EXPECT_EQ(answer->status(), 200);
    // The header name is matched regardless of case, so LOCATION is found under location.
    EXPECT_EQ(answer->header("location"), "http://10.0.0.2:49494/d.xml");
    EXPECT_EQ(answer->header("Ext"), "");  // present and empty
    // An absent header gives an empty result, while EXT above is present with an empty string as
    // its value.
    EXPECT_FALSE(answer->header("NT"));

    // Bare \n line endings are accepted too, and the NTS value is returned without the spaces
    // around it.
    const auto notify = SSDPMessage::parse("NOTIFY * HTTP/1.1\nHOST: 239.255.255.250:1900\nNTS:  ssdp:byebye \n");
    ASSERT_TRUE(notify);
    EXPECT_FALSE(notify->isResponse());
    EXPECT_EQ(notify->method(), "NOTIFY");
    EXPECT_EQ(notify->header("nts"), "ssdp:byebye");
}

TEST(SSDPMessage, BuildsTheSearchRequest) {
    // The lines come in the order HOST, MAN, MX, ST, USER-AGENT, each ended by CRLF, with a blank
    // line closing the request.
    EXPECT_EQ(SSDPMessage::mSearch("239.255.255.250:1900", "roku:ecp", 5, "Orvanelle"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\n"
              "ST: roku:ecp\r\nUSER-AGENT: Orvanelle\r\n\r\n");
}

TEST(SSDPMessageMalformed, DropsWhatIsNotSSDP) {
    // Builds a status line and then 100 headers, X-H0 to X-H99; parse must refuse a message with
    // this many.
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 100; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    const std::string cases[] = {
        "",
        "HTTP/1.1 200 OK",                            // no line end
        "HTTP/1.1 2x0 OK\r\n\r\n",                    // status not a number
        "HTTP/1.1 20\r\n",                            // truncated status
        "garbage\r\n\r\n",                            // no request line
        "NOTIFY * HTTP/1.1\r\nno colon here\r\n\r\n",  // header without a name
        "NOTIFY * HTTP/1.1\r\n: value\r\n\r\n",
        std::string("NOTIFY * HTTP/1.1\r\nNT: a\0b\r\n\r\n", 29),  // NUL byte
        manyHeaders,
    };
    for (const auto& datagram : cases) {
        SCOPED_TRACE(datagram.substr(0, 40));
        EXPECT_FALSE(SSDPMessage::parse(datagram));
    }
}

TEST(SSDPMessageMalformed, HugeHeaderValuesStayBounded) {
    const std::string big(60000, 'a');
    // One 60000-byte value must come back at its full size, not cut.
    const auto message = SSDPMessage::parse("HTTP/1.1 200 OK\r\nST: " + big + "\r\n\r\n");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header("ST")->size(), big.size());
}

}  // namespace
}  // namespace orv
