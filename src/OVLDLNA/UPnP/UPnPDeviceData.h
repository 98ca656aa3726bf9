#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

struct UPnPStateVariable {
    std::string name;
    std::string dataType;
    std::optional<double> minimum;  // of the allowed value range, when given
    std::optional<double> maximum;
};

struct UPnPIcon {
    std::string mimeType;
    int width = 0;
    int height = 0;
    int depth = 0;
    std::string url;  // absolute
};

// One service of a device. Its URLs are absolute; its state variables are filled when its
// service description has been read.
class UPnPService {
public:
    std::string serviceType;
    std::string serviceId;
    std::string scpdURL;
    std::string controlURL;
    std::string eventSubURL;
    bool ready = false;
    std::vector<UPnPStateVariable> stateVariables;

    const UPnPStateVariable* findStateVariable(const std::string& name) const;
};

// One device of a description, root or embedded. Filled on the control point's thread and
// not changed once the device has been reported ready, so other threads read it freely.
class UPnPDeviceData {
public:
    std::string uuid;  // UDN without "uuid:"
    std::string deviceType;
    std::string friendlyName;
    std::string manufacturer;
    std::string manufacturerURL;
    std::string modelDescription;
    std::string modelName;
    std::string modelURL;
    std::string modelNumber;
    std::string serialNumber;
    std::string presentationURL;
    std::string screenResolution;  // vendor element "X_ScreenResolution"
    std::string productCap;        // vendor element "ProductCap"
    std::string applicationURL;    // DIAL "Application-URL" answer header
    std::string descriptionURL;
    std::string urlBase;           // what relative URLs were resolved against
    std::vector<UPnPIcon> icons;
    std::vector<std::shared_ptr<UPnPService>> services;
    std::vector<std::shared_ptr<UPnPDeviceData>> embeddedDevices;

    // `type` may end in ":*" to accept any version.
    std::shared_ptr<UPnPService> findServiceByType(const std::string& type) const;
    std::shared_ptr<UPnPService> findServiceBySCPDURL(const std::string& url) const;  // also embedded
    // This device's services and those of its embedded devices, depth first.
    std::vector<std::shared_ptr<UPnPService>> allServices() const;
    bool allServicesReady() const;
    // The first icon's URL, whatever its type, size and depth; empty without icons.
    std::string iconURL() const;
    bool typeStartsWith(const std::string& prefix) const { return deviceType.rfind(prefix, 0) == 0; }
    void setApplicationUrl(std::string url) { applicationURL = std::move(url); }
    const std::string& getApplicationUrl() const { return applicationURL; }
};

}  // namespace orv
