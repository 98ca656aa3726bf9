/*
 * Asks the X server, over XCB, for the session's monitors, its application windows and details of
 * one window, and reads a monitor's product name from the EDID property of its RandR outputs.
 * Displays come from RandR monitors when the connection has them, and otherwise from one display
 * covering the root screen; display and mainDisplay query the server again on each call. Windows
 * come from the window manager's _NET_CLIENT_LIST, or else from the viewable top-level children of
 * the root. Each window is then described by its geometry, its position on the root, its title and
 * its WM_CLASS. Each reply is released with free once its fields have been copied out.
 */
#include "platform/DisplayList.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <cstring>

#include "platform/XcbConnection.h"

namespace orv::platform {

namespace {

// Reads at most 1024 four-byte units (4096 bytes) of an 8-bit property, so longer values are cut
// short. The result is nullopt when the atom is NONE, the request fails, or the property is
// missing or not 8-bit. The text may hold embedded zero bytes, which the WM_CLASS parsing below
// depends on.
std::optional<std::string> stringProperty(XcbConnection& conn, xcb_window_t window, xcb_atom_t property,
                                          xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    xcb_connection_t* c = conn.get();
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1024), nullptr);
    if (!r) return std::nullopt;
    std::optional<std::string> value;
    // A reply type of NONE means the window has no such property.
    if (r->type != XCB_ATOM_NONE && r->format == 8) {
        value = std::string(static_cast<const char*>(xcb_get_property_value(r)),
                            size_t(xcb_get_property_value_length(r)));
    }
    free(r);
    return value;
}

// Returns nullopt only when the geometry request fails, for example when the window is already
// gone. The other lookups just leave their fields at their defaults.
std::optional<DisplayList::Window> describeWindow(XcbConnection& conn, xcb_window_t window) {
    xcb_connection_t* c = conn.get();
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry) return std::nullopt;
    DisplayList::Window info;
    info.windowNumber = window;
    info.width = geometry->width;
    info.height = geometry->height;
    free(geometry);
    // Geometry x and y are relative to the parent window, so the window's (0,0) is translated into
    // root coordinates instead. When the translation fails, x and y stay 0.
    auto* position = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, conn.root(), 0, 0),
                                                     nullptr);
    if (position) {
        info.x = position->dst_x;
        info.y = position->dst_y;
        free(position);
    }
    // Prefers _NET_WM_NAME as UTF8_STRING and falls back to the legacy WM_NAME as STRING. With
    // neither, the title stays empty.
    if (auto name = stringProperty(conn, window, conn.atom("_NET_WM_NAME"), conn.atom("UTF8_STRING"))) {
        info.title = *name;
    } else if (auto legacy = stringProperty(conn, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) {
        info.title = *legacy;
    }
    if (auto wmClass = stringProperty(conn, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        // "instance\0class\0"
        const size_t split = wmClass->find('\0');
        // Example: "xterm\0XTerm\0" splits at 5, and substr gives "XTerm\0", whose trailing zero
        // is dropped, leaving "XTerm". A value with no zero byte leaves ownerName empty.
        if (split != std::string::npos) {
            std::string cls = wmClass->substr(split + 1);
            if (!cls.empty() && cls.back() == '\0') cls.pop_back();
            info.ownerName = cls;
        }
    }
    return info;
}

}  // namespace

std::vector<DisplayList::Display> DisplayList::displays(XcbConnection& conn) {
    std::vector<Display> result;
    xcb_connection_t* c = conn.get();
    if (conn.hasMonitors()) {
        // The final argument 1 asks only for active monitors.
        auto* r = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr);
        if (r) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                // Monitors of zero size are skipped, so they never reach the result.
                if (m->width == 0 || m->height == 0) continue;
                Display d;
                d.displayID = m->name;
                d.name = conn.atomName(m->name);
                d.x = m->x;
                d.y = m->y;
                d.width = m->width;
                d.height = m->height;
                d.primary = m->primary != 0;
                result.push_back(d);
            }
            free(r);
        }
    }
    // Reached when the server has no RandR monitors, the request failed, or every monitor was
    // skipped. It yields one primary display at (0,0) the size of the screen, identified by the
    // root window id.
    if (result.empty()) {
        Display whole;
        whole.displayID = conn.root();
        whole.name = "screen";
        whole.width = conn.screen()->width_in_pixels;
        whole.height = conn.screen()->height_in_pixels;
        whole.primary = true;
        result.push_back(whole);
    }
    return result;
}

// Picks the first primary display in server order, else the first display.
std::optional<DisplayList::Display> DisplayList::mainDisplay(XcbConnection& conn) {
    auto all = displays(conn);
    for (const auto& d : all) {
        if (d.primary) return d;
    }
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<DisplayList::Display> DisplayList::display(XcbConnection& conn, uint32_t displayID) {
    // The 0 case resolves to a real id, so callers can learn which display "main" meant.
    if (displayID == 0) return mainDisplay(conn);
    for (const auto& d : displays(conn)) {
        if (d.displayID == displayID) return d;
    }
    return std::nullopt;
}

std::vector<DisplayList::Window> DisplayList::windows(XcbConnection& conn) {
    xcb_connection_t* c = conn.get();
    std::vector<xcb_window_t> candidates;
    bool fromWindowManager = false;
    const xcb_atom_t clientList = conn.atom("_NET_CLIENT_LIST");
    if (clientList != XCB_ATOM_NONE) {
        // Reads up to 4096 window ids from the root's client list.
        auto* r = xcb_get_property_reply(
            c, xcb_get_property(c, 0, conn.root(), clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr);
        // Only a list of 32-bit WINDOW values is accepted. A list that passes this check but holds
        // no ids leaves no candidates and skips the tree walk.
        if (r && r->type == XCB_ATOM_WINDOW && r->format == 32) {
            auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
            candidates.assign(ids, ids + xcb_get_property_value_length(r) / 4);
            fromWindowManager = true;
        }
        free(r);
    }
    if (!fromWindowManager) {
        // Fallback without a window manager: direct children of the root that are viewable, not
        // override-redirect, and InputOutput. Each child costs one synchronous round trip.
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr);
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                auto* attrs =
                    xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
                if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && !attrs->override_redirect &&
                    attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
                    candidates.push_back(children[i]);
                }
                free(attrs);
            }
            free(tree);
        }
    }
    std::vector<Window> result;
    // Keeps the candidates' order. Windows that vanished in the meantime, or that have zero size,
    // are dropped.
    for (xcb_window_t w : candidates) {
        auto info = describeWindow(conn, w);
        if (info && info->width > 0 && info->height > 0) result.push_back(*info);
    }
    return result;
}

std::optional<DisplayList::Window> DisplayList::window(XcbConnection& conn, int64_t windowNumber) {
    // X window ids are 32-bit, so values outside 1..0xFFFFFFFF are rejected before the cast. Any
    // existing window can be described, not only listed ones.
    if (windowNumber <= 0 || windowNumber > 0xFFFFFFFFll) return std::nullopt;
    return describeWindow(conn, xcb_window_t(windowNumber));
}

// The three properties are read independently; a missing or malformed one leaves its default (no
// PID, layer 0, no icon).
DisplayList::WindowDetails DisplayList::windowDetails(XcbConnection& conn, int64_t windowNumber, int iconSide) {
    WindowDetails details;
    if (windowNumber <= 0 || windowNumber > 0xFFFFFFFFll) return details;
    xcb_connection_t* c = conn.get();
    const auto window = xcb_window_t(windowNumber);

    const xcb_atom_t pidAtom = conn.atom("_NET_WM_PID");
    if (pidAtom != XCB_ATOM_NONE) {
        // For format 32 the value length is in bytes, so >= 4 means at least one CARDINAL arrived.
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
            details.ownerPID = *static_cast<const uint32_t*>(xcb_get_property_value(r));
        free(r);
    }

    const xcb_atom_t typeAtom = conn.atom("_NET_WM_WINDOW_TYPE");
    if (typeAtom != XCB_ATOM_NONE) {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, typeAtom, XCB_ATOM_ATOM, 0, 32), nullptr);
        if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
            // The first type is the one the window prefers; the rest are fall-backs.
            const xcb_atom_t type = *static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
            // Any other preferred type, such as a dock, puts the window on layer 1. A window
            // without the property keeps layer 0.
            if (type != conn.atom("_NET_WM_WINDOW_TYPE_NORMAL") && type != conn.atom("_NET_WM_WINDOW_TYPE_DIALOG"))
                details.layer = 1;
        }
        free(r);
    }

    const xcb_atom_t iconAtom = conn.atom("_NET_WM_ICON");
    if (iconAtom != XCB_ATOM_NONE) {
        // Icons of several sizes one after the other: width, height, then the pixels.
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, iconAtom, XCB_ATOM_CARDINAL, 0, 1 << 20),
                                         nullptr);
        if (r && r->format == 32) {
            const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(r));
            const size_t count = size_t(xcb_get_property_value_length(r)) / 4;
            size_t best = count;
            uint32_t bestW = 0, bestH = 0;
            // Parsing stops at the first entry with a zero side, or with more pixels than remain,
            // and keeps the entries seen before it. The 64-bit product keeps w*h from overflowing.
            for (size_t i = 0; i + 2 <= count;) {
                const uint32_t w = data[i], h = data[i + 1];
                const uint64_t pixels = uint64_t(w) * h;
                if (w == 0 || h == 0 || pixels > count - i - 2) break;
                // The first entry is taken outright; later entries compare by height only, and
                // ties keep the earlier one. With iconSide 16 and heights 48, 16, 32: 48 is taken,
                // then 16 (it reaches 16 and is smaller), and 32 loses. With heights 8 and 12, 12
                // wins as the taller.
                const bool better = best == count ||
                                    (h >= uint32_t(iconSide) && (bestH < uint32_t(iconSide) || h < bestH)) ||
                                    (bestH < uint32_t(iconSide) && h > bestH);
                if (better) {
                    best = i;
                    bestW = w;
                    bestH = h;
                }
                // Steps over the width and height words and the pixels to the next entry's header.
                i += 2 + pixels;
            }
            if (best != count) {
                details.iconWidth = int(bestW);
                details.iconHeight = int(bestH);
                details.icon.assign(data + best + 2, data + best + 2 + size_t(bestW) * bestH);
            }
        }
        free(r);
    }
    return details;
}

std::optional<std::string> DisplayList::monitorNameFromEDID(const std::vector<uint8_t>& edid) {
    static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // Needs at least one 128-byte block that starts with the fixed EDID header.
    if (edid.size() < 128 || memcmp(edid.data(), kHeader, sizeof kHeader) != 0) return std::nullopt;
    // Four 18-byte descriptors from byte 54; a display descriptor starts with three zeros.
    for (size_t offset = 54; offset + 18 <= 126; offset += 18) {
        const uint8_t* d = edid.data() + offset;
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
        std::string name;
        // The text runs from byte 5 to byte 17, at most 13 characters, ending early at a line feed
        // or a zero byte. A name that is blank after trimming lets later descriptors be tried.
        for (size_t i = 5; i < 18 && d[i] != 0x0A && d[i] != 0; ++i) name += char(d[i]);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

std::string DisplayList::productName(XcbConnection& conn, uint32_t displayID) {
    // Returns empty when RandR monitors are unavailable or the server has no EDID atom.
    if (!conn.hasMonitors()) return {};
    xcb_connection_t* c = conn.get();
    const xcb_atom_t edidAtom = conn.atom("EDID");
    if (edidAtom == XCB_ATOM_NONE) return {};
    std::vector<xcb_randr_output_t> outputs;
    if (auto* r = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr)) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
            // Only outputs of the monitor whose name atom equals displayID are used. If several
            // monitors match, the last one's outputs remain. With no match there are no outputs
            // and the result is empty.
            if (it.data->name != displayID) continue;
            const xcb_randr_output_t* list = xcb_randr_monitor_info_outputs(it.data);
            outputs.assign(list, list + xcb_randr_monitor_info_outputs_length(it.data));
        }
        free(r);
    }
    for (xcb_randr_output_t output : outputs) {
        auto* r = xcb_randr_get_output_property_reply(
            c, xcb_randr_get_output_property(c, output, edidAtom, XCB_ATOM_ANY, 0, 256, 0, 0), nullptr);
        std::optional<std::string> name;
        if (r && r->format == 8) {
            const auto* bytes = xcb_randr_get_output_property_data(r);
            name = monitorNameFromEDID(
                std::vector<uint8_t>(bytes, bytes + xcb_randr_get_output_property_data_length(r)));
        }
        free(r);
        // The first output whose EDID yields a name wins.
        if (name) return *name;
    }
    return {};
}

}  // namespace orv::platform
