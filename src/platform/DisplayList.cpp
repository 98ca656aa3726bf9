#include "platform/DisplayList.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <cstring>

#include "platform/XcbConnection.h"

namespace orv::platform {

namespace {

std::optional<std::string> stringProperty(XcbConnection& conn, xcb_window_t window, xcb_atom_t property,
                                          xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    xcb_connection_t* c = conn.get();
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1024), nullptr);
    if (!r) return std::nullopt;
    std::optional<std::string> value;
    if (r->type != XCB_ATOM_NONE && r->format == 8) {
        value = std::string(static_cast<const char*>(xcb_get_property_value(r)),
                            size_t(xcb_get_property_value_length(r)));
    }
    free(r);
    return value;
}

std::optional<DisplayList::Window> describeWindow(XcbConnection& conn, xcb_window_t window) {
    xcb_connection_t* c = conn.get();
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry) return std::nullopt;
    DisplayList::Window info;
    info.windowNumber = window;
    info.width = geometry->width;
    info.height = geometry->height;
    free(geometry);
    auto* position = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, conn.root(), 0, 0),
                                                     nullptr);
    if (position) {
        info.x = position->dst_x;
        info.y = position->dst_y;
        free(position);
    }
    if (auto name = stringProperty(conn, window, conn.atom("_NET_WM_NAME"), conn.atom("UTF8_STRING"))) {
        info.title = *name;
    } else if (auto legacy = stringProperty(conn, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) {
        info.title = *legacy;
    }
    if (auto wmClass = stringProperty(conn, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        // "instance\0class\0"
        const size_t split = wmClass->find('\0');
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
        auto* r = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr);
        if (r) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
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

std::optional<DisplayList::Display> DisplayList::mainDisplay(XcbConnection& conn) {
    auto all = displays(conn);
    for (const auto& d : all) {
        if (d.primary) return d;
    }
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<DisplayList::Display> DisplayList::display(XcbConnection& conn, uint32_t displayID) {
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
        auto* r = xcb_get_property_reply(
            c, xcb_get_property(c, 0, conn.root(), clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr);
        if (r && r->type == XCB_ATOM_WINDOW && r->format == 32) {
            auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
            candidates.assign(ids, ids + xcb_get_property_value_length(r) / 4);
            fromWindowManager = true;
        }
        free(r);
    }
    if (!fromWindowManager) {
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
    for (xcb_window_t w : candidates) {
        auto info = describeWindow(conn, w);
        if (info && info->width > 0 && info->height > 0) result.push_back(*info);
    }
    return result;
}

std::optional<DisplayList::Window> DisplayList::window(XcbConnection& conn, int64_t windowNumber) {
    if (windowNumber <= 0 || windowNumber > 0xFFFFFFFFll) return std::nullopt;
    return describeWindow(conn, xcb_window_t(windowNumber));
}

}  // namespace orv::platform
