#pragma once

#include <memory>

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
};

}  // namespace orv
