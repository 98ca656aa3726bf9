#include "OVLDLNA/HLS/OVLHLSWrapperResponse.h"

#include "OVLDLNA/HLS/OVLHLSClient.h"

namespace orv {

std::shared_ptr<OVLHLSWrapperResponse> OVLHLSWrapperResponse::create(const std::string& contextID) {
    auto context = OVLHLSClient::sharedClient().contextWithID(contextID);
    auto playlist = context ? context->playlist() : nullptr;
    if (!playlist) return nullptr;
    const std::string text = playlist->filteredString();
    return std::make_shared<OVLHLSWrapperResponse>(platform::Bytes(text.begin(), text.end()));
}

}  // namespace orv
