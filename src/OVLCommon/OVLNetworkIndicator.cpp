#include "OVLCommon/OVLNetworkIndicator.h"

#include "OVLCommon/OVLCore.h"

namespace orv {

void OVLNetworkIndicator::Show() { OVLCore::ovlCore().didStartNetworkActivity(); }

void OVLNetworkIndicator::Hide() { OVLCore::ovlCore().didStopNetworkActivity(); }

}  // namespace orv
