#include "app/ui/AboutViewController.h"

#include <QClipboard>
#include <QDate>
#include <QGuiApplication>
#include <QPushButton>

#include "app/engine/AppDelegate.h"
#include "app/engine/MainBundle.h"
#include "ui_AboutView.h"

namespace orv {

AboutViewController::AboutViewController(std::weak_ptr<MainViewController> mainView)
    : SidePanelController(std::move(mainView)) {}

AboutViewController::~AboutViewController() = default;

void AboutViewController::viewDidLoad(QWidget* view) {
    form_ = std::make_unique<Ui::AboutView>();
    form_->setupUi(view);
    form_->appNameField->setText(QString::fromStdString(AppDelegate::applicationName()));
    form_->appVersionField->setText(
        tr("Version %1 (%2)")
            .arg(QString::fromStdString(MainBundle::stringForInfoDictionaryKey(MainBundle::kShortVersionKey)),
                 QString::fromStdString(MainBundle::stringForInfoDictionaryKey(MainBundle::kBundleVersionKey))));
    form_->copyrightField->setText(
        tr("Copyright © %1 The Orvanelle developers.\nAll rights reserved.").arg(QDate::currentDate().year()));
    // The view is the connection context, so the connections end with the view; the lambdas
    // capture this, so the controller must outlive them.
    QObject::connect(form_->copyButton, &QPushButton::clicked, view, [this] { copyInfo(); });
    QObject::connect(form_->closeButton, &QPushButton::clicked, view, [this] { closeView(); });
}

// Each accessor returns an empty string until viewDidLoad has built the form.
QString AboutViewController::appName() const { return form_ ? form_->appNameField->text() : QString(); }
QString AboutViewController::appVersion() const { return form_ ? form_->appVersionField->text() : QString(); }
QString AboutViewController::copyright() const { return form_ ? form_->copyrightField->text() : QString(); }

void AboutViewController::copyInfo() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    clipboard->clear();
    // Joins the name and the full version text with a comma, e.g. the name followed by ", Version
    // X (Y)".
    clipboard->setText(appName() + ", " + appVersion());
}

}  // namespace orv
