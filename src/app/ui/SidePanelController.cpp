/*
 * Builds the panel's view on first use and asks the main view controller to show it in place of
 * the main area, or to switch back on close.
 */
#include "app/ui/SidePanelController.h"

#include "app/ui/MainViewController.h"

namespace orv {

// If the popover already deleted the view, the QPointer reads null here and the delete does
// nothing.
SidePanelController::~SidePanelController() { delete view_.data(); }

QWidget* SidePanelController::view() {
    if (!view_) {
        view_ = new QWidget;
        viewDidLoad(view_.data());
    }
    return view_.data();
}

bool SidePanelController::present() {
    auto main = mainView();
    if (!main) return false;
    main->showCurrentSubview(view());
    return true;
}

void SidePanelController::closeView() {
    if (auto main = mainView()) main->refreshMainSubviewForcingSwitch(true);
}

}  // namespace orv
