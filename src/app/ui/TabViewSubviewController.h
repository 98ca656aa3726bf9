#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace orv {

// What the main view asks of the controller of the selected tab.
class TabViewSubviewController {
public:
    enum class Kind { MirroringScreen, PlayFile };

    virtual ~TabViewSubviewController() = default;
    virtual Kind kind() const = 0;
    // Owned by the controller; the main view only pins it into the tab.
    virtual QWidget* view() = 0;
    // The status line's text while something runs; empty while nothing does.
    virtual std::optional<std::string> appStatusDescription() = 0;
    // A tab that answers a refused connection with an alert of its own; the main view then
    // leaves that report to it, so the user sees one alert.
    virtual bool handlesUnauthorizedDeviceAlert() const { return false; }
    // The popover shows the tab, or no longer does: observations run only in between.
    virtual void viewWillAppear() {}
    virtual void viewDidDisappear() {}

    // The receiver refused the pairing PIN and the user has read so: a tab whose start
    // waits on that pairing asks for the PIN again, or ends the attempt.
    virtual void pairingPinWasRefused() {}

    // File playback, answered by the file tab.
    virtual bool isPlayingFile() const { return false; }
    // Calls the completion once the file has stopped; at once when none plays.
    virtual void stopPlayingFileWithCompletionBlock(std::function<void()> completion) {
        if (completion) completion();
    }
    virtual void deleteTemporaryMediaFiles() {}
    virtual void reportMediaFilePlaybackErrorWithMessage(const std::string& message) { (void)message; }
};

}  // namespace orv
