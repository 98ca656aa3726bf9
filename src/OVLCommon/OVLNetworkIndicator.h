#pragma once

namespace orv {

class OVLCore;

// Brackets network activity for the SDK's busy indication (the root's activity counter).
class OVLNetworkIndicator {
public:
    static void Show(OVLCore& activity);
    static void Hide(OVLCore& activity);
};

}  // namespace orv
