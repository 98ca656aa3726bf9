/*
 * Forwards the start and end of network activity to the given core's busy counter.
 */
#include "OVLCommon/OVLNetworkIndicator.h"

#include "OVLCommon/OVLCore.h"

namespace orv {

void OVLNetworkIndicator::Show(OVLCore& activity) { activity.didStartNetworkActivity(); }

void OVLNetworkIndicator::Hide(OVLCore& activity) { activity.didStopNetworkActivity(); }

}  // namespace orv
