#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/HLS/OVLHLSClientContext.h"

namespace orv {

// The process-wide registry of client contexts, keyed by the identifier that ends their
// local URLs ("/hls/", "/hls_native/", "/mirror/").
class OVLHLSClient {
public:
    static OVLHLSClient& sharedClient();

    std::shared_ptr<OVLHLSClientContext> createContextWithPlaylistURL(const std::string& playlistURL,
                                                                      const std::string& rendererAlias);
    std::shared_ptr<OVLHLSClientContext> contextWithID(const std::string& contextID) const;
    // Closes and removes every registered context: one playback runs at a time.
    void closeContextWithID(const std::string& contextID);

#ifdef ORV_TESTING
    static void resetForTesting();
#endif

private:
    OVLHLSClient() = default;
    void addContext(const std::shared_ptr<OVLHLSClientContext>& context);
    static std::string generateIDForContext(const OVLHLSClientContext& context, long counter);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<OVLHLSClientContext>> contexts_;
};

}  // namespace orv
