/*
 * Builds the native-HLS response by looking up the context by ID and wrapping its playlist's
 * filtered text as the body; it gives null when either the context or its playlist is missing.
 */
#include "OVLDLNA/HLS/OVLHLSWrapperResponse.h"

#include "OVLDLNA/HLS/OVLHLSClient.h"

namespace orv {

std::shared_ptr<OVLHLSWrapperResponse> OVLHLSWrapperResponse::create(const OVLHLSClient& contexts,
                                                                     const std::string& contextID) {
    auto context = contexts.contextWithID(contextID);
    auto playlist = context ? context->playlist() : nullptr;
    if (!playlist) return nullptr;
    const std::string text = playlist->filteredString();
    return std::make_shared<OVLHLSWrapperResponse>(platform::Bytes(text.begin(), text.end()));
}

}  // namespace orv
