/*
 * Builds a DIAL device from a discovery record and derives its alias, host and description.
 * initWithDevice copies the record's location, description fields, uuid and application URL into
 * the new device. assignAlias runs last, after the description fields are copied, because it reads
 * manufacturer() and modelName().
 */
#include "OVLDLNA/Families/Dial/DialDevice.h"

#include <boost/url/parse.hpp>

namespace orv {

std::shared_ptr<DialDevice> DialDevice::initWithDevice(const OVLRendererDevice& record,
                                                       std::weak_ptr<DialDeviceDelegate> delegate,
                                                       std::string dialAppName) {
    auto device = std::make_shared<DialDevice>();
    device->store(device->delegate_, std::move(delegate));
    device->store(device->url_, record.location());
    device->setLocation(record.location());
    device->copyDescriptionOf(record);
    device->setUuid(record.uuid());
    device->store(device->appUrl_, record.applicationURL());
    device->store(device->dialAppName_, std::move(dialAppName));
    device->assignAlias();
    return device;
}

void DialDevice::assignAlias() {
    const auto maker = manufacturer();
    const auto model = modelName();
    // Both tests are on the copied fields: a missing manufacturer or model name, or a model
    // without "AFT", gives the plain DIAL alias.
    const bool fireTV = maker && *maker == "Amazon" && model && model->find("AFT") != std::string::npos;
    setAlias(std::string(fireTV ? kFireTVAlias : kDialAlias));
}

std::optional<std::string> DialDevice::ipAddress() const {
    const auto u = url();
    if (!u) return std::nullopt;
    auto parsed = boost::urls::parse_uri(*u);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    // host_name() is empty when the host is an IP address, so an IP comes from host() and a
    // registered name from host_name(); an unparsable or hostless URL gives null.
    return std::string(parsed->host_name().empty() ? parsed->host() : parsed->host_name());
}

platform::ValueDictionary DialDevice::descriptionDict() const {
    platform::ValueDictionary d;
    // A missing URL shows as "nil", and the base class's own description nests under "super".
    d.set("url", url().value_or("nil"));
    d.set("isActiveDialDevice", std::string(isActiveDialDevice() ? "yes" : "no"));
    d.set("super", OVLRendererDevice::descriptionDict());
    return d;
}

}  // namespace orv
