#include "app/ui/DiagnosticViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "app/engine/AppDelegate.h"
#include "app/ui/MainViewController.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "ui_DiagnosticView.h"

namespace orv {

namespace {

constexpr const char* kUsageEvent = "Submit diagnostic info";

}  // namespace

DiagnosticViewController::DiagnosticViewController(std::weak_ptr<MainViewController> mainView,
                                                   platform::RunLoop& mainLoop,
                                                   platform::NotificationCenter& center, OVLLogger& logger,
                                                   platform::UserDefaults& settings)
    : SidePanelController(std::move(mainView)),
      mainLoop_(mainLoop),
      center_(center),
      logger_(logger),
      settings_(settings),
      answers_(mainLoop),
      worker_(std::make_unique<platform::SerialQueue>("DiagnosticReportQueue")),
      reportBuilder_([&logger](const std::string& email, const std::string& description) {
          return DiagnosticReport::build(logger, DiagnosticReport::currentFields(email, description));
      }),
      archiveFolder_(platform::Paths::homeDir()) {}

DiagnosticViewController::~DiagnosticViewController() {
    worker_.reset();  // a report still being built finishes first
}

void DiagnosticViewController::viewDidLoad(QWidget* view) {
    form_ = std::make_unique<Ui::DiagnosticView>();
    form_->setupUi(view);
    form_->userEmailField->setText(
        QString::fromStdString(settings_.stringForKey(kUserEmailKey).value_or("")));
    form_->contactButton->setVisible(!AppDelegate::applicationFacebookPageLink().empty());
    std::weak_ptr<DiagnosticViewController> weak = weak_from_this();
    auto on = [&](QPushButton* button, void (DiagnosticViewController::*action)()) {
        QObject::connect(button, &QPushButton::clicked, view, [weak, action] {
            if (auto self = weak.lock()) ((*self).*action)();
        });
    };
    on(form_->submitBtn, &DiagnosticViewController::submitLog);
    on(form_->sendButton, &DiagnosticViewController::sendReport);
    on(form_->backButton, &DiagnosticViewController::backToForm);
    on(form_->closeButton, &DiagnosticViewController::closeView);
    on(form_->contactButton, &DiagnosticViewController::contactOnFacebook);
}

void DiagnosticViewController::showDiagnosticView() {
    if (present()) viewDidAppear();
}

void DiagnosticViewController::viewDidAppear() {
    form_->pages->setCurrentWidget(form_->formPage);
    shownReport_.reset();
    if (settings_.stringForKey(kUserEmailKey).value_or("").empty())
        form_->userEmailField->setFocus();
    else
        form_->userDescriptionTextView->setFocus();
    setBusy(false);
}

void DiagnosticViewController::contactOnFacebook() {
    if (auto main = mainView()) main->requestSupportOnFacebook();
}

bool DiagnosticViewController::isValidEmail(const QString& email) {
    const qsizetype at = email.indexOf('@');
    const qsizetype dot = email.lastIndexOf('.');
    return at > 0 && dot >= 0 && dot >= at + 2 && dot + 1 < email.size();
}

bool DiagnosticViewController::isValidUserDescription(const QString& description) { return !description.isEmpty(); }

std::string DiagnosticViewController::uploadEndpoint() const {
    return settings_.stringForKey(OVLLogger::kLogUploadEndpointKey).value_or("");
}

bool DiagnosticViewController::uploadConfigured() const { return !uploadEndpoint().empty(); }

void DiagnosticViewController::showFeedback(const QString& text) {
    form_->feedbackField->setStyleSheet("color: #c00000;");
    form_->feedbackField->setText(text);
}

void DiagnosticViewController::setBusy(bool busy) {
    form_->activityView->setVisible(busy);
    form_->submitBtn->setVisible(!busy);
    form_->sendButton->setEnabled(!busy);
    form_->backButton->setEnabled(!busy);
}

void DiagnosticViewController::submitLog() {
    const QString email = form_->userEmailField->text();
    settings_.setString(kUserEmailKey, email.toStdString());
    if (!isValidEmail(email)) {
        showFeedback(tr("Please enter a valid e-mail address. This enables us to identify your submission and "
                        "answer by e-mail if necessary."));
        form_->userEmailField->setFocus();
        return;
    }
    const QString description = form_->userDescriptionTextView->toPlainText();
    if (!isValidUserDescription(description)) {
        showFeedback(tr("Please explain what issue you need our assistance with."));
        form_->userDescriptionTextView->setFocus();
        return;
    }
    setBusy(true);
    // Reading the logs and the system takes a while: never on the main loop.
    worker_->post([weak = weak_from_this(), builder = reportBuilder_, email = email.toStdString(),
                   description = description.toStdString(), target = answers_.target()] {
        DiagnosticReport report = builder(email, description);
        target->post([weak, report = std::move(report)]() mutable {
            if (auto self = weak.lock()) self->reportBuilt(std::move(report));
        });
    });
}

void DiagnosticViewController::reportBuilt(DiagnosticReport report) {
    form_->activityView->setVisible(false);
    if (uploadConfigured()) {
        const QUrl endpoint(QString::fromStdString(uploadEndpoint()));
        form_->previewLabel->setText(
            tr("This is exactly what will be sent to %1. Nothing else leaves this computer.").arg(endpoint.host()));
        form_->sendButton->setText(tr("Send"));
    } else {
        form_->previewLabel->setText(tr("No upload service is configured. This report will be saved as a .tar.gz "
                                        "archive in %1 for you to attach to an e-mail.")
                                         .arg(QString::fromStdString(archiveFolder_.string())));
        form_->sendButton->setText(tr("Save Archive"));
    }
    form_->previewTextView->setPlainText(QString::fromStdString(report.body));
    form_->sendButton->setEnabled(true);
    form_->backButton->setEnabled(true);
    shownReport_ = std::move(report);
    form_->pages->setCurrentWidget(form_->previewPage);
}

void DiagnosticViewController::backToForm() {
    shownReport_.reset();
    form_->pages->setCurrentWidget(form_->formPage);
    setBusy(false);
}

void DiagnosticViewController::sendReport() {
    if (!shownReport_) return;
    const DiagnosticReport report = *shownReport_;
    form_->activityView->setVisible(true);
    form_->sendButton->setEnabled(false);
    form_->backButton->setEnabled(false);
    std::weak_ptr<DiagnosticViewController> weak = weak_from_this();
    if (uploadConfigured()) {
        logger_.sendPreparedLogData(
            {mainLoop_, center_}, report.body, report.report.size(), report.email,
            [weak, email = report.email, target = answers_.target()](bool sent) {
                target->post([weak, sent, email] {
                    if (auto self = weak.lock()) self->uploadFinished(sent, email);
                });
            });
        return;
    }
    worker_->post([weak, report, folder = archiveFolder_, target = answers_.target()] {
        std::string error;
        auto path = report.writeArchive(folder, std::chrono::system_clock::now(), &error);
        target->post([weak, path, error] {
            if (auto self = weak.lock()) self->archiveFinished(path, error);
        });
    });
}

void DiagnosticViewController::uploadFinished(bool sent, const std::string& email) {
    form_->activityView->setVisible(false);
    shownReport_.reset();
    if (auto main = mainView()) {
        if (sent) {
            main->showAlertWithMessageText(
                tr("Your diagnostic information has been submitted"),
                tr("We will analyze it and reply as soon as possible to the e-mail address %1\n\nIf this e-mail is "
                   "incorrect, we will not be able to reply! Please submit again in that case.")
                    .arg(QString::fromStdString(email)),
                EmbeddedAlert::Style::Informational, {}, std::nullopt, nullptr);
        } else {
            main->showAlertWithMessageText(
                tr("Sorry, something went wrong!"),
                tr("Sorry, your diagnostic information did not reach us! Please try resending the diagnostic "
                   "information.\n\nIf you are not connected to the internet, please connect to the internet and "
                   "try again."),
                EmbeddedAlert::Style::Warning, {}, std::nullopt, nullptr);
        }
    }
    if (auto main = mainView()) main->hooks().trackUsageEvent(kUsageEvent);
}

void DiagnosticViewController::archiveFinished(const std::optional<std::filesystem::path>& path,
                                               const std::string& error) {
    form_->activityView->setVisible(false);
    shownReport_.reset();
    if (path) OVLLogMessage(this, "Diagnostic report saved as an archive");
    if (auto main = mainView()) {
        if (path) {
            main->showAlertWithMessageText(
                tr("Your diagnostic report has been saved"),
                tr("The report was saved as %1\n\nPlease attach this file to an e-mail to our support.")
                    .arg(QString::fromStdString(path->string())),
                EmbeddedAlert::Style::Informational, {}, std::nullopt, nullptr);
        } else {
            main->showAlertWithMessageText(tr("Sorry, something went wrong!"),
                                           tr("The diagnostic report could not be saved: %1")
                                               .arg(QString::fromStdString(error)),
                                           EmbeddedAlert::Style::Warning, {}, std::nullopt, nullptr);
        }
    }
    if (auto main = mainView()) main->hooks().trackUsageEvent(kUsageEvent);
}

QLineEdit* DiagnosticViewController::userEmailField() const { return form_ ? form_->userEmailField : nullptr; }
QPlainTextEdit* DiagnosticViewController::userDescriptionTextView() const {
    return form_ ? form_->userDescriptionTextView : nullptr;
}
QLabel* DiagnosticViewController::feedbackField() const { return form_ ? form_->feedbackField : nullptr; }
QProgressBar* DiagnosticViewController::activityView() const { return form_ ? form_->activityView : nullptr; }
QPushButton* DiagnosticViewController::submitBtn() const { return form_ ? form_->submitBtn : nullptr; }
QPushButton* DiagnosticViewController::sendButton() const { return form_ ? form_->sendButton : nullptr; }
QPlainTextEdit* DiagnosticViewController::previewTextView() const { return form_ ? form_->previewTextView : nullptr; }
bool DiagnosticViewController::isShowingPreview() const {
    return form_ && form_->pages->currentWidget() == form_->previewPage;
}

}  // namespace orv
