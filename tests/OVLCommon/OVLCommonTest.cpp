/*
 * Tests the OVLCommon helpers one group at a time: environment switches, MIME types by suffix,
 * HTTP dates, time and size texts, URL query escaping, device names, data logging, the SDK alert
 * relay, short renderer names and URL shortening for logs. Each test feeds a table of inputs and
 * compares exact strings, so any change in spacing, padding or rounding in a helper breaks it. The
 * alert test installs a process-wide delegate through setSDKDelegate and clears it at the end, so
 * later tests see none.
 */
#include "OVLCommon/OVLCommon.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>

#include "OVLCommon/OVLSDKAlertDelegate.h"
#include "fakes/FakeRendererRegistryLink.h"
#include "fakes/LogCapture.h"

using namespace orv;
using namespace std::chrono;

TEST(OVLCommon, EnvironmentSwitchIsOnOnlyForOneOrYES) {
    const char* kName = "OVL_TEST_SWITCH";
    // Only the exact texts "1" and "YES" switch the variable on. Other letter cases, other truthy
    // words and trailing spaces do not.
    const std::pair<const char*, bool> kCases[] = {
        {"1", true}, {"YES", true}, {"true", false}, {"yes", false}, {"0", false}, {"", false}, {"YES ", false},
    };
    for (const auto& [value, expected] : kCases) {
        SCOPED_TRACE(value);
        setenv(kName, value, 1);
        EXPECT_EQ(OVLCommon::EnvironmentVariableEnabled(kName), expected);
    }
    // Once the variable is unset it counts as off, the same as an empty value.
    unsetenv(kName);
    EXPECT_FALSE(OVLCommon::EnvironmentVariableEnabled(kName));
}

TEST(OVLCommon, MIMETypeBySuffix) {
    // Matching ignores letter case and looks only at the last suffix. "movie.mp4.part" and a bare
    // "mp4" with no dot fall back to application/octet-stream, as do suffixes missing from the
    // table such as .mpeg and .jpeg.
    const std::pair<const char*, const char*> kCases[] = {
        {"/media/MOVIE.MP4", "video/mp4"},
        {"clip.m4v", "video/mp4"},
        {"a.mpeg", "application/octet-stream"},
        {"song.MP3", "audio/mpeg"},
        {"song.m4a", "audio/mp4a-latm"},
        {"x.mov", "video/quicktime"},
        {"x.avi", "video/avi"},
        {"x.mkv", "video/x-matroska"},
        {"x.wmv", "video/x-ms-wmv"},
        {"photo.JPG", "image/jpeg"},
        {"photo.png", "image/png"},
        {"photo.jpeg", "application/octet-stream"},
        {"movie.mp4.part", "application/octet-stream"},
        {"mp4", "application/octet-stream"},
    };
    for (const auto& [path, type] : kCases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(OVLCommon::GetMIMETypeForFileAtPath(path), type);
    }
}

TEST(OVLCommon, HTTPDate) {
    // Times are written in GMT with the fraction of a second dropped, so 23:59:59.999 stays
    // 23:59:59. A point half a second before the epoch prints the second before the epoch, not the
    // epoch itself, so the cut rounds toward the earlier time.
    const std::pair<system_clock::time_point, const char*> kCases[] = {
        {sys_days{2024y / March / 5} + 14h + 7min + 9s, "Tue, 05 Mar 2024 14:07:09 GMT"},
        {system_clock::time_point{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {sys_days{2000y / February / 29} + 23h + 59min + 59s + 999ms, "Tue, 29 Feb 2000 23:59:59 GMT"},
        {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const auto& [date, text] : kCases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(OVLCommon::dateAsString(date), text);
    }
}

TEST(OVLCommon, TimeAndSizeTexts) {
    // Fractions are dropped (59.9 gives 0:59) and negatives get a leading minus. Hours appear only
    // from 3600 seconds on, and days as a "d" prefix: 90061 = 86400 + 3600 + 60 + 1 gives 1d
    // 1:01:01.
    const std::pair<double, const char*> kIntervals[] = {
        {59.9, "0:59"}, {-75, "-1:15"}, {90061, "1d 1:01:01"}, {0, "0:00"}, {61, "1:01"}, {3600, "1:00:00"},
    };
    for (const auto& [seconds, text] : kIntervals) {
        SCOPED_TRACE(text);
        EXPECT_EQ(OVLCommon::GetFormattedTimeInterval(seconds), text);
    }

    // Parsing needs three numbers separated by colons or spaces: "1:02:05" is 3600 + 120 + 5 =
    // 3725. Two-part, non-numeric or empty text gives 0.
    const std::pair<const char*, double> kParsed[] = {
        {"1:02:05", 3725}, {"1 2 5", 3725}, {"0:00:59", 59}, {"12:34", 0}, {"a:b:c", 0}, {"", 0},
    };
    for (const auto& [text, seconds] : kParsed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(OVLCommon::GetTimeIntervalFromFormattedString(text), seconds);
    }

    // With the verbose flag, the given prefix replaces the default "Duration: " and leading zero
    // units are left out. Without the flag the prefix is ignored and the same clock form as above
    // comes back.
    EXPECT_EQ(OVLCommon::DurationString(3725, true, "Time: "), "Time: 1 h. 2 min. 5 sec.");
    EXPECT_EQ(OVLCommon::DurationString(3725, false, "Time: "), "1:02:05");
    EXPECT_EQ(OVLCommon::DurationString(125, true), "Duration: 2 min. 5 sec.");
    EXPECT_EQ(OVLCommon::DurationString(5, true), "Duration: 5 sec.");
    EXPECT_EQ(OVLCommon::DurationString(125), "2:05");
    EXPECT_EQ(OVLCommon::DurationString(0), "0:00");

    // Each step divides by 1024, keeps two decimals and appends the unit: 1536 / 1024 = 1.50KB,
    // while 1023 stays in bytes. INT64_MAX, just under 2^63 = 8 x 1024^6, prints as 8.00EB.
    const std::tuple<int64_t, const char*, const char*> kSizes[] = {
        {1536, "B", "1.50KB"},
        {0, "B", "0.00B"},
        {1023, "B", "1023.00B"},
        {1048576, "bit", "1.00Mbit"},
        {INT64_MAX, "B", "8.00EB"},
    };
    for (const auto& [value, unit, text] : kSizes) {
        SCOPED_TRACE(text);
        EXPECT_EQ(OVLCommon::BitsBytesToHumanReadable(value, unit), text);
    }
}

TEST(OVLCommon, EscapesForAURLQuery) {
    // Spaces and non-ASCII characters are percent-encoded one UTF-8 byte at a time, while &, =, /
    // and ? are kept as they are. #, %, [ and ] are encoded.
    EXPECT_EQ(OVLEscapeForURLQuery("a b&c=d/é?"), "a%20b&c=d/%C3%A9?");
    EXPECT_EQ(OVLEscapeForURLQuery("#%[]"), "%23%25%5B%5D");
}

TEST(OVLCommon, DeviceNames) {
    // Known hardware identifiers map to device names and i386 gets the simulator name. Unknown
    // identifiers such as x86_64 come back unchanged.
    EXPECT_EQ(OVLCommon::DeviceNameForIdentifier("iPad2,2"), "iPad 2");
    EXPECT_EQ(OVLCommon::DeviceNameForIdentifier("i386"), "iPhone Simulator");
    EXPECT_EQ(OVLCommon::DeviceNameForIdentifier("x86_64"), "x86_64");
    EXPECT_FALSE(OVLCommon::GetDeviceIdentifier().empty());
}

TEST(OVLCommon, LogsDataContentsAsText) {
    fakes::LogCapture log;
    // Text data is logged after the label and an escaped line break. Bytes that are not valid text
    // log as (null).
    OVLCommon::logDataContents({'h', 'i'}, "Answer:");
    OVLCommon::logDataContents({0xff, 0xfe}, "Binary:");
    EXPECT_NE(log.text().find("Answer:\\nhi"), std::string::npos);
    EXPECT_NE(log.text().find("Binary:\\n(null)"), std::string::npos);
}

namespace {

// Test delegate whose constructor flags choose whether each optional delegate method counts as
// implemented. A nullopt from showSDKAlertForType or false from alertFromSDK plays the part of a
// missing method. It records the type it was asked about and each alert as title|message|type.
class AlertDelegate : public OVLSDKAlertDelegate {
public:
    AlertDelegate(bool implementsShow, bool showAnswer, bool implementsAlert)
        : implementsShow_(implementsShow), showAnswer_(showAnswer), implementsAlert_(implementsAlert) {}
    std::optional<bool> showSDKAlertForType(int type) override {
        askedType = type;
        if (!implementsShow_) return std::nullopt;
        return showAnswer_;
    }
    bool alertFromSDK(const std::string& title, const std::string& message, int errorType) override {
        if (!implementsAlert_) return false;
        alerts.push_back(title + "|" + message + "|" + std::to_string(errorType));
        return true;
    }
    int askedType = -1;
    std::vector<std::string> alerts;

private:
    bool implementsShow_, showAnswer_, implementsAlert_;
};

}  // namespace

TEST(OVLCommon, AlertRelayAsksTheDelegateFirst) {
    struct Case {
        const char* description;
        bool implementsShow, showAnswer, implementsAlert;
        bool alerted;
    };
    // The relay always asks showSDKAlertForType first. alertFromSDK is used only when that answer
    // is missing or false; true means the delegate showed the alert itself.
    const Case kCases[] = {
        {"neither method", false, false, false, false},
        {"shows it itself", true, true, true, false},
        {"declines, has the alert method", true, false, true, true},
        {"only the alert method", false, false, true, true},
        {"declines, no alert method", true, false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.description);
        auto delegate = std::make_shared<AlertDelegate>(c.implementsShow, c.showAnswer, c.implementsAlert);
        OVLCommon::setSDKDelegate(delegate);
        OVLCommon::showAlertWithType(3, "Title", "Body", nullptr, "OK", {"Other"});
        EXPECT_EQ(delegate->askedType, 3);
        EXPECT_EQ(delegate->alerts, c.alerted ? std::vector<std::string>{"Title|Body|3"} : std::vector<std::string>{});
    }
    // The relay does not keep a delegate alive.
    auto gone = std::make_shared<AlertDelegate>(false, false, true);
    OVLCommon::setSDKDelegate(gone);
    gone.reset();
    // The delegate is already destroyed at this point, so the call has to cope with an expired
    // delegate. The test passes when the call simply returns.
    OVLCommon::showAlertWithType(1, "T", "M");
    // Clears the process-wide delegate so later tests start without one.
    OVLCommon::setSDKDelegate({});
}

TEST(OVLCommon, ShortRendererNameOfTheCurrentRenderer) {
    // There is no name without a registry, and none from a freshly made fake registry.
    EXPECT_EQ(OVLCommon::GetShortRendererName(nullptr), std::nullopt);

    auto registry = std::make_shared<fakes::FakeRendererRegistryLink>();
    EXPECT_EQ(OVLCommon::GetShortRendererName(registry.get()), std::nullopt);

    // The short name is the text before the first space, colon or semicolon. A name with none of
    // these comes back whole, and an empty name stays an empty string rather than becoming
    // nullopt.
    const std::pair<const char*, const char*> kNames[] = {
        {"Living Room TV", "Living"}, {"Kitchen:1", "Kitchen"}, {"Bed;room", "Bed"}, {"Single", "Single"}, {"", ""},
    };
    for (const auto& [name, shortName] : kNames) {
        SCOPED_TRACE(name);
        registry->setCurrentRendererFriendlyName(name);
        EXPECT_EQ(OVLCommon::GetShortRendererName(registry.get()), shortName);
    }
}

TEST(OVLCommonURLForLog, KeepsSchemeHostAndPathAndHidesTheQuery) {
    struct Case {
        const char* url;
        const char* logged;
    };
    // The query is replaced by its length in bytes: "chunked=true&token=abc" is 12 + 1 + 9 = 22
    // characters. A trailing ? gives <0 bytes>, and text without ? is logged unchanged.
    const Case cases[] = {
        {"http://10.0.0.2:8080/spiegel?chunked=true&token=abc", "http://10.0.0.2:8080/spiegel?<22 bytes>"},
        {"/file.mp4", "/file.mp4"},
        {"/x?", "/x?<0 bytes>"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(orv::OVLCommon::URLForLog(c.url), c.logged);
    }
}
