/*
 * Implements the shared cross-sell panel. showView checks for a live main view and a link, builds
 * the form, lets viewWillAppear fill in the title and a QR code of the link, and then presents the
 * panel. The link is read from settings again on each call, so a changed setting shows on the next
 * opening.
 */
#include "app/ui/CrossSellVC.h"

#include <QPushButton>

#include "app/engine/AppDelegate.h"
#include "app/ui/QRCodeImage.h"
#include "platform/UserDefaults.h"
#include "ui_CrossSellView.h"

namespace orv {

CrossSellVC::CrossSellVC(std::weak_ptr<MainViewController> mainView, platform::UserDefaults& settings,
                         const char* linkKey)
    : SidePanelController(std::move(mainView)), settings_(settings), linkKey_(linkKey) {}

CrossSellVC::~CrossSellVC() = default;

std::string CrossSellVC::link() const { return settings_.stringForKey(linkKey_).value_or(""); }

void CrossSellVC::viewDidLoad(QWidget* view) {
    form_ = std::make_unique<Ui::CrossSellView>();
    form_->setupUi(view);
    QObject::connect(form_->closeButton, &QPushButton::clicked, view, [this] { closeView(); });
}

void CrossSellVC::viewWillAppear() {
    form_->titleField->setText(titleFormat().arg(QString::fromStdString(AppDelegate::applicationName())));
    form_->qrCodeImageView->setPixmap(QPixmap::fromImage(QRCodeImage::imageForText(link())));
}

void CrossSellVC::showView() {
    if (!mainView() || !hasLink()) return;
    view();
    viewWillAppear();
    present();
}

// Empty until viewDidLoad has built the form.
QString CrossSellVC::title() const { return form_ ? form_->titleField->text() : QString(); }

QImage CrossSellVC::qrCodeImage() const {
    return form_ ? form_->qrCodeImageView->pixmap().toImage() : QImage();
}

}  // namespace orv
