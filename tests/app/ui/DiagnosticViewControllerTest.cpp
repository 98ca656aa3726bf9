#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <atomic>
#include <filesystem>
#include <thread>

#include "OVLCommon/OVLLogger.h"
#include "app/ui/DiagnosticViewController.h"
#include "fakes/Gunzip.h"
#include "fakes/LateAnswerCase.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/MainViewTestSupport.h"
#include "fakes/ScratchSettings.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"
#include "platform/NotificationCenter.h"

using namespace orv;
using namespace std::chrono_literals;
using fakes::LoopbackHttpServer;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEmail = "alice@example.org";

class DiagnosticViewControllerTest : public fakes::MainViewTest {
protected:
    void SetUp() override {
        MainViewTest::SetUp();
        auto& defaults = platform::UserDefaults::standard();
        defaults.removeObjectForKey(DiagnosticViewController::kUserEmailKey);
        defaults.removeObjectForKey(OVLLogger::kLogUploadEndpointKey);
        ownLogger_.setHttpClient(
            std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{cert_.certPem}));
        // As main() does: the panel and the logger read the same settings.
        ownLogger_.setSettings(&defaults);
        logger = &ownLogger_;
        makeController();
        controller->submitDiagnosticInformation();
        panel = controller->diagnosticViewController();
        panel->setReportBuilder([this](const std::string& email, const std::string& description) {
            builtOn = std::this_thread::get_id();
            DiagnosticReport report;
            report.email = email;
            report.report = "REPORT for " + email + ": " + description;
            report.body = "\n>>>> header\n\n" + report.report + "\n\nLOGS client-key=[redacted]\n";
            return report;
        });
        panel->setArchiveFolder(fs::path(getenv("ORVANELLE_HOME")) / "saved");
    }
    void TearDown() override {
        panel = nullptr;
        MainViewTest::TearDown();
        platform::UserDefaults::standard().removeObjectForKey(OVLLogger::kLogUploadEndpointKey);
    }

    void fill(const QString& email, const QString& description) {
        panel->userEmailField()->setText(email);
        panel->userDescriptionTextView()->setPlainText(description);
    }
    // Runs the main loop until `condition` holds; the report and the upload run elsewhere.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        return fakes::waitUntil([&] {
            loop.runUntilIdle();
            return condition();
        }, limit);
    }
    void submitAndPreview() {
        panel->submitBtn()->click();
        ASSERT_TRUE(runUntil([&] { return panel->isShowingPreview(); }));
    }

    fakes::TestCertificate cert_ = fakes::TestCertificate::create();
    OVLLogger ownLogger_{fs::path(getenv("ORVANELLE_HOME")) / "panel-logs"};
    DiagnosticViewController* panel = nullptr;
    std::atomic<std::thread::id> builtOn{};
};

}  // namespace

TEST_F(DiagnosticViewControllerTest, RefusesBadInputKeepingTheTypedAddress) {
    ASSERT_EQ(controller->currentSubview(), panel->view());
    struct Case {
        const char* email;
        const char* description;
        const char* feedbackStart;
        bool focusOnEmail;
    };
    const Case cases[] = {
        {"alice@example", "it stutters", "Please enter a valid e-mail address.", true},
        {"@example.org", "it stutters", "Please enter a valid e-mail address.", true},
        {"alice@.org", "it stutters", "Please enter a valid e-mail address.", true},
        {"alice@example.", "it stutters", "Please enter a valid e-mail address.", true},
        {"alice@example.org", "", "Please explain what issue you need our assistance with.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        fill(c.email, c.description);
        panel->submitBtn()->click();
        loop.runUntilIdle();
        EXPECT_TRUE(panel->feedbackField()->text().startsWith(c.feedbackStart)) << panel->feedbackField()->text().toStdString();
        EXPECT_EQ(platform::UserDefaults::standard().stringForKey(DiagnosticViewController::kUserEmailKey), c.email);
        EXPECT_EQ(controller->popover()->focusWidget(),
                  c.focusOnEmail ? static_cast<QWidget*>(panel->userEmailField())
                                 : static_cast<QWidget*>(panel->userDescriptionTextView()));
        EXPECT_FALSE(panel->isShowingPreview());
    }
    // Only the first "@" and the last dot count.
    EXPECT_TRUE(DiagnosticViewController::isValidEmail("a@b@c.d"));
    EXPECT_TRUE(DiagnosticViewController::isValidEmail("a@b.c"));
    EXPECT_FALSE(DiagnosticViewController::isValidEmail(""));
}

TEST_F(DiagnosticViewControllerTest, ShowsTheReportBuiltOffTheMainLoopBeforeAnythingGoesOut) {
    LoopbackHttpServer server(cert_);
    platform::UserDefaults::standard().setString(OVLLogger::kLogUploadEndpointKey, server.baseUrl());
    fill(kEmail, "Stutters after ten seconds");
    panel->submitBtn()->click();
    EXPECT_TRUE(panel->activityView()->isVisibleTo(panel->view()));
    EXPECT_FALSE(panel->submitBtn()->isVisibleTo(panel->view()));
    ASSERT_TRUE(runUntil([&] { return panel->isShowingPreview(); }));
    EXPECT_NE(builtOn.load(), std::this_thread::get_id());
    EXPECT_EQ(panel->previewTextView()->toPlainText().toStdString(),
              "\n>>>> header\n\nREPORT for alice@example.org: Stutters after ten seconds\n\nLOGS client-key=[redacted]\n");
    EXPECT_EQ(panel->sendButton()->text(), "Send");
    EXPECT_TRUE(server.requests().empty()) << "sent before the user said so";
}

TEST_F(DiagnosticViewControllerTest, CountsOnlyA2xxAnswerAsSent) {
    LoopbackHttpServer server(cert_);
    platform::UserDefaults::standard().setString(OVLLogger::kLogUploadEndpointKey, server.baseUrl());
    ownLogger_.setUploadTimeoutForTesting(500ms);
    struct Case {
        const char* name;
        int status;
        bool neverAnswer;
        const char* alertTitle;
    };
    const Case cases[] = {
        {"accepted", 200, false, "Your diagnostic information has been submitted"},
        {"created", 201, false, "Your diagnostic information has been submitted"},
        {"refused", 403, false, "Sorry, something went wrong!"},
        {"server error", 503, false, "Sorry, something went wrong!"},
        {"no answer", 200, true, "Sorry, something went wrong!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&c](const auto&) {
            LoopbackHttpServer::Reply reply;
            reply.status = c.status;
            reply.neverAnswer = c.neverAnswer;
            return reply;
        });
        const size_t before = server.requests().size();
        controller->submitDiagnosticInformation();
        fill(kEmail, QString("case ") + c.name);
        ASSERT_NO_FATAL_FAILURE(submitAndPreview());
        const std::string shown = panel->previewTextView()->toPlainText().toStdString();
        panel->sendButton()->click();
        ASSERT_TRUE(runUntil([&] { return shownAlert() != nullptr; }));
        EXPECT_EQ(shownAlert()->messageText(), c.alertTitle);
        if (std::string(c.name) == "accepted") {
            EXPECT_NE(shownAlert()->informativeText().indexOf(kEmail), -1);
        }
        ASSERT_EQ(server.requests().size(), before + 1);
        auto body = fakes::gunzip(server.requests().back().body);
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, shown) << "the upload differs from what the user saw";
        press(0);
        EXPECT_EQ(controller->currentSubview(), controller->deviceDetectionHelpSubview());
    }
}

TEST_F(DiagnosticViewControllerTest, WithoutAnEndpointSavesTheShownReportAsAnArchive) {
    fill(kEmail, "No network here");
    ASSERT_NO_FATAL_FAILURE(submitAndPreview());
    EXPECT_EQ(panel->sendButton()->text(), "Save Archive");
    const std::string shown = panel->previewTextView()->toPlainText().toStdString();
    panel->sendButton()->click();
    ASSERT_TRUE(runUntil([&] { return shownAlert() != nullptr; }));
    EXPECT_EQ(shownAlert()->messageText(), "Your diagnostic report has been saved");
    const fs::path folder = fs::path(getenv("ORVANELLE_HOME")) / "saved";
    std::vector<fs::path> saved;
    for (const auto& entry : fs::directory_iterator(folder)) saved.push_back(entry.path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NE(shownAlert()->informativeText().indexOf(QString::fromStdString(saved[0].string())), -1);
    std::string content;
    if (FILE* pipe = popen(("tar -xzOf '" + saved[0].string() + "'").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) content.append(buffer, n);
        pclose(pipe);
    }
    EXPECT_EQ(content, shown);
}

TEST_F(DiagnosticViewControllerTest, ReopeningAfterASubmissionFocusesTheDescriptionAndOffersSubmitAgain) {
    fill(kEmail, "first");
    ASSERT_NO_FATAL_FAILURE(submitAndPreview());
    panel->sendButton()->click();
    ASSERT_TRUE(runUntil([&] { return shownAlert() != nullptr; }));
    press(0);
    controller->submitDiagnosticInformation();
    EXPECT_EQ(controller->currentSubview(), panel->view());
    EXPECT_FALSE(panel->isShowingPreview());
    EXPECT_TRUE(panel->submitBtn()->isVisibleTo(panel->view()));
    EXPECT_FALSE(panel->activityView()->isVisibleTo(panel->view()));
    EXPECT_EQ(panel->userEmailField()->text(), kEmail);
    EXPECT_EQ(controller->popover()->focusWidget(), panel->userDescriptionTextView());
}

// The upload's answer, like every HTTP answer, reaches only a panel that is still there; the
// logger and the centre are the process's and outlive every panel.
TEST(AnswerAfterItsClientHasGone, IsDroppedAndTheNextDiagnosticsPanelGetsItsOwn) {
    fakes::qtTestApplication();
    fakes::ScratchSettings settings;
    settings->setString(OVLLogger::kLogUploadEndpointKey, "https://127.0.0.1/upload");
    OVLLogger logger(fs::path(getenv("ORVANELLE_HOME")) / "late-answer-logs");
    logger.setSettings(settings.get());
    platform::NotificationCenter center;
    std::shared_ptr<fakes::FakeHttpClient> handed;
    const fakes::LateAnswerCase panel{
        "DiagnosticViewController",
        [&](std::shared_ptr<fakes::FakeHttpClient> http, platform::RunLoop& loop) {
            if (http != handed) logger.setHttpClient(handed = http);
            auto& manual = static_cast<platform::ManualRunLoop&>(loop);
            auto shown = std::make_shared<DiagnosticViewController>(std::weak_ptr<MainViewController>(), loop,
                                                                    center, logger, *settings);
            shown->setReportBuilder([](const std::string& email, const std::string& description) {
                DiagnosticReport report;
                report.email = email;
                report.report = description;
                report.body = "REPORT " + description;
                return report;
            });
            shown->view();
            shown->userEmailField()->setText(kEmail);
            shown->userDescriptionTextView()->setPlainText("it stutters");
            shown->submitLog();
            EXPECT_TRUE(fakes::waitUntil([&] {
                manual.runUntilIdle();
                return shown->isShowingPreview();
            }));
            shown->sendReport();
            manual.runUntilIdle();
            std::weak_ptr<DiagnosticViewController> weak = shown;
            auto answered = [weak] {
                auto panel = weak.lock();
                return panel && !panel->activityView()->isVisibleTo(panel->view());
            };
            return fakes::LateAnswerCase::Asked{shown, answered};
        },
        ""};
    fakes::expectLateAnswerDropped(panel);
}
