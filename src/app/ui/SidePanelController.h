#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

namespace orv {

class MainViewController;

// A panel shown in the popover's slot in place of the main area. Its view is made on first
// use; once shown, the popover owns it too, and whichever goes first deletes it.
class SidePanelController {
public:
    virtual ~SidePanelController();
    SidePanelController(const SidePanelController&) = delete;
    SidePanelController& operator=(const SidePanelController&) = delete;

    QWidget* view();
    // Back to the main area or the receiver-search help.
    void closeView();

protected:
    explicit SidePanelController(std::weak_ptr<MainViewController> mainView) : mainView_(std::move(mainView)) {}
    // Fills the new, empty view from the panel's form.
    virtual void viewDidLoad(QWidget* view) = 0;
    std::shared_ptr<MainViewController> mainView() const { return mainView_.lock(); }
    // Puts the view into the slot; false when the main view is gone.
    bool present();

private:
    std::weak_ptr<MainViewController> mainView_;
    QPointer<QWidget> view_;
};

}  // namespace orv
