#pragma once

#include <memory>
#include <string>

#include "OVLDLNA/Server/OVLDataResponse.h"

namespace orv {

class OVLHLSClient;
class OVLHTTPConnection;

// "/hls_native/<context>": the context's playlist, filtered, for receivers that play HLS
// themselves.
class OVLHLSWrapperResponse final : public OVLDataResponse {
public:
    // Empty when no such context is registered or it holds no playlist yet.
    static std::shared_ptr<OVLHLSWrapperResponse> create(const OVLHLSClient& contexts, const std::string& contextID);

    explicit OVLHLSWrapperResponse(platform::Bytes body) : OVLDataResponse(std::move(body)) {}

    std::map<std::string, std::string> httpHeaders() override { return {{"Content-type", "application/x-mpegurl"}}; }
};

}  // namespace orv
