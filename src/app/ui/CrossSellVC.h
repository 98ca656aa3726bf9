#pragma once

#include <QCoreApplication>
#include <QString>
#include <memory>
#include <string>

#include "app/ui/SidePanelController.h"

namespace Ui {
class CrossSellView;
}

namespace orv {

namespace platform {
class UserDefaults;
}

// A panel that offers one of the phone apps: a title and a QR code of its store page. The
// page comes from a setting; without one the panel is not offered at all.
class CrossSellVC : public SidePanelController {
public:
    ~CrossSellVC() override;

    // Nothing is shown while no link is configured.
    void showView();
    void viewWillAppear();

    std::string link() const;
    bool hasLink() const { return !link().empty(); }
    QString title() const;
    QImage qrCodeImage() const;

protected:
    // The link is read from `settings`, which outlive the panel.
    CrossSellVC(std::weak_ptr<MainViewController> mainView, platform::UserDefaults& settings,
                const char* linkKey);
    virtual QString titleFormat() const = 0;
    void viewDidLoad(QWidget* view) override;

private:
    platform::UserDefaults& settings_;
    const char* linkKey_;
    std::unique_ptr<Ui::CrossSellView> form_;
};

}  // namespace orv
