/*
 * Holds the identity and capabilities of one media renderer as plain fields with getters and
 * setters. initWithDeviceData fills every field except supportedFormats, which is set only through
 * setSupportedFormats. The getters return references to the stored fields, except getModelNumber,
 * which returns a copy and "0" in place of an empty number.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orv {

// A forward declaration is enough because only a const reference appears here.
class UPnPDeviceData;

// The record of one UPnP media renderer built from its device description.
class OVLRendererDeviceDescription {
public:
    // Returns a new shared instance on every call; supportedFormats starts empty.
    static std::shared_ptr<OVLRendererDeviceDescription> initWithDeviceData(const UPnPDeviceData& device);

    const std::string& uuid() const { return uuid_; }
    const std::string& friendlyName() const { return friendlyName_; }
    const std::string& modelName() const { return modelName_; }
    // The model number, "0" when the description has none.
    std::string getModelNumber() const { return modelNumber_.empty() ? std::string("0") : modelNumber_; }
    const std::string& deviceType() const { return deviceType_; }
    const std::string& manufacturer() const { return manufacturer_; }
    const std::string& modelURL() const { return modelURL_; }
    const std::string& modelDescription() const { return modelDescription_; }
    // The renderer's sink protocol-info strings.
    const std::vector<std::string>& supportedFormats() const { return supportedFormats_; }
    // Its service types.
    const std::vector<std::string>& services() const { return services_; }

    // Each setter takes its value by value and moves it in, so an rvalue argument is not copied.
    void setUuid(std::string v) { uuid_ = std::move(v); }
    void setFriendlyName(std::string v) { friendlyName_ = std::move(v); }
    void setModelName(std::string v) { modelName_ = std::move(v); }
    void setModelNumber(std::string v) { modelNumber_ = std::move(v); }
    void setDeviceType(std::string v) { deviceType_ = std::move(v); }
    void setManufacturer(std::string v) { manufacturer_ = std::move(v); }
    void setModelURL(std::string v) { modelURL_ = std::move(v); }
    void setModelDescription(std::string v) { modelDescription_ = std::move(v); }
    void setSupportedFormats(std::vector<std::string> v) { supportedFormats_ = std::move(v); }
    void setServices(std::vector<std::string> v) { services_ = std::move(v); }

private:
    std::string uuid_;
    std::string friendlyName_;
    std::string modelName_;
    // Left empty here; getModelNumber then reports "0".
    std::string modelNumber_;
    std::string deviceType_;
    std::string manufacturer_;
    std::string modelURL_;
    std::string modelDescription_;
    // Empty until setSupportedFormats is called.
    std::vector<std::string> supportedFormats_;
    std::vector<std::string> services_;
};

}  // namespace orv
