#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace orv {

class OVLRendererRegistryLink;
class OVLSDKAlertDelegate;

// Small shared services of the SDK.
class OVLCommon {
public:
    // True when the variable is set to exactly "1" or "YES".
    static bool EnvironmentVariableEnabled(const std::string& name);
    // By the lower-cased path's ending; "application/octet-stream" when none matches.
    static std::string GetMIMETypeForFileAtPath(const std::string& path);
    // HTTP date, for example "Tue, 05 Mar 2024 14:07:09 GMT".
    static std::string dateAsString(std::chrono::system_clock::time_point date);
    // A URL or request target as logs may show it: the query, which can carry tokens and
    // keys, is replaced by its length.
    static std::string URLForLog(std::string_view url);
    // Text from a peer as logs may show it: control characters and broken UTF-8 as "\xNN"
    // (so it cannot start a line of its own), cut after `maxBytes` with the full length noted.
    static std::string escapedForLog(std::string_view text, size_t maxBytes = 512);
    static void logDataContents(const std::vector<uint8_t>& data, const std::string& prefix);

    // The SDK alert relay: when the SDK's delegate shows this type itself nothing happens,
    // otherwise its alertFromSDK is called. The last three arguments are ignored.
    static void showAlertWithType(int type, const std::string& title, const std::string& message,
                                  const void* delegate = nullptr, const std::string& cancelButton = {},
                                  const std::vector<std::string>& otherButtons = {});
    // The SDK's delegate as the relay sees it; set by the facade, held weakly.
    static void setSDKDelegate(std::weak_ptr<OVLSDKAlertDelegate> delegate);

    // The current renderer's friendly name up to the first blank, colon or semicolon.
    static std::optional<std::string> GetShortRendererName(const OVLRendererRegistryLink* registry);
    static std::string GetFormattedTimeInterval(double seconds);
    // Hours, minutes and seconds separated by colons or blanks; 0 with fewer than three.
    static double GetTimeIntervalFromFormattedString(const std::string& text);
    static std::string DurationString(uint64_t seconds, bool textual = false,
                                      const std::string& prefix = "Duration: ");
    static std::string BitsBytesToHumanReadable(int64_t value, const std::string& unit);
    // Text of the resource <name>.html; empty when it cannot be read.
    static std::optional<std::string> htmlStringForTemplateWithName(const std::string& name);
    // The "base" template with its "%@" replaced by the content; empty without the template.
    static std::optional<std::string> htmlWithContent(const std::string& content);
    static std::string GetDeviceIdentifier();
    static std::string GetDeviceName();
    static std::string DeviceNameForIdentifier(const std::string& machine);
    static std::string GetShortDeviceName();
    static platform::Value GetDeviceInfo();
    static std::filesystem::path GetAppDocumentsDirectory();
    static std::filesystem::path documentsDirectoryPath();  // computed once
};

// Percent-encodes everything outside the characters allowed in a URL query.
std::string OVLEscapeForURLQuery(const std::string& text);
bool OVLIsNullValue(const platform::Value& value);

}  // namespace orv
