#pragma once

#include <gtest/gtest.h>

#include <QPushButton>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AppDelegate.h"
#include "app/ui/EmbeddedAlert.h"
#include "app/ui/MainViewController.h"
#include "fakes/QtTestApplication.h"
#include "fakes/TestReceiverManager.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace orv::fakes {

// The engine and file tab as the main view sees them, recording what it asks of them.
class RecordingActivities final : public MainViewHooks {
public:
    MirroringEngineState state = MirroringEngineState::Idle;
    double duration = 0;
    bool playingFile = false;
    int reloads = 0;
    std::vector<std::string> calls;
    std::vector<std::string> reportedErrors;
    Completion heldByEngine;

    bool isMirroringEngineIdle() override { return state == MirroringEngineState::Idle; }
    MirroringEngineState mirroringEngineState() override { return state; }
    double mirroringDuration() override { return duration; }
    std::shared_ptr<void> observeMirroringEngine(std::function<void()> onChange) override {
        auto holder = std::make_shared<std::function<void()>>(std::move(onChange));
        engineObservers_.push_back(holder);
        return holder;
    }
    // As the engine publishes: the value first, then the observers hear of it.
    void engineChanged(MirroringEngineState newState, double newDuration) {
        state = newState;
        duration = newDuration;
        for (const auto& weak : engineObservers_)
            if (auto o = weak.lock()) (*o)();
    }
    bool isPlayingFile() override { return playingFile; }
    void stopMirroringWithCompletionBlock(Completion completion) override {
        calls.push_back("stopMirroring");
        heldByEngine = std::move(completion);
    }
    void stopPlayingFileWithCompletionBlock(Completion completion) override {
        calls.push_back("stopFile");
        playingFile = false;
        if (completion) completion();
    }
    void deleteTemporaryMediaFiles() override { calls.push_back("deleteFiles"); }
    void reportMediaFilePlaybackErrorWithMessage(const std::string& message) override {
        reportedErrors.push_back(message);
    }
    void updateAudioDriversList() override { calls.push_back("audioDrivers"); }
    void reloadDevices() override { ++reloads; }

private:
    std::vector<std::weak_ptr<std::function<void()>>> engineObservers_;
};

// A main view on a manual loop, fed by a receiver manager with test receivers.
class MainViewTest : public ::testing::Test {
protected:
    platform::ManualRunLoop loop;
    std::shared_ptr<FakeDevicesAndMedia> facade = std::make_shared<FakeDevicesAndMedia>();
    std::shared_ptr<RecordingActivities> activities = std::make_shared<RecordingActivities>();
    std::shared_ptr<DMRManager> receivers;
    // The published playback state the controller follows; the test sets it.
    std::shared_ptr<Orvanelle_DevicesAndMedia> devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
    std::shared_ptr<MainViewController> controller;
    std::vector<QUrl> openedURLs;
    AnalyticsTracker analytics;
    // Handed to the controller that makeController makes.
    std::weak_ptr<AppDelegate> appDelegate;
    std::shared_ptr<platform::HttpClient> http;
    OVLLogger* logger = nullptr;
    // What the popover reads and writes: the process's settings, which the tests set up.
    platform::UserDefaults* settings = &platform::UserDefaults::standard();

    void SetUp() override {
        qtTestApplication();
        receivers = makeTestReceiverManager(facade);
        activities->setReceiverManager(receivers);
    }
    void TearDown() override {
        controller.reset();
    }

    void makeController() {
        controller = std::make_shared<MainViewController>(
            loop, *devicesAndMedia,
            MainViewController::Collaborators{activities, nullptr, appDelegate, http,
                                              &platform::NotificationCenter::defaultCenter(), logger,
                                              settings});
        controller->setURLOpener([this](const QUrl& url) { openedURLs.push_back(url); });
        controller->viewDidLoad();
    }
    // Detected receivers reach the manager and, through the main loop, the pop-ups.
    void publish(std::vector<std::shared_ptr<OVLRendererDevice>> devices) {
        facade->publish(std::move(devices));
        loop.runUntilIdle();
    }
    void setTransportState(OVLDeviceTransportState state) {
        devicesAndMedia->transportStateObservable().set(static_cast<int32_t>(state));
    }
    // The alert now in the popover's slot, or null.
    std::shared_ptr<EmbeddedAlert> shownAlert() const {
        auto alert = controller->currentAlert();
        return alert && controller->currentSubview() == alert->view() ? alert : nullptr;
    }
    void press(int index) {
        auto alert = shownAlert();
        ASSERT_TRUE(alert);
        ASSERT_LT(size_t(index), alert->buttons().size());
        alert->buttons()[size_t(index)]->click();
        loop.runUntilIdle();
    }
    static QStringList buttonTitles(const std::shared_ptr<EmbeddedAlert>& alert) {
        QStringList titles;
        for (auto* b : alert->buttons()) titles << b->text();
        return titles;
    }
};

}  // namespace orv::fakes
