/*
 * Declares a read-only set of playback switches: three flags and two optional forced strings. The
 * constructor sets all of them once, and the accessors only read them back, the strings by const
 * reference.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orv {

// The switches of one playback. Immutable, so any thread may read it.
class OVLPlaybackOptions {
public:
    // Every switch off, nothing forced.
    static std::shared_ptr<const OVLPlaybackOptions> defaultOptions();

    OVLPlaybackOptions(bool disableProxy, bool disableRedirectFollower, bool forceNativeHLS,
                       std::optional<std::string> forceContentType,
                       std::optional<std::string> forcedDLNAFlags);

    bool disableProxy() const { return disableProxy_; }
    bool disableRedirectFollower() const { return disableRedirectFollower_; }
    bool forceNativeHLS() const { return forceNativeHLS_; }
    // The reference points into this object and stays valid only while the object is alive.
    const std::optional<std::string>& forcedContentType() const { return forcedContentType_; }
    const std::optional<std::string>& forcedDLNAFlags() const { return forcedDLNAFlags_; }

private:
    // Const fields rule out assignment, so a record cannot change once built; a different set of
    // switches needs a new object.
    const bool disableProxy_;
    const bool disableRedirectFollower_;
    const bool forceNativeHLS_;
    const std::optional<std::string> forcedContentType_;
    const std::optional<std::string> forcedDLNAFlags_;
};

}  // namespace orv
