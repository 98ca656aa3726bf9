/*
 * Builds the receiver-kind table once and answers every per-alias question from it. makeKinds
 * fills one row per alias. Helpers set groups of fields that several rows share: the Samsung app
 * presets, the relay link pace, and the stream rule sets. applyListedRules then sets the flags
 * chosen by alias lists on every finished row. kind and kindIgnoringCase look for an exact alias
 * first, then the longest prefix row, then an empty row. proxiedByName, plainFiles and
 * qualityPreset build their answers on those rows.
 */
#include "OVLModel/OVLReceiverKinds.h"

#include <vector>

#include "OVLCommon/OVLStringAdditions.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace {

using Kind = OVLReceiverKinds::Kind;
using Margin = OVLReceiverKinds::Margin;
using Rules = OVLReceiverKinds::StreamRules;
using PlainFiles = OVLReceiverKinds::PlainFiles;
using FileControls = OVLReceiverKinds::FileControls;

// Tiers are numbered from 1, best first, so tier N reads element N-1. For example, tier 1 is
// 1920x1080 at 1,500,000 bytes/s and 30 fps, tier 4 is 1280x720 at 500,000, and tier 5 has no
// preset.
constexpr OVLReceiverKinds::QualityPreset kSamsungAppPresets[] = {
    {1920, 1080, 1'500'000, 30},
    {1920, 1080, 1'000'000, 25},
    {1280, 720, 750'000, 25},
    {1280, 720, 500'000, 25},
};

// The span views this static array, so it stays valid for the life of any row that holds it. The
// CMAF preset adds a key-frame interval of 15, which the tiered presets leave unset.
void asSamsungApp(Kind& k) {
    k.samsungNativeApp = true;
    k.brand = "Samsung";
    k.qualityPresets = kSamsungAppPresets;
    k.cmafQualityPreset = OVLReceiverKinds::QualityPreset{1920, 1080, 1'000'000, 30, 15};
}

// The relay carries 500,000 bytes of stream a second at its pump's pace. The video keeps to
// four fifths of it; the container, the sound and a key frame's burst take the rest.
constexpr uint64_t kRelayVideoBytesPerSecond =
    OVLReceiverKinds::kRelayMessagesPerSecond * OVLReceiverKinds::kRelayMessageBytes * 4 / 5;

// Writes into k.stream, so callers must call it after any whole-rule assignment such as k.stream =
// samsungNativeStream(); the other order would wipe the link fields. The video cap is 50 × 10,000
// × 4 / 5 = 400,000 bytes/s. It multiplies before it divides, so nothing is truncated.
void overTheRelay(Kind& k) {
    k.stream.linkMaxBytesPerSecond = kRelayVideoBytesPerSecond;
    k.stream.linkMessagesPerSecond = OVLReceiverKinds::kRelayMessagesPerSecond;
    k.stream.linkMessageBytes = OVLReceiverKinds::kRelayMessageBytes;
}

// An exact, case-sensitive comparison in list order.
bool isOneOf(std::string_view alias, std::initializer_list<std::string_view> list) {
    for (std::string_view a : list)
        if (a == alias) return true;
    return false;
}

// Rules read by name: a list here is one rule over many rows.
void applyListedRules(Kind& k) {
    // Runs over finished rows at the end of makeKinds, so each flag follows a row's final alias.
    // ZUZRoku, for example, was copied from the ZUZ row and renamed before this runs. Only rows
    // for FireTV and FIRETVDIAL get a guide here; ROKU gets its own guide when its row is built.
    const std::string_view alias(k.alias);
    k.readsOnAfterStopped = isOneOf(alias, {"SonyTV", "ROKU", "ROKU_Manual", "LGDLNATV", "LGTVNative", "ANDROIDTV",
                                            "FireTV", "FireTVOON", "HisenseTV"});
    k.reportsStopBetweenPieces = isOneOf(alias, {"SonyTV", "ROKU", "LGDLNATV", "LGTVNative", "ANDROIDTV", "FireTV",
                                                 "CASTGoogle", "CAST", "HisenseTV"});
    k.asksToAllowNewSender = isOneOf(alias, {"SamsungTV", "SamsungTVNative"});
    k.sendsURIThenPlay = isOneOf(alias, {"FireTV", "ANDROIDTV"});
    if (isOneOf(alias, {"FireTV", "FIRETVDIAL"})) k.playerInstallGuide = OVLReceiverKinds::PlayerInstallGuide::FireTVApp;
}

// Leaves initialTier at its default of 2, so rows that want tier 0 must set it after assigning
// this.
Rules samsungNativeStream() {
    Rules r;
    r.margin = Margin::Disable;
    r.bufferDurationAccelerationMargin = 0.5;
    r.cmafMaxFragmentMs = 2000;
    r.cmafMaxFragmentMsWindow = 2000;
    return r;
}

// Shared by LGTVNative and OONCMAFLG. The key-frame limits are 15 when capturing the screen and 10
// when capturing a window, and fragments are 1000 ms and 2000 ms.
Rules lgNativeStream() {
    Rules r;
    r.margin = Margin::Add;
    r.marginSeconds = 1.0;
    r.cmafMaxKeyFrameInterval = 15;
    r.cmafMaxKeyFrameIntervalWindow = 10;
    r.minBytesPerSecondWhenNotPlayingWithoutCMAF = 1'000'000;
    r.cmafMaxFragmentMs = 1000;
    r.cmafMaxFragmentMsWindow = 2000;
    return r;
}

// Starts at tier 0, uses CRF without intra refresh, and turns acceleration off for CMAF.
Rules castStream() {
    Rules r;
    r.margin = Margin::Add;
    r.marginSeconds = 1.0;
    r.cmafDisablesAcceleration = true;
    r.intraRefresh = false;
    r.useCRF = true;
    r.maxPlaybackAccelerationSec = 15;
    r.initialTier = 0;
    return r;
}

Rules rokuStream() {
    Rules r;
    r.margin = Margin::Add;
    r.marginSeconds = 0.7;
    r.minBytesPerSecond = 1'200'000;
    r.minBytesPerSecondWhenNotPlaying = 1'200'000;
    r.intraRefresh = false;
    r.useCRF = true;
    return r;
}

// Only turns on CRF; every other rule keeps its default.
Rules crfStream() {
    Rules r;
    r.useCRF = true;
    return r;
}

std::vector<Kind> makeKinds() {
    std::vector<Kind> kinds;
    {
        Kind k{"SamsungTV"};
        k.brand = "Samsung";
        k.approvesSenderOverDLNA = true;
        k.slowStartProductCap = "Y2013";
        k.playerInstalledByHandProductCap = "Y2018";
        k.takesHLSAsMPEG4 = true;
        k.samsungDLNAProfiles = true;
        k.samsungCodecs = true;
        k.proxied = true;
        k.proxyNamePart = "Samsung";  // every Samsung kind, the relay's too
        k.plainFiles = PlainFiles::Common;
        k.stream.margin = Margin::Add;
        k.stream.marginSeconds = 1.5;
        k.stream.minBytesPerSecondWhenNotPlaying = 500'000;
        k.stream.useCRF = true;
        k.stream.pinsEncoderFrameRate = true;
        kinds.push_back(k);
    }
    for (const char* alias : {"SamsungTVNative", "SamsungTVNative_Manual"}) {
        Kind k{alias};
        if (std::string_view(alias) == "SamsungTVNative") {
            k.receiverApp = OVLReceiverKinds::ReceiverApp::Samsung;
            k.plainFiles = PlainFiles::Common;
            k.plainFilesCoverPartsOfAlias = true;
        }
        asSamsungApp(k);
        k.samsungCodecs = true;
        k.proxied = true;
        k.stream = samsungNativeStream();
        // Set after samsungNativeStream, which would otherwise leave the default tier of 2.
        k.stream.initialTier = 0;
        kinds.push_back(k);
    }
    {
        Kind k{"ZUZSamsung"};
        asSamsungApp(k);
        k.proxied = true;
        // The rule set is assigned before overTheRelay at the next step but one, so the link
        // fields survive.
        k.stream = samsungNativeStream();
        k.stream.maxBytesPerSecond = 500'000;
        overTheRelay(k);
        kinds.push_back(k);
    }
    {
        // A prefix row: any alias starting with "ZUZ" that has no row of its own gets this one.
        // ZUZSamsung and ZUZRoku match their own rows exactly first.
        Kind k{"ZUZ", true};
        k.stream.maxBytesPerSecond = 500'000;
        overTheRelay(k);
        kinds.push_back(k);
        // The copy keeps the relay stream rules, but it clears aliasIsPrefix, so only the exact
        // alias "ZUZRoku" reaches it. "ZUZRokuX" falls back to the ZUZ row.
        k.alias = "ZUZRoku";
        k.aliasIsPrefix = false;
        k.brand = "Roku";
        kinds.push_back(k);
    }
    {
        Kind k{"LGDLNATV"};
        k.brand = "LG";
        // 82,800 seconds is 23 hours.
        k.assumedDidlDurationSeconds = 82800;
        k.lgCodecs = true;
        k.skipsFailedActions = true;
        k.readsStreamFromStartPerConnection = true;
        k.proxied = true;
        k.plainFiles = PlainFiles::CommonAndLG;
        k.stream.margin = Margin::Add;
        k.stream.marginSeconds = 2.5;
        k.stream.minBytesPerSecond = 1'000'000;
        k.stream.minBytesPerSecondWhenNotPlaying = 1'000'000;
        k.transportStream.chunked = true;
        kinds.push_back(k);
    }
    {
        Kind k{"LGTVNative"};
        k.brand = "LG";
        k.receiverApp = OVLReceiverKinds::ReceiverApp::LG;
        k.lgCodecs = true;
        k.plainFiles = PlainFiles::CommonAndLG;
        k.stream = lgNativeStream();
        k.stream.receiverAppDecidesSkip = true;
        kinds.push_back(k);
    }
    {
        Kind k{"OONCMAFLG"};
        k.brand = "LG";
        k.streamsCMAF = true;
        k.stream = lgNativeStream();
        // The LG rule set is assigned first, so the relay pace is added on top of it.
        overTheRelay(k);
        kinds.push_back(k);
    }
    {
        Kind k{"OONTSLG"};
        k.brand = "LG";
        overTheRelay(k);
        kinds.push_back(k);
    }
    {
        // A relay player of no other family.
        Kind k{"OONTS"};
        overTheRelay(k);
        kinds.push_back(k);
    }
    {
        Kind k{"SonyTV"};
        k.brand = "Sony";
        k.sharesHostWithCastReceiver = true;
        k.readsStreamFromStartPerConnection = true;
        k.proxied = true;
        k.stream.margin = Margin::Disable;
        k.stream.minBytesPerSecond = 500'000;
        k.stream.minBytesPerSecondWhenNotPlaying = 500'000;
        k.stream.maxFramesPerSecond = 25;
        k.stream.initialTier = 0;
        // 1,000,000,000 ns holds data back until its oldest capture is one second old.
        k.transportStream.minimumDataAgeNanos = 1'000'000'000;
        k.transportStream.timestampedPackets = true;
        kinds.push_back(k);
    }
    {
        Kind k{"PhilipsTV"};
        k.brand = "Philips";
        k.sharesHostWithCastReceiver = true;
        k.seeksFilesByRemoteOnly = true;
        k.stream.margin = Margin::Disable;
        k.stream.bitrateFactor = 2;
        k.stream.maxBytesNumerator = 4;  // a third above the default
        k.stream.maxBytesDenominator = 3;
        k.stream.minBytesPerSecond = 1'500'000;
        k.stream.minBytesPerSecondWhenNotPlaying = 1'500'000;
        k.stream.initialTier = 0;
        k.stream.fixedQualityTier = true;
        kinds.push_back(k);
    }
    for (const char* alias : {"ROKU", "ROKU_Manual"}) {
        Kind k{alias};
        k.brand = "Roku";
        // Only "ROKU" gets a native player and the Roku channel guide; ROKU_Manual keeps the
        // Generic guide.
        k.hasNativePlayer = std::string_view(alias) == "ROKU";
        if (k.hasNativePlayer) k.playerInstallGuide = OVLReceiverKinds::PlayerInstallGuide::RokuChannel;
        k.stream = rokuStream();
        kinds.push_back(k);
    }
    for (const char* alias : {"CAST", "CASTGoogle"}) {
        Kind k{alias};
        k.brand = "Chromecast";
        // Both Cast rows share every rule except this flag, which only CASTGoogle sets.
        k.nativePlayerNeedsOriginalResolution = std::string_view(alias) == "CASTGoogle";
        k.rejectsMPEG4 = true;
        k.rejectsAC3 = true;
        k.pausesBetweenFiles = true;
        k.stream = castStream();
        kinds.push_back(k);
    }
    {
        Kind k{"ARCELIK"};
        k.brand = "Arcelik";
        k.sharesHostWithCastReceiver = true;
        k.rejectsMPEG4 = true;
        kinds.push_back(k);
    }
    {
        Kind k{"PanasonicTV"};
        k.brand = "Panasonic";
        k.sharesHostWithCastReceiver = true;
        k.readsStreamFromStartPerConnection = true;
        k.proxied = true;
        k.assumedDidlDurationSeconds = 82800;
        k.stream.margin = Margin::Add;
        k.stream.marginSeconds = -0.5;
        k.stream.minBytesPerSecondWhenNotPlaying = 2'000'000;
        kinds.push_back(k);
    }
    {
        Kind k{"ANDROIDTV"};
        k.stream.useCRF = true;
        k.stream.maxPlaybackAccelerationSec = 15;
        kinds.push_back(k);
    }
    for (const char* alias : {"FireTV", "FireTVOON"}) {
        Kind k{alias};
        k.brand = "FireTV";
        k.keepsOtherDevicesOnItsHost = true;
        // FireTVOON goes over the relay without UPnP data. FireTV plays HLS natively and lends
        // "FireTV" as a proxy name part. Because both rows are proxied=false, proxiedByName
        // answers false for any alias containing "FireTV", FireTVFling included.
        k.rendererWithoutUPnPData = std::string_view(alias) == "FireTVOON";
        k.playsNativeHLS = std::string_view(alias) == "FireTV";
        k.proxied = false;
        if (k.playsNativeHLS) k.proxyNamePart = "FireTV";  // every Fire TV kind
        k.stream = crfStream();
        if (k.rendererWithoutUPnPData) overTheRelay(k);
        kinds.push_back(k);
    }
    {
        Kind k{"FIRETVDIAL"};
        k.brand = "FireTV";
        k.ignoresStopRequests = true;
        k.proxied = false;
        kinds.push_back(k);
    }
    {
        Kind k{"HisenseTV"};
        k.brand = "Hisense";
        k.sharesHostWithCastReceiver = true;
        k.stream.margin = Margin::Add;
        k.stream.marginSeconds = 1.0;
        k.stream.minBytesPerSecond = 500'000;
        k.stream.minBytesPerSecondWhenNotPlaying = 500'000;
        k.transportStream.chunked = true;
        kinds.push_back(k);
    }
    {
        Kind k{"TCLTV"};
        k.brand = "TCL";
        k.sharesHostWithCastReceiver = true;
        k.proxied = true;
        k.seeksFilesByRemoteOnly = true;
        k.fileControls = FileControls::RemoteOnly;
        // 10,800 seconds is 3 hours.
        k.assumedDidlDurationSeconds = 10800;
        k.stream.margin = Margin::Add;
        k.stream.marginSeconds = 2.0;
        k.stream.maxBytesDenominator = 2;
        k.transportStream.chunked = true;
        k.transportStream.doneWhenStreamIdle = true;
        kinds.push_back(k);
    }
    {
        Kind k{"ToshibaTV"};
        k.brand = "Toshiba";
        k.sharesHostWithCastReceiver = true;
        k.proxied = true;
        k.seeksFilesByRemoteOnly = true;
        k.fileControls = FileControls::StopOnly;
        k.reportsDurationInMilliseconds = true;
        k.transportStream.sendsContentFeatures = false;
        kinds.push_back(k);
    }
    {
        Kind k{"FireTVFling"};
        k.brand = "FireTV";
        k.keepsOtherDevicesOnItsHost = true;
        k.identifiedByFriendlyName = true;
        k.ignoresStopRequests = true;
        k.proxied = false;
        kinds.push_back(k);
    }
    {
        Kind k{"SharpTV"};
        k.brand = "Sharp";
        k.sharesHostWithCastReceiver = true;
        k.rejectsHighFrameRate = true;
        k.usesSharpContentFeatures = true;
        k.proxied = true;
        kinds.push_back(k);
    }
    {
        Kind k{"IPIMediaRenderer"};
        k.proxied = true;
        kinds.push_back(k);
    }
    {
        Kind k{"WDTV"};
        k.anyDLNAProfile = true;
        kinds.push_back(k);
    }
    // This step must come last, after every row, including the copied ones, is in the vector.
    for (Kind& k : kinds) applyListedRules(k);
    return kinds;
}

const std::vector<Kind>& kinds() {
    // Built on the first call under the language's guarantee for static initialisation, and never
    // freed. References to rows therefore stay valid even while other static objects are being
    // destroyed.
    static const std::vector<Kind>& table = *new std::vector<Kind>(makeKinds());
    return table;
}

}  // namespace

// An exact match returns at once, even after a prefix row was seen. Among prefix rows the longer
// name wins, and the strict ">" keeps the first row on a tie. An empty or unmatched alias gets
// kUnknown, whose fields all hold their defaults.
const OVLReceiverKinds::Kind& OVLReceiverKinds::kind(std::string_view alias) {
    static const Kind kUnknown{""};
    const Kind* prefixMatch = nullptr;
    size_t prefixLength = 0;
    for (const Kind& k : kinds()) {
        const std::string_view name(k.alias);
        if (name == alias) return k;
        if (k.aliasIsPrefix && alias.starts_with(name) && name.size() > prefixLength) {
            prefixMatch = &k;
            prefixLength = name.size();
        }
    }
    return prefixMatch ? *prefixMatch : kUnknown;
}

const OVLReceiverKinds::Kind& OVLReceiverKinds::kindIgnoringCase(std::string_view alias) {
    static const Kind kUnknown{""};
    const Kind* prefixMatch = nullptr;
    size_t prefixLength = 0;
    for (const Kind& k : kinds()) {
        const std::string_view name(k.alias);
        if (platform::equalsIgnoringASCIICase(name, alias)) return k;
        // The size check comes before substr, so the slice always has exactly name.size()
        // characters to compare.
        if (k.aliasIsPrefix && alias.size() >= name.size() && name.size() > prefixLength &&
            platform::equalsIgnoringASCIICase(alias.substr(0, name.size()), name)) {
            prefixMatch = &k;
            prefixLength = name.size();
        }
    }
    return prefixMatch ? *prefixMatch : kUnknown;
}

std::optional<bool> OVLReceiverKinds::proxiedByName(std::string_view alias) {
    // std::optional compares unequal to both true and false when empty, so rows with no proxy rule
    // never answer. The third argument of containsString makes the search ignore case, as the
    // declaration promises.
    auto covered = [alias](const Kind& k, bool proxied) {
        return k.proxied == proxied &&
               OVLStringAdditions::containsString(alias, k.proxyNamePart ? k.proxyNamePart : k.alias, false);
    };
    // The false pass runs over the whole table before the true pass, so a "never" row beats any
    // "always" row. For example, "SamsungTVNative_Manual" finds no false row and then matches the
    // SamsungTV row's part "Samsung", giving true. "ZUZRoku" matches no proxied row, giving
    // nullopt.
    for (bool proxied : {false, true})
        for (const Kind& k : kinds())
            if (covered(k, proxied)) return proxied;
    return std::nullopt;
}

OVLReceiverKinds::PlainFiles OVLReceiverKinds::plainFiles(std::string_view alias) {
    if (const PlainFiles own = kind(alias).plainFiles; own != PlainFiles::MP4Only) return own;
    // Without this check, find("") would return 0 and every covering row would match an empty
    // alias.
    if (alias.empty()) return PlainFiles::MP4Only;
    // For example, "TVNative" has no row, so kind gives MP4Only. It is then found inside
    // "SamsungTVNative", which returns Common.
    for (const Kind& k : kinds())
        if (k.plainFilesCoverPartsOfAlias && std::string_view(k.alias).find(alias) != std::string_view::npos)
            return k.plainFiles;
    return PlainFiles::MP4Only;
}

std::vector<std::string> OVLReceiverKinds::mirroringTargets() { return {"CASTGoogle", "CAST"}; }

std::vector<std::string> OVLReceiverKinds::supportedAliases() {
    return {"CAST",        "CASTGoogle",  "SamsungTV", "SonyTV",  "PhilipsTV", "FireTV",
            "FireTVFling", "PanasonicTV", "LGDLNATV",  "ROKU",    "ARCELIK",   "FIRETVDIAL",
            "ToshibaTV",   "TCLTV",       "HisenseTV", "SharpTV"};
}

std::vector<std::string> OVLReceiverKinds::fastSearchAliases() {
    return {"LGTVNative",  "LGDLNATV",         "FireTV",  "SamsungTVNative", "SamsungTV", "CAST",
            "PanasonicTV", "IPIMediaRenderer", "SharpTV", "ToshibaTV",       "TCLTV",     "SonyTV",
            "ZUZSamsung",  "ZUZRoku",          "OONCMAFLG", "OONTSLG",       "OONTS"};
}

std::optional<OVLReceiverKinds::QualityPreset> OVLReceiverKinds::qualityPreset(std::string_view alias, uint32_t tier,
                                                                             bool isCMAF) {
    const Kind& k = kind(alias);
    // The tier range check runs before the CMAF check. A kind with an empty preset list gives
    // nullopt for every tier, even over CMAF. For SamsungTVNative, tier 3 over CMAF returns the
    // 1920x1080, 1,000,000 bytes/s preset, and tier 5 returns nothing.
    if (tier < 1 || tier > k.qualityPresets.size()) return std::nullopt;
    if (isCMAF && k.cmafQualityPreset) return k.cmafQualityPreset;
    return k.qualityPresets[tier - 1];
}

const OVLReceiverKinds::Kind& OVLReceiverKinds::kind(const std::optional<std::string>& alias) {
    // A missing alias is looked up as an empty view, which matches no exact row and no prefix row,
    // so it yields the empty row.
    return alias ? kind(std::string_view(*alias)) : kind(std::string_view());
}

}  // namespace orv
