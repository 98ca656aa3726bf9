#pragma once

#include <QRect>
#include <functional>

class QMenu;

namespace orv {

// What the application delegate asks of the view under the tray icon. The view lives in the
// user interface above the engine; main() hands it to the delegate at start.
class StatusItemView {
public:
    virtual ~StatusItemView() = default;

    virtual void showLaunchWindow() = 0;
    virtual void showPopover() = 0;
    virtual void toggleMainWindowPopover() = 0;
    // Calls the completion exactly once, when everything running has stopped.
    virtual void stopActivitiesWithCompletionBlock(std::function<void()> completion) = 0;
    virtual void requestMASReview() = 0;
    virtual void setStatusItemGeometryProvider(std::function<QRect()> provider) = 0;
    virtual QMenu* appMenu() const = 0;
};

}  // namespace orv
