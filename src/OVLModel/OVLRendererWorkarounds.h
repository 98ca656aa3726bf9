/*
 * Declares the known workaround names as string constants, plus one array holding all of them.
 * Also declares a row type that keeps a capabilities row's list exactly as given and checks names
 * against it by exact match. The constants are the texts a row must contain, so changing a
 * constant's text changes which rows turn that workaround on.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace orv {

// The workaround names a capabilities row may list. A workaround is on for a receiver
// when its row lists the exact name.
namespace OVLRendererWorkaroundNames {
// Each constant's text is its own name without the k prefix, and that text is what rows are
// compared against.
inline constexpr std::string_view kXBMCPictureDisplayBug = "XBMCPictureDisplayBug";
inline constexpr std::string_view kUseGetMediaInfoMetadata = "UseGetMediaInfoMetadata";
inline constexpr std::string_view kShoutcastNoDirect = "ShoutcastNoDirect";
inline constexpr std::string_view kDontSendMetadata = "DontSendMetadata";
inline constexpr std::string_view kUnescapeURLInDidl = "UnescapeURLInDidl";
inline constexpr std::string_view kAlwaysProxyYouTube = "AlwaysProxyYouTube";
inline constexpr std::string_view kRestartProxyOnTransitioning = "RestartProxyOnTransitioning";
inline constexpr std::string_view kDontStopWhenAlreadyStopped = "DontStopWhenAlreadyStopped";
inline constexpr std::string_view kAlwaysProxyShoutCast = "AlwaysProxyShoutCast";
inline constexpr std::string_view kVolumeZeroFail = "VolumeZeroFail";
inline constexpr std::string_view kBrokenGetPositionInfo = "BrokenGetPositionInfo";
inline constexpr std::string_view kLimitedSonyTV = "LimitedSonyTV";
inline constexpr std::string_view kCurrentlyInUse = "CurrentlyInUse";
inline constexpr std::string_view kHasSambaServer = "HasSambaServer";
inline constexpr std::string_view kNoPNGSupport = "NoPNGSupport";
inline constexpr std::string_view kJPEGSubsampling = "JPEGSubsampling";
inline constexpr std::string_view kMuteNotOffSonyTV = "MuteNotOffSonyTV";
inline constexpr std::string_view kCheckHTTPServerDLNASupport = "CheckHTTPServerDLNASupport";
inline constexpr std::string_view kNoSemicolonInProtocolInfo = "NoSemicolonInProtocolInfo";
inline constexpr std::string_view kBrokenRelCountPhilipsTV = "BrokenRelCountPhilipsTV";
inline constexpr std::string_view kNoID3TagPhilipsTV = "NoID3TagPhilipsTV";
inline constexpr std::string_view kLimitedPhilipsTV = "LimitedPhilipsTV";
inline constexpr std::string_view kInitWithMp4 = "InitWithMp4";
inline constexpr std::string_view kFakeSizePanasonicTV = "FakeSizePanasonicTV";
inline constexpr std::string_view kNoHTTPS = "NoHTTPS";
inline constexpr std::string_view kShortenURL = "ShortenURL";
inline constexpr std::string_view kDelayAfterStoppingImage = "DelayAfterStoppingImage";

// The size 27 is written by hand and must equal the number of names. With fewer initializers the
// remaining slots would be empty views, and with more the code would not compile.
inline constexpr std::array<std::string_view, 27> kAll = {
    kXBMCPictureDisplayBug,
    kUseGetMediaInfoMetadata,
    kShoutcastNoDirect,
    kDontSendMetadata,
    kUnescapeURLInDidl,
    kAlwaysProxyYouTube,
    kRestartProxyOnTransitioning,
    kDontStopWhenAlreadyStopped,
    kAlwaysProxyShoutCast,
    kVolumeZeroFail,
    kBrokenGetPositionInfo,
    kLimitedSonyTV,
    kCurrentlyInUse,
    kHasSambaServer,
    kNoPNGSupport,
    kJPEGSubsampling,
    kMuteNotOffSonyTV,
    kCheckHTTPServerDLNASupport,
    kNoSemicolonInProtocolInfo,
    kBrokenRelCountPhilipsTV,
    kNoID3TagPhilipsTV,
    kLimitedPhilipsTV,
    kInitWithMp4,
    kFakeSizePanasonicTV,
    kNoHTTPS,
    kShortenURL,
    kDelayAfterStoppingImage,
};
}  // namespace OVLRendererWorkaroundNames

// One RendererWorkarounds row: the names as listed. Immutable once built.
class OVLRendererWorkarounds {
public:
    // Takes the list by value and moves it in, so the row owns its entries; an empty list leaves
    // every workaround off.
    explicit OVLRendererWorkarounds(platform::ValueArray workarounds)
        : workarounds_(std::move(workarounds)) {}

    // Exact, case-sensitive comparison with every listed name.
    bool isWorkaroundEnabled(std::string_view name) const;
    const platform::ValueArray& workarounds() const { return workarounds_; }

private:
    // Entries are generic values, and only those holding a string can ever match a name.
    platform::ValueArray workarounds_;
};

}  // namespace orv
