#pragma once

namespace orv {

// Connects the SDK start to the real services of the application: the HTTP server on the
// SDK network thread, UPnP discovery, the receiver registry and the renderer-capabilities
// database. Tests install fakes instead.
class OVLSDKServiceInstaller {
public:
    // Call once, before the SDK starts.
    static void installRealServices();
};

}  // namespace orv
