#pragma once

namespace orv {

// Brackets network activity for the SDK's busy indication (OVLCore's counter).
class OVLNetworkIndicator {
public:
    static void Show();
    static void Hide();
};

}  // namespace orv
