#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

class XcbConnection;

// The displays and application windows of the X session, in place of the platform's
// display and window lists.
class DisplayList {
public:
    struct Display {
        // The RandR monitor's name atom; the root window's id when the server lists no
        // monitors and the whole screen is one display.
        uint32_t displayID = 0;
        std::string name;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool primary = false;
    };

    struct Window {
        int64_t windowNumber = 0;  // the X window id
        std::string title;
        std::string ownerName;  // the class part of WM_CLASS
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    // What the source chooser shows of a window beyond its place and names.
    struct WindowDetails {
        std::optional<int64_t> ownerPID;  // _NET_WM_PID
        // 0 for ordinary application windows and dialogs; docks, desktops, menus, tool bars
        // and the like sit on other layers.
        int layer = 0;
        // The window's own icon (_NET_WM_ICON) as 0xAARRGGBB rows; empty when it has none.
        std::vector<uint32_t> icon;
        int iconWidth = 0;
        int iconHeight = 0;
    };

    // Displays in the server's order.
    static std::vector<Display> displays(XcbConnection& connection);
    // The display with that id; 0 stands for the main display.
    static std::optional<Display> display(XcbConnection& connection, uint32_t displayID);
    // The primary monitor, else the first.
    static std::optional<Display> mainDisplay(XcbConnection& connection);

    // Application windows: the window manager's client list, or the mapped top-level
    // windows when no window manager runs.
    static std::vector<Window> windows(XcbConnection& connection);
    static std::optional<Window> window(XcbConnection& connection, int64_t windowNumber);
    // The icon picked is the smallest at least `iconSide` pixels high, else the largest.
    static WindowDetails windowDetails(XcbConnection& connection, int64_t windowNumber, int iconSide = 16);

    // The monitor's product name from the EDID of its first output that has one; empty
    // when no output of the display carries a name.
    static std::string productName(XcbConnection& connection, uint32_t displayID);
    // The monitor-name descriptor (tag 0xFC) of an EDID block, trailing blanks removed.
    static std::optional<std::string> monitorNameFromEDID(const std::vector<uint8_t>& edid);
};

}  // namespace orv::platform
