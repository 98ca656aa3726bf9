#pragma once

#include <cstring>
#include <pugixml.hpp>

namespace orv::upnpxml {

// Element names compared without their namespace prefix, so that vendor elements count
// whatever prefix a maker gives them.
inline const char* localName(const pugi::xml_node& node) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// The first child element of that local name, or an empty node.
inline pugi::xml_node child(const pugi::xml_node& parent, const char* name) {
    for (auto node : parent.children()) {
        if (node.type() == pugi::node_element && std::strcmp(localName(node), name) == 0) return node;
    }
    return {};
}

}  // namespace orv::upnpxml
