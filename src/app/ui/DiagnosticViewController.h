#pragma once

#include <QCoreApplication>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/AppDelegate.h"
#include "app/ui/DiagnosticReport.h"
#include "app/ui/SidePanelController.h"
#include "platform/LoopTarget.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace Ui {
class DiagnosticView;
}

namespace orv {

class OVLLogger;

namespace platform {
class NotificationCenter;
class RunLoop;
class SerialQueue;
class UserDefaults;
}  // namespace platform

// The diagnostics panel: the user's address and problem, then the whole report (logs
// included) for the user to read, then the upload, or, with no upload service configured,
// a .tar.gz the user attaches to an e-mail by hand.
class DiagnosticViewController final : public SidePanelController,
                                       public std::enable_shared_from_this<DiagnosticViewController> {
    Q_DECLARE_TR_FUNCTIONS(DiagnosticViewController)

public:
    static constexpr const char* kUserEmailKey = AppDelegate::kUserEmailKey;
    using ReportBuilder = std::function<DiagnosticReport(const std::string& email, const std::string& description)>;

    // The report is read from `logger` and sent through it; the upload's outcome is posted on
    // `center`. The user's address and the upload endpoint are kept in `settings`.
    DiagnosticViewController(std::weak_ptr<MainViewController> mainView, platform::RunLoop& mainLoop,
                             platform::NotificationCenter& center, OVLLogger& logger,
                             platform::UserDefaults& settings);
    ~DiagnosticViewController() override;

    void showDiagnosticView();
    void viewDidAppear();

    // Validates, then builds the report off the main loop and shows it.
    void submitLog();
    // Sends (or saves) the report on show, exactly as shown.
    void sendReport();
    void backToForm();
    void contactOnFacebook();

    static bool isValidEmail(const QString& email);
    static bool isValidUserDescription(const QString& description);

    void setReportBuilder(ReportBuilder builder) { reportBuilder_ = std::move(builder); }
    void setArchiveFolder(std::filesystem::path folder) { archiveFolder_ = std::move(folder); }
    bool uploadConfigured() const;

    QLineEdit* userEmailField() const;
    QPlainTextEdit* userDescriptionTextView() const;
    QLabel* feedbackField() const;
    QProgressBar* activityView() const;
    QPushButton* submitBtn() const;
    QPushButton* sendButton() const;
    QPlainTextEdit* previewTextView() const;
    bool isShowingPreview() const;

protected:
    void viewDidLoad(QWidget* view) override;

private:
    std::string uploadEndpoint() const;
    void showFeedback(const QString& text);
    void setBusy(bool busy);
    void reportBuilt(DiagnosticReport report);
    void uploadFinished(bool sent, const std::string& email);
    void archiveFinished(const std::optional<std::filesystem::path>& path, const std::string& error);

    platform::RunLoop& mainLoop_;
    platform::NotificationCenter& center_;
    OVLLogger& logger_;
    platform::UserDefaults& settings_;
    // The report and the upload's answer come back through it: none after the panel has gone.
    platform::LoopTargetOwner answers_;
    std::unique_ptr<platform::SerialQueue> worker_;
    ReportBuilder reportBuilder_;
    std::filesystem::path archiveFolder_;
    std::unique_ptr<Ui::DiagnosticView> form_;
    // Main loop only: the report on show, sent as it stands.
    std::optional<DiagnosticReport> shownReport_;
};

}  // namespace orv
