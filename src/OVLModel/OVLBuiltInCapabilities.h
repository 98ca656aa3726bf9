#pragma once

#include <string_view>

namespace orv {

// The two capability lists compiled into the executable from resources/capabilities/.
// The standard text is the last fallback of the start-up load; the embedded data is the
// older, smaller list applied before any list has been persisted.
std::string_view OVLStandardCapabilitiesText();
std::string_view OVLEmbeddedCapabilitiesData();

}  // namespace orv
