/*
 * Implements the receiver record, guarded by one lock. Each plain getter and setter goes through
 * locked/store under the single mutex_, so a getter returns a copy taken under the lock. Two
 * setters also derive a second field in the same locked step: the friendly name gives shortName,
 * and the location gives host. A few getters let the product cap or the alias override the stored
 * value before falling back to it. initWithFriendlyName builds a fresh record, and description and
 * descriptionDict turn the fields into text and a string dictionary.
 */
#include "OVLModel/OVLRendererDevice.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/url/parse.hpp>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLStringAdditions.h"
#include "OVLModel/OVLCodec.h"
#include "OVLModel/OVLReceiverKinds.h"

namespace orv {

namespace {

// The text before the first white space (space, tab or another Unicode space separator).
std::optional<std::string> firstWord(const std::optional<std::string>& name) {
    // Null in gives null out.
    if (!name) return std::nullopt;
    const auto* s = reinterpret_cast<const uint8_t*>(name->data());
    int32_t length = static_cast<int32_t>(name->size());
    int32_t i = 0;
    while (i < length) {
        // start keeps the offset of the character about to be decoded, so the cut lands before the
        // blank and the blank is not kept.
        int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one code point and gives a negative c for malformed bytes, which
        // the check below treats as not blank. For "Living Room", it stops at offset 6 and returns
        // "Living". A name with no blank comes back whole, and a name that starts with a blank
        // gives an empty string, not null.
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_isblank(c)) return name->substr(0, size_t(start));
    }
    return name;
}

std::optional<std::string> hostOfURL(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // parse_uri_reference also accepts relative references, so a bare path parses here and is only
    // rejected by the authority check below.
    auto url = boost::urls::parse_uri_reference(*text);
    if (!url || !url->has_authority()) return std::nullopt;
    std::string host = url->host_address();
    if (host.empty()) return std::nullopt;
    return host;
}

const char* yesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

OVLRendererDevice::OVLRendererDevice() {
    // The record starts with one codec, looked up from a fixed server string, if the lookup
    // returns one. setSupportedCodecs replaces the whole list, this entry included.
    if (const OVLCodec* codec = OVLCodec::codecWithServerString("0/0/0")) supportedCodecs_.push_back(codec);
}

std::shared_ptr<OVLRendererDevice> OVLRendererDevice::initWithFriendlyName(
    std::optional<std::string> friendlyName, std::optional<std::string> modelName,
    std::optional<std::string> modelNumber, std::optional<std::string> location,
    std::optional<std::string> uuid, std::optional<std::string> iconURL) {
    auto device = std::make_shared<OVLRendererDevice>();
    // setFriendlyName also fills shortName, and setLocation below also fills host. A host set
    // earlier by hand is overwritten whenever setLocation runs.
    device->setFriendlyName(std::move(friendlyName));
    device->setModelName(std::move(modelName));
    device->setModelNumber(std::move(modelNumber));
    device->setIconURL(std::move(iconURL));
    device->setUuid(std::move(uuid));
    device->setLocation(std::move(location));
    // Fresh records claim native HLS. supportsNativeHLS can still answer true from the product cap
    // or the alias, even after this flag is set to false.
    device->setSupportsNativeHLS(true);
    device->setConnectionPermissionState(OVLConnectionPermissionState::NoAnswer);
    return device;
}

void OVLRendererDevice::initWithProperties(const platform::ValueDictionary&) {}

// Null becomes the literal text "nil". nilOrString reverses this, so a real value "nil" also comes
// back as null after a round trip.
std::string OVLRendererDevice::nullToString(const std::optional<std::string>& value) {
    return value.value_or("nil");
}

std::optional<std::string> OVLRendererDevice::nilOrString(const std::optional<std::string>& value) {
    if (!value || *value == "nil") return std::nullopt;
    return value;
}

std::optional<std::string> OVLRendererDevice::uuid() const { return locked(uuid_); }
void OVLRendererDevice::setUuid(std::optional<std::string> uuid) { store(uuid_, std::move(uuid)); }

// Two null uuids never match here, whereas comparing the optionals directly would call them equal.
bool OVLRendererDevice::matchesUUID(const std::optional<std::string>& uuid) const {
    auto own = this->uuid();
    return own && uuid && *own == *uuid;
}

// Collects the record's own uuid, then getDLNAUUID. It skips null and empty values and any value
// already collected, so an own uuid "a" and a DLNA uuid "a" give just ["a"].
std::vector<std::string> OVLRendererDevice::uuidsKnownToUPnP() const {
    std::vector<std::string> out;
    for (const auto& uuid : {this->uuid(), getDLNAUUID()})
        if (uuid && !uuid->empty() && std::find(out.begin(), out.end(), *uuid) == out.end()) out.push_back(*uuid);
    return out;
}

std::vector<const OVLCodec*> OVLRendererDevice::supportedCodecs() const { return locked(supportedCodecs_); }
void OVLRendererDevice::setSupportedCodecs(std::vector<const OVLCodec*> codecs) {
    store(supportedCodecs_, std::move(codecs));
}
std::vector<std::string> OVLRendererDevice::supportedContainers() const {
    return locked(supportedContainers_);
}
void OVLRendererDevice::setSupportedContainers(std::vector<std::string> containers) {
    store(supportedContainers_, std::move(containers));
}
std::vector<std::string> OVLRendererDevice::supportedProtocols() const { return locked(supportedProtocols_); }
void OVLRendererDevice::setSupportedProtocols(std::vector<std::string> protocols) {
    store(supportedProtocols_, std::move(protocols));
}
std::optional<std::string> OVLRendererDevice::protocolInfo() const { return locked(protocolInfo_); }
void OVLRendererDevice::setProtocolInfo(std::optional<std::string> protocolInfo) {
    store(protocolInfo_, std::move(protocolInfo));
}

std::optional<std::string> OVLRendererDevice::friendlyName() const { return locked(friendlyName_); }
void OVLRendererDevice::setFriendlyName(std::optional<std::string> friendlyName) {
    // The Unicode scan runs before the lock is taken. Both fields are then assigned under one
    // lock, so a reader never sees a name and a shortName from different calls.
    auto shortName = firstWord(friendlyName);
    std::lock_guard lock(mutex_);
    friendlyName_ = std::move(friendlyName);
    shortName_ = std::move(shortName);
}
std::optional<std::string> OVLRendererDevice::shortName() const { return locked(shortName_); }

std::optional<std::string> OVLRendererDevice::location() const { return locked(location_); }
void OVLRendererDevice::setLocation(std::optional<std::string> location) {
    // The URL is parsed outside the lock. location_ and host_ are then written together, so they
    // always come from the same call.
    auto host = hostOfURL(location);
    std::lock_guard lock(mutex_);
    location_ = std::move(location);
    host_ = std::move(host);
}
std::optional<std::string> OVLRendererDevice::host() const { return locked(host_); }
// Changes only host_. location_ keeps its old URL, and the next setLocation replaces this host.
void OVLRendererDevice::setHost(std::optional<std::string> host) { store(host_, std::move(host)); }

std::optional<std::string> OVLRendererDevice::modelName() const { return locked(modelName_); }
void OVLRendererDevice::setModelName(std::optional<std::string> v) { store(modelName_, std::move(v)); }
std::optional<std::string> OVLRendererDevice::modelNumber() const { return locked(modelNumber_); }
void OVLRendererDevice::setModelNumber(std::optional<std::string> v) { store(modelNumber_, std::move(v)); }
std::optional<std::string> OVLRendererDevice::modelDescription() const { return locked(modelDescription_); }
void OVLRendererDevice::setModelDescription(std::optional<std::string> v) {
    store(modelDescription_, std::move(v));
}
std::optional<std::string> OVLRendererDevice::manufacturer() const { return locked(manufacturer_); }
void OVLRendererDevice::setManufacturer(std::optional<std::string> v) { store(manufacturer_, std::move(v)); }
std::optional<std::string> OVLRendererDevice::manufacturerURL() const { return locked(manufacturerURL_); }
void OVLRendererDevice::setManufacturerURL(std::optional<std::string> v) {
    store(manufacturerURL_, std::move(v));
}
std::optional<std::string> OVLRendererDevice::modelURL() const { return locked(modelURL_); }
void OVLRendererDevice::setModelURL(std::optional<std::string> v) { store(modelURL_, std::move(v)); }
// Each field of other is read under other's own lock, one at a time, so a concurrent writer on
// other can leave a mix of old and new values. uuid, location, icon and alias are not copied.
void OVLRendererDevice::copyDescriptionOf(const OVLRendererDevice& other) {
    setFriendlyName(other.friendlyName());
    setModelName(other.modelName());
    setModelNumber(other.modelNumber());
    setModelDescription(other.modelDescription());
    setModelURL(other.modelURL());
    setManufacturer(other.manufacturer());
    setManufacturerURL(other.manufacturerURL());
}
std::optional<std::string> OVLRendererDevice::alias() const { return locked(alias_); }
void OVLRendererDevice::setAlias(std::optional<std::string> v) { store(alias_, std::move(v)); }
std::optional<std::string> OVLRendererDevice::resolution() const { return locked(resolution_); }
void OVLRendererDevice::setResolution(std::optional<std::string> v) { store(resolution_, std::move(v)); }
std::optional<std::string> OVLRendererDevice::productCap() const { return locked(productCap_); }
void OVLRendererDevice::setProductCap(std::optional<std::string> v) { store(productCap_, std::move(v)); }
std::optional<std::string> OVLRendererDevice::iconURL() const { return locked(iconURL_); }
void OVLRendererDevice::setIconURL(std::optional<std::string> v) { store(iconURL_, std::move(v)); }
std::optional<std::string> OVLRendererDevice::applicationURL() const { return locked(applicationURL_); }
void OVLRendererDevice::setApplicationURL(std::optional<std::string> v) {
    store(applicationURL_, std::move(v));
}

bool OVLRendererDevice::canControlVolume() const { return locked(canControlVolume_); }
void OVLRendererDevice::setCanControlVolume(bool v) { store(canControlVolume_, v); }
bool OVLRendererDevice::canMute() const { return locked(canMute_); }
void OVLRendererDevice::setCanMute(bool v) { store(canMute_, v); }
bool OVLRendererDevice::useRenderingControlService() const { return locked(useRenderingControlService_); }
void OVLRendererDevice::setUseRenderingControlService(bool v) { store(useRenderingControlService_, v); }
bool OVLRendererDevice::hasReceivedServicesData() const { return locked(hasReceivedServicesData_); }
void OVLRendererDevice::setHasReceivedServicesData(bool v) { store(hasReceivedServicesData_, v); }
bool OVLRendererDevice::isCurrentDevice() const { return locked(isCurrentDevice_); }
void OVLRendererDevice::setIsCurrentDevice(bool v) { store(isCurrentDevice_, v); }
uint64_t OVLRendererDevice::priority() const { return locked(priority_); }
void OVLRendererDevice::setPriority(uint64_t v) { store(priority_, v); }
double OVLRendererDevice::playbackAccelerationMarginSec() const {
    return locked(playbackAccelerationMarginSec_);
}
void OVLRendererDevice::setPlaybackAccelerationMarginSec(double v) {
    store(playbackAccelerationMarginSec_, v);
}

// The base isActive() always answers true whatever is stored here; storedIsActive gives the stored
// value back to families.
void OVLRendererDevice::setIsActive(bool v) { store(isActive_, v); }
bool OVLRendererDevice::storedIsActive() const { return locked(isActive_); }
// The base mrType() ignores this value and works from the uuid; storedMrType exposes what was set.
void OVLRendererDevice::setMrType(OVLRendererKind v) { store(mrType_, v); }
OVLRendererKind OVLRendererDevice::storedMrType() const { return locked(mrType_); }

OVLConnectionPermissionState OVLRendererDevice::connectionPermissionState() const {
    // This state lives in the Observable and is not guarded by mutex_.
    return connectionPermissionState_.get();
}
void OVLRendererDevice::setConnectionPermissionState(OVLConnectionPermissionState state) {
    connectionPermissionState_.setAlways(state);
}

// A null uuid is never the local device.
bool OVLRendererDevice::isIOSDevice() const { return uuid() == std::optional<std::string>(kLocalDeviceUUID); }

OVLRendererKind OVLRendererDevice::mrType() const {
    return isIOSDevice() ? OVLRendererKind::LocalDevice : OVLRendererKind::UPnPRenderer;
}

bool OVLRendererDevice::supportsNativeHLS() const {
    // A product cap holding the marker, or an alias whose kind plays native HLS, forces true
    // whatever was stored.
    if (OVLStringAdditions::containsString(productCap().value_or(""), "TIZEN", false) ||
        OVLReceiverKinds::kindIgnoringCase(alias().value_or("")).playsNativeHLS)
        return true;
    return locked(supportsNativeHLS_);
}
void OVLRendererDevice::setSupportsNativeHLS(bool v) { store(supportsNativeHLS_, v); }

int32_t OVLRendererDevice::maxDLNAURLLength() const {
    // A product cap holding the marker caps the URL length at 255. Otherwise the stored value
    // applies, which defaults to 5000.
    if (OVLStringAdditions::containsString(productCap().value_or(""), "TIZEN", false))
        return kTizenMaxDLNAURLLength;
    return locked(maxDLNAURLLength_);
}
void OVLRendererDevice::setMaxDLNAURLLength(int32_t v) { store(maxDLNAURLLength_, v); }

bool OVLRendererDevice::needsProxy() const {
    // The checks run in a fixed order: the product-cap marker always answers false, then a rule
    // found for the alias name decides, and only then does the stored flag count. An alias with no
    // rule falls through to the stored flag.
    if (OVLStringAdditions::containsString(productCap().value_or(""), "TIZEN", false)) return false;
    if (auto byName = OVLReceiverKinds::proxiedByName(alias().value_or(""))) return *byName;
    return locked(needsProxy_);
}
void OVLRendererDevice::setNeedsProxy(bool v) { store(needsProxy_, v); }

std::string OVLRendererDevice::description() const {
    std::optional<std::string> friendly, model, location, manufacturer, manufacturerURL, modelURL;
    {
        // The six fields are copied under one lock so the line is consistent. uuid() is read after
        // the lock is released because locked() takes the same non-recursive mutex again.
        std::lock_guard lock(mutex_);
        friendly = friendlyName_;
        model = modelName_;
        location = location_;
        manufacturer = manufacturer_;
        manufacturerURL = manufacturerURL_;
        modelURL = modelURL_;
    }
    // Null prints as "(null)" here, but as "nil" in descriptionDict.
    auto text = [](const std::optional<std::string>& s) { return s.value_or("(null)"); };
    return fmt::format(
        "OVLRendererDevice {{friendlyName=\"{}\", modelName=\"{}\", UUID={}, location={}, "
        "manufacturer=\"{}\", "
        "manufacturerURL=\"{}\", modelURL=\"{}\"}}",
        text(friendly), text(model), text(uuid()), text(location), text(manufacturer), text(manufacturerURL),
        text(modelURL));
}

// Every value comes through a getter, each taking the lock on its own. Families' overrides of the
// virtual getters show up here, for example an alias-driven needsProxy.
platform::ValueDictionary OVLRendererDevice::descriptionDict() const {
    platform::ValueDictionary d;
    // The class entry is taken from the runtime type, so a family record reports its own class.
    d.set("class", OVLClassNameOf(typeid(*this)));
    d.set("friendlyName", nullToString(friendlyName()));
    d.set("modelName", nullToString(modelName()));
    d.set("modelNumber", nullToString(modelNumber()));
    d.set("location", nullToString(location()));
    d.set("iconURL", nullToString(iconURL()));
    d.set("alias", nullToString(alias()));
    d.set("uuid", nullToString(uuid()));
    d.set("manufacturer", nullToString(manufacturer()));
    d.set("modelURL", nullToString(modelURL()));
    d.set("modelDescription", nullToString(modelDescription()));
    d.set("shortName", nullToString(shortName()));
    d.set("host", nullToString(host()));
    d.set("resolution", nullToString(resolution()));
    d.set("name", nullToString(name()));
    // Numbers and booleans are also stored as text, so every entry in the dictionary is a string.
    d.set("priority", std::to_string(priority()));
    d.set("needsProxy", yesNo(needsProxy()));
    d.set("useRenderingControlService", yesNo(useRenderingControlService()));
    d.set("canControlVolume", yesNo(canControlVolume()));
    d.set("canMute", yesNo(canMute()));
    d.set("hasReceivedServicesData", yesNo(hasReceivedServicesData()));
    return d;
}

}  // namespace orv
