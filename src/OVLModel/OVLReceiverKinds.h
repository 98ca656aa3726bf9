#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// What this system knows about each kind of receiver, keyed by its capability alias. Every
// per-kind rule lives in one row of the table in OVLReceiverKinds.cpp, so a new receiver
// kind is one new row and no other file asks "is this alias one of ...".
class OVLReceiverKinds {
public:
    // The relay pump's pace: one message of at most this many bytes per tick, this many
    // ticks a second. The pump is paced by these, and the relay kinds' rows carry them.
    static constexpr uint32_t kRelayMessagesPerSecond = 50;
    static constexpr uint64_t kRelayMessageBytes = 10'000;

    // The TV maker's receiver app a kind is reached through, for the connector calls.
    enum class ReceiverApp { None, LG, Samsung };

    // What the user interface tells the user to install when the kind's player app is missing.
    enum class PlayerInstallGuide { Generic, RokuChannel, FireTVApp };

    // Which files the file tab sends as they are, without remuxing: MP4 to every kind, the
    // common containers to the Samsung and LG sets, and LG's own ones to LG's sets.
    enum class PlainFiles { MP4Only, Common, CommonAndLG };

    // The file tab's controls while a file plays.
    enum class FileControls {
        Full,
        RemoteOnly,  // none at all, only a hint to use the TV's remote; no stop button while starting
        StopOnly,    // stop without pause while playing, play without stop once stopped
    };

    // How a kind changes the acceleration margin of a mirroring stream.
    enum class Margin { Keep, Add, Disable };

    // Stream rules, applied on top of the defaults a session computes from the frame size.
    struct StreamRules {
        Margin margin = Margin::Keep;
        double marginSeconds = 0;  // with Margin::Add
        bool cmafDisablesAcceleration = false;
        std::optional<double> bufferDurationAccelerationMargin;
        std::optional<uint64_t> maxBytesPerSecond;
        uint32_t maxBytesNumerator = 1;  // scales the default maximum data rate
        uint32_t maxBytesDenominator = 1;
        std::optional<uint64_t> minBytesPerSecond;
        std::optional<uint64_t> minBytesPerSecondWhenNotPlaying;
        std::optional<uint64_t> minBytesPerSecondWhenNotPlayingWithoutCMAF;
        std::optional<uint32_t> cmafMaxKeyFrameInterval;        // capturing the whole screen
        std::optional<uint32_t> cmafMaxKeyFrameIntervalWindow;  // capturing one window
        std::optional<uint32_t> maxFramesPerSecond;
        std::optional<uint32_t> bitrateFactor;
        std::optional<bool> intraRefresh;
        bool useCRF = false;
        std::optional<uint64_t> maxPlaybackAccelerationSec;
        uint32_t initialTier = 2;
        // Largest CMAF fragment in milliseconds; none: the muxer's default.
        std::optional<int> cmafMaxFragmentMs;
        std::optional<int> cmafMaxFragmentMsWindow;
        // The software encoder announces a fixed frame rate to this kind.
        bool pinsEncoderFrameRate = false;
        // The MPEG-TS backlog never moves this kind's quality tier.
        bool fixedQualityTier = false;
        // Over CMAF the receiver app decides how much stream time an acceleration skips.
        bool receiverAppDecidesSkip = false;
        // The stream crosses a link of bounded pace (the cloud relay): no tier's data rates
        // go above this, and the software encoder keeps to the tier's rates (a ceiling, no
        // filler) instead of its fixed constant rate.
        std::optional<uint64_t> linkMaxBytesPerSecond;
        // That link's pump sends at most this many messages a second of at most
        // `linkMessageBytes` each, and each frame begins a message of its own: at a high frame
        // rate the count of messages, not the bytes, caps the rate. 0: no such count.
        uint32_t linkMessagesPerSecond = 0;
        uint64_t linkMessageBytes = 0;
    };

    // How the live MPEG-TS of a mirroring session is served to this kind.
    struct TransportStreamRules {
        // Data is held back until its oldest capture is this old.
        uint64_t minimumDataAgeNanos = 0;
        bool timestampedPackets = false;  // 192-byte packets
        bool chunked = false;
        bool doneWhenStreamIdle = false;  // the response ends once mirroring stopped
        bool sendsContentFeatures = true;
    };

    // A fixed stream size and rate the receiver app picks by number instead of adaptive tiers.
    struct QualityPreset {
        uint32_t width = 0;
        uint32_t height = 0;
        uint64_t maxBytesPerSecond = 0;
        uint32_t framesPerSecond = 0;
        std::optional<uint32_t> maxKeyFrameInterval = std::nullopt;
    };

    struct Kind {
        const char* alias;
        bool aliasIsPrefix = false;  // the row also covers every alias that starts with it
        // Samsung's own receiver app: quality presets instead of adaptive tiers.
        bool samsungNativeApp = false;
        bool samsungCodecs = false;  // plays the Samsung-only codecs
        bool lgCodecs = false;       // plays the LG-only codecs, by webOS version
        bool rejectsMPEG4 = false;
        bool rejectsAC3 = false;
        bool rejectsHighFrameRate = false;
        bool streamsCMAF = false;                    // whatever the receiver reports
        bool reportsDurationInMilliseconds = false;  // in its renderer state
        bool identifiedByFriendlyName = false;       // one TV may show up at several hosts
        bool hasNativePlayer = false;                // without the record saying otherwise
        bool nativePlayerNeedsOriginalResolution = false;
        ReceiverApp receiverApp = ReceiverApp::None;
        bool ignoresStopRequests = false;
        bool playsNativeHLS = false;
        bool usesSharpContentFeatures = false;  // its own DLNA features per content type
        // The set can show up on the same host as a Cast receiver too: the registry drops that
        // receiver with it and looks for Cast receivers again.
        bool sharesHostWithCastReceiver = false;
        // Leaves any other device on its host alone when it goes.
        bool keepsOtherDevicesOnItsHost = false;
        // Gets a renderer without the UPnP kit's data, like the non-UPnP families.
        bool rendererWithoutUPnPData = false;
        bool samsungDLNAProfiles = false;       // the Samsung signature of the DLNA profile tables
        // The maker whose web page the user interface opens for this kind.
        const char* brand = nullptr;
        // The TV asks its user to allow a new sender; the user interface keeps its product
        // capabilities for the refused-connection alert.
        bool asksToAllowNewSender = false;
        // Keeps reading the live stream for a while after it reports Stopped.
        bool readsOnAfterStopped = false;
        // Reports Stopped between the pieces of a live stream: the mirroring tab looks again later.
        bool reportsStopBetweenPieces = false;
        // The TV holds a new sender's DLNA commands ("Transport is locked") until its user allows it.
        bool approvesSenderOverDLNA = false;
        // Sets whose product capabilities contain this take longer to start playing.
        const char* slowStartProductCap = nullptr;
        // Sets whose product capabilities contain this cannot be asked to install the player.
        const char* playerInstalledByHandProductCap = nullptr;
        PlayerInstallGuide playerInstallGuide = PlayerInstallGuide::Generic;
        // Always sent SetAVTransportURI then Play, whatever its sequence table says.
        bool sendsURIThenPlay = false;
        // Takes an HLS stream's pieces described as MPEG-4 video.
        bool takesHLSAsMPEG4 = false;
        // Quality presets 1 (best) upwards, and the one a CMAF stream always gets.
        std::span<const QualityPreset> qualityPresets{};
        std::optional<QualityPreset> cmafQualityPreset = std::nullopt;
        // Written as the DIDL-Lite duration of an item that has none of its own (photos too).
        std::optional<uint32_t> assumedDidlDurationSeconds = std::nullopt;
        // Leaves actions unanswered or failed now and then: each step waits a short fixed time
        // and is skipped when it fails, with no fallback sequence.
        bool skipsFailedActions = false;
        // Its DIDL-Lite items name any DLNA profile ("*").
        bool anyDLNAProfile = false;
        // Opens several connections to a proxied stream, each of which must see it from its start.
        bool readsStreamFromStartPerConnection = false;
        // Media reaches the set through our proxy (or never does), whatever its record says; none:
        // as the record says. See proxiedByName for the aliases a row's answer covers.
        std::optional<bool> proxied = std::nullopt;
        const char* proxyNamePart = nullptr;  // the row's alias when unset
        PlainFiles plainFiles = PlainFiles::MP4Only;
        // Aliases that are a part of this row's alias get its plainFiles too.
        bool plainFilesCoverPartsOfAlias = false;
        // The file tab's position slider stays off: the set seeks by its remote only.
        bool seeksFilesByRemoteOnly = false;
        FileControls fileControls = FileControls::Full;
        // Needs a pause between stopping one file and playing the next.
        bool pausesBetweenFiles = false;
        StreamRules stream{};
        TransportStreamRules transportStream{};
    };

    // The row for an alias: its own, else the longest prefix row, else an empty row.
    static const Kind& kind(std::string_view alias);
    static const Kind& kind(const std::string& alias) { return kind(std::string_view(alias)); }
    static const Kind& kind(const char* alias) { return kind(std::string_view(alias)); }
    static const Kind& kind(const std::optional<std::string>& alias);
    // The same lookup with ASCII case ignored, where callers have always compared that way.
    static const Kind& kindIgnoringCase(std::string_view alias);

    // The proxy rule of an alias, ignoring case: a row's answer covers every alias that contains
    // its proxyNamePart, since free aliases from a downloaded list get it too. A "never" row wins.
    static std::optional<bool> proxiedByName(std::string_view alias);
    // The alias's own plainFiles, else that of a row whose alias contains it as a non-empty part
    // (plainFilesCoverPartsOfAlias).
    static PlainFiles plainFiles(std::string_view alias);

    // The aliases the application mirrors to, preferred first: of several records of one TV the
    // registry keeps the one whose alias comes earlier.
    static std::vector<std::string> mirroringTargets();
    // Every alias the maker supports, in the order the registry is asked for them.
    static std::vector<std::string> supportedAliases();
    static std::vector<std::string> fastSearchAliases();

    static bool isSamsungNativeApp(std::string_view alias) { return kind(alias).samsungNativeApp; }
    // The preset of a numbered quality tier; none when the kind has no such tier.
    static std::optional<QualityPreset> qualityPreset(std::string_view alias, uint32_t tier, bool isCMAF);
};

}  // namespace orv
