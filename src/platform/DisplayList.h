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
};

}  // namespace orv::platform
