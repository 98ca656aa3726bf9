/*
 * Builds playback option records: a default set with every switch off, and a constructor that
 * takes three flags and moves the two optional forced strings into const fields.
 */
#include "OVLModel/OVLPlaybackOptions.h"

namespace orv {

// Each call makes a new object, so two default sets are never the same pointer.
std::shared_ptr<const OVLPlaybackOptions> OVLPlaybackOptions::defaultOptions() {
    return std::make_shared<const OVLPlaybackOptions>(false, false, false, std::nullopt, std::nullopt);
}

OVLPlaybackOptions::OVLPlaybackOptions(bool disableProxy, bool disableRedirectFollower, bool forceNativeHLS,
                                       std::optional<std::string> forceContentType,
                                       std::optional<std::string> forcedDLNAFlags)
    : disableProxy_(disableProxy),
      disableRedirectFollower_(disableRedirectFollower),
      forceNativeHLS_(forceNativeHLS),
      forcedContentType_(std::move(forceContentType)),
      forcedDLNAFlags_(std::move(forcedDLNAFlags)) {}

}  // namespace orv
