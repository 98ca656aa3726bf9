#pragma once

#include <optional>
#include <string>

namespace orv {

// What the SDK's alert relay asks of the SDK's delegate. The facade's delegate protocol
// builds on it. Both methods are optional and keep their responds-to meaning.
class OVLSDKAlertDelegate {
public:
    virtual ~OVLSDKAlertDelegate() = default;
    // true: the application shows this alert itself. Empty: not implemented.
    virtual std::optional<bool> showSDKAlertForType(int /*type*/) { return std::nullopt; }
    // Answers whether it is implemented; an implementation shows the alert and answers true.
    virtual bool alertFromSDK(const std::string& /*title*/, const std::string& /*message*/, int /*errorType*/) {
        return false;
    }
};

}  // namespace orv
