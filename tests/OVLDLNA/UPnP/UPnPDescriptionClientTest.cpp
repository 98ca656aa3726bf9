/*
 * Exercises the static parsers of UPnPDescriptionClient on hand-built XML. parseDeviceDescription
 * turns a root device description and the URL it came from into a device tree.
 * parseServiceDescription fills a UPnPService's state variables, and resolveURL joins a reference
 * to a base. Each device test wraps a body with the description helper, parses it against kBase,
 * and checks the fields, the resolved URLs and which services or icons are kept. The cases cover
 * well-formed input, vendor elements, URLBase, URLs naming other hosts, oversized or malformed
 * documents, and text that is not UTF-8.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "OVLDLNA/UPnP/UPnPDescriptionClient.h"
#include "platform/URLResolution.h"

namespace orv {
namespace {

constexpr char kBase[] = "http://10.1.2.3:8000/dev/desc.xml";

// Builds a root document with the device namespace as default and a vendor prefix declared.
// prefix, used for a URLBase element, goes before the single device element. Both strings are
// inserted unescaped, so callers pass ready markup.
std::string description(const std::string& deviceBody, const std::string& prefix = "") {
    return fmt::format(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:vendor="urn:vendor-com:x">{}<device>{}</device></root>)",
                       prefix, deviceBody);
}

// Device body covering most fields: an escaped ampersand in the name, a prefixed vendor element, a
// relative icon, one complete service, one service with an empty SCPDURL, and one embedded device.
constexpr char kRenderer[] = R"(
<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
<friendlyName>Kitchen &amp; Bar</friendlyName>
<manufacturer>Maker</manufacturer><modelName>M1</modelName><modelNumber>7</modelNumber>
<UDN>uuid:1234-abcd</UDN>
<vendor:X_ScreenResolution>1920x1080</vendor:X_ScreenResolution>
<iconList><icon><mimetype>image/png</mimetype><width>48</width><height>48</height><depth>24</depth><url>icon.png</url></icon></iconList>
<serviceList>
 <service><serviceType>urn:schemas-upnp-org:service:AVTransport:2</serviceType><serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>
  <SCPDURL>/avt.xml</SCPDURL><controlURL>ctl/avt</controlURL><eventSubURL>/evt/avt</eventSubURL></service>
 <service><serviceType>urn:schemas-upnp-org:service:Broken:1</serviceType><SCPDURL></SCPDURL><controlURL>/x</controlURL></service>
</serviceList>
<deviceList><device><deviceType>urn:x:device:Inner:1</deviceType><UDN>uuid:inner</UDN></device></deviceList>
)";

TEST(UPnPDescriptionClient, ReadsTheDeviceDescription) {
    const auto device = UPnPDescriptionClient::parseDeviceDescription(description(kRenderer), kBase);
    ASSERT_TRUE(device);
    // The uuid: prefix of the UDN is stripped.
    EXPECT_EQ(device->uuid, "1234-abcd");
    EXPECT_EQ(device->friendlyName, "Kitchen & Bar");
    EXPECT_EQ(device->modelNumber, "7");
    EXPECT_EQ(device->screenResolution, "1920x1080");  // vendor prefix counts
    EXPECT_EQ(device->productCap, "");
    EXPECT_EQ(device->descriptionURL, kBase);
    // icon.png has no leading slash, so it resolves against kBase's directory /dev/.
    EXPECT_EQ(device->iconURL(), "http://10.1.2.3:8000/dev/icon.png");
    ASSERT_EQ(device->services.size(), 1u);  // the service without a description URL is left out
    // A leading slash resolves from the host root, while ctl/avt below stays under /dev/.
    EXPECT_EQ(device->services[0]->scpdURL, "http://10.1.2.3:8000/avt.xml");
    EXPECT_EQ(device->services[0]->controlURL, "http://10.1.2.3:8000/dev/ctl/avt");
    ASSERT_EQ(device->embeddedDevices.size(), 1u);
    EXPECT_EQ(device->embeddedDevices[0]->uuid, "inner");
    // A trailing * matches any version, so the :2 service is found; the exact :1 type is not.
    EXPECT_TRUE(device->findServiceByType("urn:schemas-upnp-org:service:AVTransport:*"));
    EXPECT_FALSE(device->findServiceByType("urn:schemas-upnp-org:service:AVTransport:1"));
}

TEST(UPnPDescriptionClient, VendorFieldsInAnyNamespaceAndCut) {
    // The sec prefix is bound to a namespace other than the root's vendor prefix, yet ProductCap
    // is still read by its local name.
    const std::string cap = "<sec:ProductCap xmlns:sec=\"http://www.sec.co.kr/dlna\">Y2013,WebURIPlayable</sec:ProductCap>";
    auto device = UPnPDescriptionClient::parseDeviceDescription(
        description(std::string("<deviceType>t</deviceType><UDN>uuid:u</UDN>") + cap), kBase);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->productCap, "Y2013,WebURIPlayable");

    // Cut at 1024 bytes without splitting a character ("é" is two bytes).
    std::string longValue = std::string(1023, 'a') + "\xC3\xA9" + "tail";
    // The value is 1023 ASCII bytes plus the two-byte é, 1025 bytes in all. A cut at 1024 would
    // split é, so the value ends after the 1023 a's, and é and tail are both dropped.
    device = UPnPDescriptionClient::parseDeviceDescription(
        description("<deviceType>t</deviceType><UDN>uuid:u</UDN><X_ScreenResolution>" + longValue +
                    "</X_ScreenResolution>"),
        kBase);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->screenResolution, std::string(1023, 'a'));
}

TEST(UPnPDescriptionClient, URLBaseWins) {
    const auto device = UPnPDescriptionClient::parseDeviceDescription(
        description(kRenderer, "<URLBase>http://10.1.2.3:9000/base/</URLBase>"), kBase);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->services[0]->controlURL, "http://10.1.2.3:9000/base/ctl/avt");
}

// Every URL a description gives must stay on the host that served it (10.1.2.3 here).
TEST(UPnPDescriptionForeignHosts, URLsOnAnotherHostAreNotTaken) {
    // Each case puts one URLBase, SCPDURL and icon URL into an otherwise fixed body; empty fields
    // are left out of the document.
    struct Case {
        const char* what;
        const char* urlBase;
        const char* scpd;
        const char* icon;
        const char* expectedScpd;  // nullptr: the service is left out
        const char* expectedIcon;  // empty: no icon
    };
    const Case cases[] = {
        {"all relative", "", "/avt.xml", "icon.png", "http://10.1.2.3:8000/avt.xml",
         "http://10.1.2.3:8000/dev/icon.png"},
        {"another port of the same host", "", "http://10.1.2.3:9/avt.xml", "http://10.1.2.3:9/i.png",
         "http://10.1.2.3:9/avt.xml", "http://10.1.2.3:9/i.png"},
        {"URLBase on our loopback", "http://127.0.0.1:8080/", "avt.xml", "icon.png",
         "http://10.1.2.3:8000/dev/avt.xml", "http://10.1.2.3:8000/dev/icon.png"},
        {"URLBase on a third host", "http://10.9.9.9/", "/avt.xml", "", "http://10.1.2.3:8000/avt.xml", ""},
        {"SCPDURL on our loopback", "", "http://127.0.0.1:8080/avt.xml", "", nullptr, ""},
        {"SCPDURL on a third host", "", "http://10.9.9.9/avt.xml", "", nullptr, ""},
        {"SCPDURL by name", "", "http://localhost/avt.xml", "", nullptr, ""},
        {"SCPDURL with a numeric host", "", "http://167838211/avt.xml", "", nullptr, ""},
        {"SCPDURL protocol-relative", "", "//10.9.9.9/avt.xml", "", nullptr, ""},
        {"icon on a third host", "", "/avt.xml", "http://10.9.9.9/i.png", "http://10.1.2.3:8000/avt.xml", ""},
        {"user info that names the host", "", "http://10.1.2.3@10.9.9.9/avt.xml", "", nullptr, ""},
        {"user info before the host", "", "http://evil@10.1.2.3/avt.xml", "", nullptr, ""},
        {"SCPDURL on a name that starts with the host", "", "http://10.1.2.3.evil:8000/avt.xml", "", nullptr, ""},
        {"SCPDURL on the host run into a name", "", "http://10.1.2.3uuid:/avt.xml", "", nullptr, ""},
        {"SCPDURL with an escaped host", "", "http://10.1.2.3%2e/avt.xml", "", nullptr, ""},
        {"URLBase on a name that starts with the host", "http://10.1.2.3.evil:8000/", "avt.xml", "icon.png",
         "http://10.1.2.3:8000/dev/avt.xml", "http://10.1.2.3:8000/dev/icon.png"},
        {"icon on a name that starts with the host", "", "/avt.xml", "http://10.1.2.3.evil/i.png",
         "http://10.1.2.3:8000/avt.xml", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = fmt::format(
            "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><UDN>uuid:u</UDN>{}"
            "<serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
            "<SCPDURL>{}</SCPDURL><controlURL>/ctl</controlURL><eventSubURL>http://10.9.9.9/evt</"
            "eventSubURL></service>"
            "</serviceList>",
            *c.icon ? fmt::format("<iconList><icon><url>{}</url></icon></iconList>", c.icon) : std::string(),
            c.scpd);
        const auto device = UPnPDescriptionClient::parseDeviceDescription(
            description(body, *c.urlBase ? fmt::format("<URLBase>{}</URLBase>", c.urlBase) : std::string()),
            kBase);
        ASSERT_TRUE(device);
        if (c.expectedScpd) {
            ASSERT_EQ(device->services.size(), 1u);
            EXPECT_EQ(device->services[0]->scpdURL, c.expectedScpd);
            // controlURL resolves against whichever base was accepted, and in every case that base
            // is on 10.1.2.3.
            EXPECT_EQ(platform::addressOfURL(device->services[0]->controlURL), "10.1.2.3");
            EXPECT_EQ(device->services[0]->eventSubURL, "");
        } else {
            EXPECT_TRUE(device->services.empty());
        }
        EXPECT_EQ(device->iconURL(), c.expectedIcon);
    }
}

// A numeric maximum in allowedValueRange is read. A variable without a range has none. A maximum
// that is not a number leaves it empty without failing the whole parse.
TEST(UPnPDescriptionClient, ReadsVolumeRangeOfAServiceDescription) {
    UPnPService service;
    ASSERT_TRUE(UPnPDescriptionClient::parseServiceDescription(R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><serviceStateTable>
<stateVariable sendEvents="no"><name>Volume</name><dataType>ui2</dataType>
 <allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1</step></allowedValueRange></stateVariable>
<stateVariable><name>Mute</name><dataType>boolean</dataType></stateVariable>
<stateVariable><name>Odd</name><allowedValueRange><maximum>lots</maximum></allowedValueRange></stateVariable>
</serviceStateTable></scpd>)",
                                                               service));
    ASSERT_TRUE(service.findStateVariable("Volume"));
    EXPECT_EQ(service.findStateVariable("Volume")->maximum, 100);
    ASSERT_TRUE(service.findStateVariable("Mute"));
    EXPECT_FALSE(service.findStateVariable("Mute")->maximum);
    EXPECT_FALSE(service.findStateVariable("Odd")->maximum);
}

TEST(UPnPDescriptionMalformed, DropsBadDeviceDescriptions) {
    // Three levels of tenfold entity nesting: a is 10 characters, b is 100 and c is 1000. If
    // expanded, deviceType would be 1000 a's, while the check below accepts fewer than 100
    // characters.
    const std::string bomb = R"(<?xml version="1.0"?>
<!DOCTYPE root [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>
<root><device><deviceType>&c;</deviceType><UDN>uuid:bomb</UDN></device></root>)";
    const std::string external = R"(<?xml version="1.0"?>
<!DOCTYPE root [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<root><device><deviceType>t</deviceType><friendlyName>&x;</friendlyName><UDN>uuid:ext</UDN></device></root>)";
    // Opens 2000 nested embedded devices and closes none yet. The same string is closed further
    // down to give a well-formed document.
    std::string deep = "<root><device><deviceType>t</deviceType><UDN>uuid:d</UDN>";
    for (int i = 0; i < 2000; ++i) deep += "<deviceList><device><deviceType>t</deviceType><UDN>uuid:n</UDN>";
    // Each entry must yield no device: empty, non-XML, truncated, the wrong root, a missing UDN or
    // device type, element content where text is expected, or one byte over kMaxBodyBytes.
    const std::string cases[] = {
        "",
        "not xml at all",
        description(kRenderer).substr(0, 300),                        // truncated
        "<scpd/>",                                                     // a service description
        description("<deviceType>t</deviceType>"),                    // no UDN
        description("<UDN>uuid:u</UDN>"),                             // no device type
        "<root><device><deviceType><a/></deviceType><UDN>uuid:u</UDN></device></root>",  // wrong type: element
        std::string(UPnPDescriptionClient::kMaxBodyBytes + 1, ' '),   // over the size limit
    };
    for (const auto& body : cases) {
        SCOPED_TRACE(body.substr(0, 60));
        EXPECT_FALSE(UPnPDescriptionClient::parseDeviceDescription(body, kBase));
    }
    // Entities declared in a DOCTYPE are never expanded: the bomb's text stays unexpanded
    // (or is refused), and no file is read.
    if (auto device = UPnPDescriptionClient::parseDeviceDescription(bomb, kBase)) {
        EXPECT_LT(device->deviceType.size(), 100u);
    }
    if (auto device = UPnPDescriptionClient::parseDeviceDescription(external, kBase)) {
        EXPECT_EQ(device->friendlyName.find("root:"), std::string::npos);
    }
    // Unclosed nesting is refused; for a closed document the depth read is bounded.
    EXPECT_FALSE(UPnPDescriptionClient::parseDeviceDescription(deep, kBase));
    for (int i = 0; i < 2000; ++i) deep += "</device></deviceList>";
    deep += "</device></root>";
    // Once closed, the 2001-level tree parses but is cut off. Following the first embedded device
    // down counts exactly kMaxDeviceDepth levels below the root.
    auto device = UPnPDescriptionClient::parseDeviceDescription(deep, kBase);
    ASSERT_TRUE(device);
    int depth = 0;
    for (auto d = device; !d->embeddedDevices.empty(); d = d->embeddedDevices[0]) ++depth;
    EXPECT_EQ(depth, UPnPDescriptionClient::kMaxDeviceDepth);
}

// A UDN or name that is not UTF-8 used to reach the settings ("KnownUPnPDevices") as it was,
// and the next save threw: from then on nothing was saved and no receiver registered.
TEST(UPnPDescriptionMalformed, TextThatIsNotUTF8IsReadAsLatin1) {
    // Bytes that do not form valid UTF-8 are read as Latin-1, each byte becoming the code point of
    // the same value, so 0xFC gives ü and 0x80 gives U+0080. Valid UTF-8 passes through unchanged.
    const struct Case {
        const char* what;
        const char* name;
        const char* udn;
        const char* expectedName;
        const char* expectedUUID;
    } cases[] = {
        {"a Latin-1 name",
         "K\xfc"
         "che",
         "uuid:1", "K\u00fcche", "1"},
        {"a UDN holding 0xFF", "TV", "uuid:ab\xff", "TV", "ab\u00ff"},
        {"UTF-8 stays as it is", "K\u00fcche \u2603", "uuid:\u00e9", "K\u00fcche \u2603", "\u00e9"},
        {"a stray continuation byte",
         "a\x80"
         "b",
         "uuid:x", "a\u0080b", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto device = UPnPDescriptionClient::parseDeviceDescription(
            description(fmt::format("<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                                    "<friendlyName>{}</friendlyName><UDN>{}</UDN>",
                                    c.name, c.udn)),
            kBase);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->friendlyName, c.expectedName);
        EXPECT_EQ(device->uuid, c.expectedUUID);
    }
}

TEST(UPnPDescriptionMalformed, RefusesBadServiceDescriptionsAndURLs) {
    UPnPService service;
    // A service description needs an scpd root and must be complete, and a refused parse leaves
    // the service's state variables empty.
    EXPECT_FALSE(UPnPDescriptionClient::parseServiceDescription("<root/>", service));
    EXPECT_FALSE(UPnPDescriptionClient::parseServiceDescription("<scpd><serviceStateTable>", service));
    EXPECT_TRUE(service.stateVariables.empty());
    // Only http references resolve; file and javascript schemes, or an unparseable base, give an
    // empty string.
    EXPECT_EQ(UPnPDescriptionClient::resolveURL(kBase, "file:///etc/passwd"), "");
    EXPECT_EQ(UPnPDescriptionClient::resolveURL(kBase, "javascript:alert(1)"), "");
    EXPECT_EQ(UPnPDescriptionClient::resolveURL("not a url", "/x"), "");
    // Dot segments never climb above the device's root.
    EXPECT_EQ(UPnPDescriptionClient::resolveURL(kBase, "../../../icon.png"), "http://10.1.2.3:8000/icon.png");
    // A scheme with no authority is refused rather than treated as a relative path.
    EXPECT_EQ(UPnPDescriptionClient::resolveURL(kBase, "http:icon.png"), "");
}

}  // namespace
}  // namespace orv
