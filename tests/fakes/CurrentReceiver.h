#pragma once

#include <memory>

namespace orv {
class OVLRendererDevice;
}

namespace orv::fakes {

// A receiver manager that starts no SDK, with `device` as its current receiver. Out of line so
// that a test can use it beside the Cast headers, which name the same notification.
void makeCurrentReceiver(const std::shared_ptr<OVLRendererDevice>& device);
void dropReceiverManager();

}  // namespace orv::fakes
