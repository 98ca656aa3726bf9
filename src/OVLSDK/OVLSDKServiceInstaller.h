#pragma once

#include <memory>
#include <string>

namespace orv {

class OVLReceiverHeaderRules;

// Connects the SDK start to the real services of the application: the HTTP server on the
// SDK network thread, UPnP discovery, the receiver registry and the renderer-capabilities
// database. Tests install fakes instead.
class OVLSDKServiceInstaller {
public:
    // Call once, before the SDK starts.
    static void installRealServices();
    // The HTTP server's per-receiver header rules over the shared registry and the shared
    // capabilities database.
    static std::shared_ptr<OVLReceiverHeaderRules> makeReceiverHeaderRules();
    // What a receiver is told to load for a remote HLS URL: our server's "/hlswrapper/" URL
    // of it, or the URL itself while the server does not run.
    static std::string receiverHLSURL(const std::string& url);
};

}  // namespace orv
