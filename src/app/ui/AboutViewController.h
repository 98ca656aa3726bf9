#pragma once

#include <QCoreApplication>
#include <QString>
#include <memory>

#include "app/ui/SidePanelController.h"

namespace Ui {
class AboutView;
}

namespace orv {

// The About panel: name, version and copyright, with a button that copies name and version.
class AboutViewController final : public SidePanelController {
    Q_DECLARE_TR_FUNCTIONS(AboutViewController)

public:
    explicit AboutViewController(std::weak_ptr<MainViewController> mainView);
    ~AboutViewController() override;

    // Puts the panel into the popover's slot.
    void showAboutView() { present(); }
    void copyInfo();

    QString appName() const;
    QString appVersion() const;
    QString copyright() const;

protected:
    // The texts are set here, once: the year is that of the first showing.
    void viewDidLoad(QWidget* view) override;

private:
    std::unique_ptr<Ui::AboutView> form_;
};

}  // namespace orv
