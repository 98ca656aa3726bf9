// UPnP device and service descriptions, and SOAP answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OVLDLNA/UPnP/UPnPActionClient.h"
#include "OVLDLNA/UPnP/UPnPDescriptionClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The same bytes go to every reader in turn, and the answer reader runs once with a success
    // status and once with an error status.
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)orv::UPnPDescriptionClient::parseDeviceDescription(body, "http://192.0.2.1:8000/desc.xml");
    // A fresh service for each input, so nothing parsed earlier carries over.
    orv::UPnPService service;
    (void)orv::UPnPDescriptionClient::parseServiceDescription(body, service);
    (void)orv::UPnPActionClient::readAnswer(200, body, "GetPositionInfo");
    (void)orv::UPnPActionClient::readAnswer(500, body, "Play");
    return 0;
}
