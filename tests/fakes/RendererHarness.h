#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLCommon/OVLSDKAlertDelegate.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererWorkarounds.h"
#include "fakes/CallLog.h"
#include "fakes/FakeMediaControllerActions.h"
#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/FakePlaybackTask.h"
#include "fakes/FakeProxyService.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace orv::fakes {

// Records the SDK alerts; the application never takes them over.
class RecordingAlertDelegate final : public OVLSDKAlertDelegate {
public:
    explicit RecordingAlertDelegate(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    std::optional<bool> showSDKAlertForType(int) override { return false; }
    bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
        log_->add("alert " + std::to_string(type) + " " + title + " | " + message);
        return true;
    }

private:
    std::shared_ptr<CallLog> log_;
};

// A receiver record of another family, as the family connectors subclass it.
class FamilyDevice final : public OVLRendererDevice {
public:
    explicit FamilyDevice(OVLRendererKind kind) : kind_(kind) {}
    OVLRendererKind mrType() const override { return kind_; }

private:
    OVLRendererKind kind_;
};

// A renderer on a manual main loop, against a simulated UPnP renderer, a fake registry and
// recording SDK hooks. Everything the renderer tells the application lands in `app`.
class RendererHarness {
public:
    static constexpr const char* kAlias = "HarnessTV";

    RendererHarness() {
        auto& s = services;
        s.mainLoop = &loop;
        s.registry = [this]() -> std::shared_ptr<OVLMediaControllerWrapper> {
            return rendererRegistry ? rendererRegistry : registry;
        };
        auto log = app;
        s.chromecastSupport = [this] { return chromecastSupport; };
        s.rokuSupport = [this] { return rokuSupport; };
        s.copyState = [log](int32_t v) { log->add("copyState " + std::to_string(v)); };
        s.relay = std::make_shared<FakeProxyService>(log);
        s.playbackFailedWithError = [log](int32_t code) {
            log->add("playbackFailedWithError " + std::to_string(code));
            return true;
        };
        s.alertDelegate = [d = alerts] { return d; };
        s.isTestHost = [this] { return testHost; };
        s.makePlaybackTask = FakePlaybackTask::maker();
        s.capabilities = capabilities;
        s.center = &platform::NotificationCenter::defaultCenter();
        s.gateway = gateway;
        OVLCommon::setSDKDelegate(alerts);
        for (const char* name : {"OrvanellePlaybackStarted", "OrvanelleDidStopPlayingContent", OVLDidStopPlayingContent,
                                 "RendererUnauthorizedDeviceNotification", OVL_DEVICE_STATE_CHANGED,
                                 OVL_DEVICE_STATE_RENDERING_CONTROL_CHANGED, OVL_MEDIA_ITEM_PLAYBACK_STARTED}) {
            tokens.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [log, n = std::string(name)](const platform::Notification&) { log->add("posted " + n); }));
        }
    }

    ~RendererHarness() {
        renderers.clear();
        registry->setCurrentMediaRenderer(nullptr);
        loop.runUntilIdle();
        tokens.clear();
        OVLCommon::setSDKDelegate({});
    }

    std::shared_ptr<OVLRendererDevice> makeDevice(OVLRendererKind kind = OVLRendererKind::UPnPRenderer,
                                                  std::string alias = kAlias) {
        std::shared_ptr<OVLRendererDevice> device = kind == OVLRendererKind::UPnPRenderer
                                                        ? std::make_shared<OVLRendererDevice>()
                                                        : std::make_shared<FamilyDevice>(kind);
        device->setFriendlyName("Living Room");
        device->setUuid("uuid-" + std::to_string(renderers.size()));
        device->setHost("10.0.0.7");
        device->setAlias(alias);
        device->setCanMute(true);
        device->setCanControlVolume(true);
        return device;
    }

    void enableWorkarounds(const platform::ValueArray& names) {
        capabilities->setRendererWorkaroundsLists(
            {{kAlias, std::make_shared<const OVLRendererWorkarounds>(names)}});
    }

    // A current renderer for the device, initialised; with `settle` its start-up poll and
    // initialisation are answered, so it is idle and polling.
    std::shared_ptr<OVLMediaRenderer> makeRenderer(std::shared_ptr<OVLRendererDevice> device = nullptr,
                                                   bool settle = true) {
        if (!device) device = makeDevice();
        auto renderer =
            OVLMediaRenderer::initWithRendererDevice(device, controller, std::make_shared<UPnPDeviceData>(), services);
        renderers.push_back(renderer);
        registry->setCurrentMediaRenderer(renderer);
        renderer->initRenderer(false);
        if (settle) {
            answerUntilIdle();
            controller->takeRequests();
            app->take();
        }
        return renderer;
    }

    OVLRendererDeviceState& state() { return *renderers.back()->state(); }

    // Answers every waiting request and runs the loop until nothing is left to do.
    void answerUntilIdle() {
        for (int i = 0; i < 100; ++i) {
            loop.runUntilIdle();
            if (!controller->answer()) {
                loop.runUntilIdle();
                if (controller->pending().empty()) return;
            }
        }
    }

    void advance(double seconds) {
        loop.advance(std::chrono::duration_cast<platform::RunLoop::duration>(std::chrono::duration<double>(seconds)));
    }

    // With auto-answer on, moves virtual time in steps so each step's answers are handled.
    void run(double seconds, double step = 0.05) {
        for (double t = 0; t < seconds - 1e-9; t += step) {
            advance(step);
            loop.runUntilIdle();
        }
    }

    static std::shared_ptr<OVLMediaItem> item(const std::string& uri, OVLMediaType type = OVLMediaType::Video) {
        auto item = OVLMediaItem::initWithUri(uri, "Item " + uri, 0);
        item->setObjectID(uri);
        item->setMediaType(type);
        return item;
    }

    // Queue as task type names; an invalidated task carries "!".
    static std::string queueText(const OVLTaskManager& manager) {
        std::string out;
        for (const auto& task : manager.taskQueue()) {
            if (!out.empty()) out += ",";
            out += task->taskTypeString().substr(8);  // without "TaskType"
            if (!task->isValid()) out += "!";
        }
        return out;
    }

    platform::ManualRunLoop loop;
    std::shared_ptr<OVLNotifications> gateway =
        std::make_shared<OVLNotifications>(loop, platform::NotificationCenter::defaultCenter());
    // The renderers' database, as a fresh process has it; tests add rows to it.
    std::shared_ptr<OVLRendererCapabilitiesManager> capabilities = OVLRendererCapabilitiesManager::create({});
    // What each renderer made here is handed; a test may change it before making one.
    OVLMediaRenderer::Services services;
    std::shared_ptr<FakeMediaControllerWrapper> registry = std::make_shared<FakeMediaControllerWrapper>();
    // The registry the renderers report to when a test brings a real one; `registry` otherwise.
    std::shared_ptr<OVLMediaControllerWrapper> rendererRegistry;
    std::shared_ptr<FakeMediaControllerActions> controller = std::make_shared<FakeMediaControllerActions>(loop);
    std::shared_ptr<CallLog> app = std::make_shared<CallLog>();
    std::shared_ptr<RecordingAlertDelegate> alerts = std::make_shared<RecordingAlertDelegate>(app);
    std::vector<std::shared_ptr<OVLMediaRenderer>> renderers;
    std::vector<platform::NotificationCenter::Subscription> tokens;
    bool chromecastSupport = true;
    bool rokuSupport = true;
    bool testHost = false;
};

inline size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

}  // namespace orv::fakes
