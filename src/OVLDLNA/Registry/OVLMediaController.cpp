/*
 * Turns control-point device events into receiver records and sends UPnP AV actions, routing each
 * answer back to the task that asked. Devices enter through onDeviceReady/onDeviceRemoved, are
 * kept once per uuid in devices_ under mutex_, and go on to OnMRAdded/OnMRRemoved: media renderers
 * are added to the registry on the main loop, while Roku and DIAL finds are offered to receiver
 * families. Every Request* call goes through send() to the control point; its answer comes back to
 * OnActionResponse, which handles errors and then has deliverResult parse outputs and call the
 * matching on*Result of the task. create() must be used, as it registers the controller as a
 * listener.
 */
#include "OVLDLNA/Registry/OVLMediaController.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Families/Dial/DialFinder.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceDescription.h"
#include "OVLDLNA/Renderer/OVLUPnPTaskCallbacks.h"
#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"

namespace orv {

namespace {

// Tasks of this type are polling tasks; their answers are not logged.
constexpr int kPollingTaskType = 0;

// "42" gives 42, while "", "42a" and a missing value give null; any trailing character rejects the
// text.
std::optional<long long> integerIn(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (*end != '\0') return std::nullopt;
    return value;
}

// "H+:MM:SS[.fraction]" in seconds; 0 for "NOT_IMPLEMENTED", other text, and what is negative,
// not finite or longer than any media (later turned into whole seconds).
double secondsIn(const std::string& text) {
    unsigned hours = 0, minutes = 0;
    double seconds = 0;
    // "01:02:03.5" gives 3723.5; text that does not yield all three fields gives 0.
    if (std::sscanf(text.c_str(), "%u:%u:%lf", &hours, &minutes, &seconds) != 3) return 0;
    const double total = hours * 3600.0 + minutes * 60.0 + seconds;
    return total >= 0 && total <= 1e9 ? total : 0;
}

// Only these exact spellings count as true; "True" or "0" give false.
bool boolIn(const std::string& text) { return text == "1" || text == "true" || text == "TRUE" || text == "yes"; }

std::string taskText(const OVLMediaController::Task& task) { return task ? task->description() : "(null)"; }

// The last character of the type becomes '1', so a type ending ":2" ends ":1"; a null service or
// empty type is left alone.
void forceVersionOne(const std::shared_ptr<UPnPService>& service) {
    if (service && !service->serviceType.empty()) service->serviceType.back() = '1';
}

}  // namespace

std::shared_ptr<OVLMediaController> OVLMediaController::create(std::shared_ptr<UPnPControlPoint> controlPoint,
                                                               Hooks hooks) {
    // The controller is added as a listener only after a shared pointer to it exists, so the
    // control point can hold it.
    std::shared_ptr<OVLMediaController> controller(new OVLMediaController(controlPoint, std::move(hooks)));
    if (controlPoint) controlPoint->addListener(controller);
    return controller;
}

OVLMediaController::OVLMediaController(std::shared_ptr<UPnPControlPoint> controlPoint, Hooks hooks)
    : controlPoint_(std::move(controlPoint)),
      hooks_(std::move(hooks)),
      queue_(std::make_unique<platform::SerialQueue>("tv.orvano.mediaController")) {}

OVLMediaController::~OVLMediaController() = default;

// Families can be attached after construction; the lock guards them against concurrent reads from
// device callbacks.
void OVLMediaController::attachFamilies(OVLFamilyFinders families) {
    std::lock_guard lock(familiesMutex_);
    hooks_.families = std::move(families);
}

// Returns a copy, so callers iterate without holding familiesMutex_.
OVLFamilyFinders OVLMediaController::families() const {
    std::lock_guard lock(familiesMutex_);
    return hooks_.families;
}

// Looked up anew on each call; without a registry hook there is none.
std::shared_ptr<OVLMediaControllerWrapper> OVLMediaController::registry() const {
    return hooks_.registry ? hooks_.registry() : nullptr;
}

// Without a main loop the work is dropped and never runs.
void OVLMediaController::onMain(std::function<void()> work) {
    if (hooks_.mainLoop) hooks_.mainLoop->post(std::move(work));
}

// The currentMediaRenderer hook, when set, takes precedence over the registry.
std::shared_ptr<OVLMediaRenderer> OVLMediaController::currentMediaRenderer() const {
    if (hooks_.currentMediaRenderer) return hooks_.currentMediaRenderer();
    const auto registry = this->registry();
    return registry ? registry->currentMediaRenderer() : nullptr;
}

// ---- device intake -----------------------------------------------------------

void OVLMediaController::onDeviceReady(const std::shared_ptr<UPnPDeviceData>& device) {
    // Roku and DIAL devices are taken as they are; other devices must be media renderers with
    // ConnectionManager and RenderingControl, and are otherwise ignored.
    if (!device) return;
    const bool roku = device->typeStartsWith(UPnPControlPoint::kRokuPrefix);
    const bool dial = device->typeStartsWith(UPnPControlPoint::kDialPrefix);
    if (!roku && !dial) {
        if (!device->typeStartsWith(UPnPControlPoint::kMediaRendererPrefix)) return;
        const auto connectionManager = device->findServiceByType(kConnectionManager);
        const auto renderingControl = device->findServiceByType(kRenderingControl);
        if (!connectionManager || !renderingControl) return;
        forceVersionOne(connectionManager);
        forceVersionOne(renderingControl);
        forceVersionOne(device->findServiceByType(kAVTransport));
    }
    {
        // A uuid already known returns here, so a device announced twice is added only once.
        std::lock_guard lock(mutex_);
        for (const auto& known : devices_) {
            if (known->uuid == device->uuid) return;
        }
        devices_.push_back(device);
    }
    OnMRAdded(device);  // never asks for event subscriptions: renderers are polled
}

// Only device kinds that onDeviceReady accepts are looked up; an unknown uuid is ignored, so
// OnMRRemoved runs once per added device.
void OVLMediaController::onDeviceRemoved(const std::shared_ptr<UPnPDeviceData>& device) {
    if (!device) return;
    if (!device->typeStartsWith(UPnPControlPoint::kMediaRendererPrefix) &&
        !device->typeStartsWith(UPnPControlPoint::kRokuPrefix) && !device->typeStartsWith(UPnPControlPoint::kDialPrefix))
        return;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(devices_.begin(), devices_.end(),
                                     [&](const auto& known) { return known->uuid == device->uuid; });
        if (it == devices_.end()) return;
        devices_.erase(it);
    }
    OnMRRemoved(device);
}

// Both return paths give false; renderers lacking AVTransport are logged and skipped.
bool OVLMediaController::OnMRAdded(const std::shared_ptr<UPnPDeviceData>& device) {
    OVLLogMessage(this, fmt::format("OnMRAdded Device [{}] DeviceTyoe [{}]", device->friendlyName, device->deviceType));
    const bool roku = device->typeStartsWith(UPnPControlPoint::kRokuPrefix);
    const bool dial = device->typeStartsWith(UPnPControlPoint::kDialPrefix);

    std::shared_ptr<UPnPService> renderingControl;
    if (!roku && !dial) {
        if (!device->findServiceByType(kAVTransport)) {
            OVLLogMessage(this, fmt::format("Ignoring device: {} (no AVTransport service)", device->friendlyName));
            return false;
        }
        renderingControl = device->findServiceByType(kRenderingControl);
    }

    auto record = std::make_shared<OVLRendererDevice>();
    record->setUuid(device->uuid);
    record->setFriendlyName(device->friendlyName);
    record->setModelName(device->modelName);
    record->setModelNumber(device->modelNumber);
    record->setIconURL(device->iconURL());
    record->setLocation(device->descriptionURL);
    // Mute and volume control are offered only when RenderingControl declares the matching state
    // variable; Roku and DIAL records get neither.
    record->setCanMute(renderingControl && renderingControl->findStateVariable("Mute"));
    record->setCanControlVolume(renderingControl && renderingControl->findStateVariable("Volume"));
    record->setManufacturer(device->manufacturer);
    record->setManufacturerURL(device->manufacturerURL);
    record->setModelURL(device->modelURL);
    record->setModelDescription(device->modelDescription);
    record->setResolution(device->screenResolution);
    record->setProductCap(device->productCap);
    if (dial) record->setApplicationURL(device->getApplicationUrl());

    // Each switched-on family is offered the find in turn, and the first that takes it stops the
    // loop.
    if (roku || dial) {
        const auto families = this->families();
        const auto kind = roku ? ReceiverFamily::UPnPFind::Roku : ReceiverFamily::UPnPFind::DIAL;
        bool taken = false;
        for (const auto& family : families.switchedOn()) {
            if ((taken = family->takeUPnPFind(kind, record))) break;
        }
        // A DIAL device no family took goes to the DIAL finder, when there is one.
        if (!taken && dial && families.dial) families.dial->addDialDevice(record);
    } else {
        // The registry hook, not the registry itself, is captured, so the registry is looked up
        // when the work runs on the main loop.
        onMain([record, find = hooks_.registry] {
            if (auto registry = find ? find() : nullptr) registry->addMediaRenderer(record);
        });
        RequestGetProtocolInfo(device, nullptr);
    }
    OVLLogMessage(this, fmt::format("Device description url: {}", device->descriptionURL));
    return false;
}

void OVLMediaController::OnMRRemoved(const std::shared_ptr<UPnPDeviceData>& device) {
    OVLLogMessage(this, fmt::format("OnMRRemoved {} {}", device->friendlyName, device->uuid));
    // A DIAL device that any switched-on family keeps is left in the registry.
    for (const auto& family : families().switchedOn()) {
        if (family->keepsDialDevice(device->uuid)) {
            OVLLogMessage(this, "FireTV Dial Device remove requested, Should Ignore");
            return;
        }
    }
    // Only the uuid is captured, so the removal does not hold the device data.
    onMain([uuid = device->uuid, find = hooks_.registry] {
        if (auto registry = find ? find() : nullptr) registry->removeDeviceWithUUID(uuid);
    });
}

// Linear search under mutex_; null when the uuid is unknown.
std::shared_ptr<UPnPDeviceData> OVLMediaController::FindDeviceData(const std::string& uuid) const {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
        if (device->uuid == uuid) return device;
    }
    return nullptr;
}

void OVLMediaController::RemoveDevice(const std::shared_ptr<UPnPDeviceData>& device) {
    if (controlPoint_) controlPoint_->removeDevice(device);
}

void OVLMediaController::RemoveDeviceWithUUID(const std::string& uuid) {
    if (controlPoint_) controlPoint_->removeDeviceWithUUID(uuid);
}

void OVLMediaController::ForgetAllRenderers() {
    if (controlPoint_) controlPoint_->forgetAllRenderers();
}

// ---- action requests -----------------------------------------------------------

bool OVLMediaController::send(const Device& device, const char* serviceType, const std::string& action,
                              UPnPArguments arguments, const Task& task) {
    // Without a control point or device nothing is sent and false is returned; otherwise the
    // control point's answer to invokeAction is returned.
    if (!controlPoint_ || !device) return false;
    // The answer callback holds the controller only weakly, so answers arriving after it is
    // destroyed are dropped.
    std::weak_ptr<OVLMediaController> weak = weak_from_this();
    // The task is held until its answer has been routed, so a task that left the queue
    // meanwhile is still a live object when the answer comes.
    return controlPoint_->invokeAction(device, serviceType, action, arguments,
                                       [weak, action, device, task](UPnPActionResult result) {
                                           if (auto self = weak.lock()) self->OnActionResponse(result, action, device, task);
                                       });
}

void OVLMediaController::RequestSetAVTransportURI(const Device& device, const std::string& uri,
                                                  const std::string& metadata, const Task& task) {
    OVLLogMessage(this, fmt::format("DLNA operation: SetAVTransportURI ({})", taskText(task)));
    send(device, kAVTransport, "SetAVTransportURI",
         {{"InstanceID", "0"}, {"CurrentURI", uri}, {"CurrentURIMetaData", metadata}}, task);
}

void OVLMediaController::RequestPlay(const Device& device, const Task& task) {
    OVLLogMessage(this, fmt::format("DLNA operation: Play ({})", taskText(task)));
    send(device, kAVTransport, "Play", {{"InstanceID", "0"}, {"Speed", "1"}}, task);
}

void OVLMediaController::RequestPause(const Device& device, const Task& task) {
    OVLLogMessage(this, fmt::format("DLNA operation: Pause ({})", taskText(task)));
    send(device, kAVTransport, "Pause", {{"InstanceID", "0"}}, task);
}

void OVLMediaController::RequestStop(const Device& device, const Task& task) {
    OVLLogMessage(this, fmt::format("DLNA operation: Stop ({})", taskText(task)));
    send(device, kAVTransport, "Stop", {{"InstanceID", "0"}}, task);
}

void OVLMediaController::RequestSeek(const Device& device, float position, const Task& task) {
    OVLLogMessage(this, fmt::format("DLNA operation: Seek ({})", taskText(task)));
    // The position is turned into "HH:MM:SS" by seekTarget.
    send(device, kAVTransport, "Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", seekTarget(position)}},
         task);
}

void OVLMediaController::RequestGetTransportInfo(const Device& device, const Task& task) {
    send(device, kAVTransport, "GetTransportInfo", {{"InstanceID", "0"}}, task);
}

void OVLMediaController::RequestGetPositionInfo(const Device& device, const Task& task) {
    send(device, kAVTransport, "GetPositionInfo", {{"InstanceID", "0"}}, task);
}

void OVLMediaController::RequestGetMediaInfo(const Device& device, const Task& task) {
    send(device, kAVTransport, "GetMediaInfo", {{"InstanceID", "0"}}, task);
}

// Maps whether the request could be sent to the action result codes, not the device's answer.
int OVLMediaController::RequestGetCurrentTransportActions(const Device& device, const Task& task) {
    return send(device, kAVTransport, "GetCurrentTransportActions", {{"InstanceID", "0"}}, task)
               ? UPnPActionResult::kSuccess
               : UPnPActionResult::kFailure;
}

// GetProtocolInfo takes no arguments.
void OVLMediaController::RequestGetProtocolInfo(const Device& device, const Task& task) {
    OVLLogMessage(this, fmt::format("DLNA operation: GetProtocolInfo ({})", taskText(task)));
    send(device, kConnectionManager, "GetProtocolInfo", {}, task);
}

bool OVLMediaController::RequestGetMute(const Device& device, const Task& task) {
    return send(device, kRenderingControl, "GetMute", {{"InstanceID", "0"}, {"Channel", "Master"}}, task);
}

bool OVLMediaController::RequestGetVolume(const Device& device, const Task& task) {
    return send(device, kRenderingControl, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}}, task);
}

bool OVLMediaController::RequestSetMute(const Device& device, bool mute, const Task& task) {
    return send(device, kRenderingControl, "SetMute",
                {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", mute ? "1" : "0"}}, task);
}

bool OVLMediaController::RequestSetVolume(const Device& device, float volume, const Task& task) {
    if (!device) return false;
    // The VolumeZeroFail workaround is read from the task's renderer, so a null task never applies
    // it.
    std::shared_ptr<OVLMediaRenderer> renderer = task ? task->mediaRenderer() : nullptr;
    const bool volumeZeroFail = renderer && renderer->isWorkaroundEnabled("VolumeZeroFail");
    const auto desired = desiredVolume(volume, *device, volumeZeroFail);
    // A device with no usable Volume maximum gets no request, and false is returned.
    if (!desired) return false;
    return send(device, kRenderingControl, "SetVolume",
                {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", std::to_string(*desired)}}, task);
}

std::string OVLMediaController::seekTarget(float seconds) {
    // Fractions are dropped and the seconds are taken modulo one day: 3725.9 gives "01:02:05".
    const long long whole = static_cast<long long>(seconds);
    const long long timeOfDay = ((whole % 86400) + 86400) % 86400;
    return fmt::format("{:02d}:{:02d}:{:02d}", timeOfDay / 3600, (timeOfDay / 60) % 60, timeOfDay % 60);
}

namespace {
// The maximum of the device's "Volume" range; null when there is none to scale by.
std::optional<double> volumeMaximum(const UPnPDeviceData& device) {
    const auto service = device.findServiceByType(OVLMediaController::kRenderingControl);
    const UPnPStateVariable* variable = service ? service->findStateVariable("Volume") : nullptr;
    // A missing or non-positive maximum means the value cannot be scaled.
    if (!variable || !variable->maximum || *variable->maximum <= 0) return std::nullopt;
    return variable->maximum;
}
}  // namespace

std::optional<long long> OVLMediaController::desiredVolume(float volume, const UPnPDeviceData& device,
                                                           bool volumeZeroFail) {
    const auto maximum = volumeMaximum(device);
    if (!maximum) return std::nullopt;
    // The 0..1 fraction is clamped first, so 1.7 acts as 1.
    const double clamped = std::clamp(static_cast<double>(volume), 0.0, 1.0);
    // With a maximum of 100, 0.5 gives 50 and 0.004 rounds to 0.
    long long desired = std::llround(clamped * *maximum);
    // Zero becomes 1 for renderers with the VolumeZeroFail workaround.
    if (desired == 0 && volumeZeroFail) desired = 1;
    return desired;
}

std::string OVLMediaController::resolveCharacterReferences(const std::string& text) {
    static const std::pair<const char*, char> kReferences[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    // A single pass, so "a&amp;b" gives "a&b" and "&amp;lt;" gives "&lt;"; an unknown reference
    // such as "&nbsp;" is copied unchanged.
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [reference, character] : kReferences) {
                // compare() stops at the end of the text, so a trailing "&am" matches nothing and
                // is copied as is.
                if (text.compare(i, std::strlen(reference), reference) == 0) {
                    out += character;
                    i += std::strlen(reference);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// ---- answers -----------------------------------------------------------------

void OVLMediaController::OnActionResponse(const UPnPActionResult& result, const std::string& action,
                                          const Device& device, const Task& task) {
    // Without a task the answer has nowhere to go and is dropped.
    if (!task) return;
    if (task->taskType() != kPollingTaskType) {
        OVLLogMessage(this, fmt::format("{} {}, ({})", action, UPnPActionResult::codeName(result.code), task->description()));
    }
    // A timeout goes to handleTimeout; any other failure goes to handleError, with a generic
    // "Action X failed." text when the device gave error code 0.
    if (result.code != UPnPActionResult::kSuccess) {
        if (result.code == UPnPActionResult::kTimeout) {
            task->handleTimeout();
            return;
        }
        const int64_t code = result.errorCode;
        const std::string description =
            code != 0 ? result.errorDescription : fmt::format("Action {} failed.", action);
        task->handleError(static_cast<uint64_t>(code), description);
        return;
    }
    // A task that became invalid while waiting is told so instead of getting the result.
    if (!task->isValid()) {
        task->handleTaskInvalid();
        return;
    }
    UPnPActionResult answer = result;
    if (action == "GetPositionInfo") {
        const auto renderer = currentMediaRenderer();
        // With this workaround, a RelCount that is missing or not an integer is set to "0" so the
        // GetPositionInfo check in deliverResult passes.
        if (renderer && renderer->isWorkaroundEnabled("BrokenRelCountPhilipsTV") && !integerIn(answer.output("RelCount"))) {
            answer.setOutput("RelCount", "0");
        }
    }
    // A successful answer resets the task's failure count before the result is delivered.
    task->setActionFailureCount(0);
    deliverResult(std::move(answer), action, device, task);
}

// Dispatches on the action name; required outputs that are missing go to handleActionResponseError
// with the failure code and the action name.
void OVLMediaController::deliverResult(UPnPActionResult answer, const std::string& action, const Device& device,
                                       const Task& task) {
    const auto failed = [&](const char* name) {
        task->handleActionResponseError(static_cast<uint64_t>(static_cast<int64_t>(UPnPActionResult::kFailure)), name);
    };
    const auto value = [&](const char* name) { return answer.output(name).value_or(std::string()); };

    // Actions without outputs only signal completion to the task.
    if (action == "SetAVTransportURI") task->onSetAVTransportURIResult();
    else if (action == "Play") task->onPlayResult();
    else if (action == "Pause") task->onPauseResult();
    else if (action == "Stop") task->onStopResult();
    else if (action == "Seek") task->onSeekResult();
    else if (action == "SetMute") task->onSetMuteResult();
    else if (action == "SetVolume") task->onSetVolumeResult();
    else if (action == "GetMute") task->onGetMuteResult(boolIn(value("CurrentMute")));
    else if (action == "GetVolume") {
        const auto maximum = device ? volumeMaximum(*device) : std::nullopt;
        const auto current = integerIn(answer.output("CurrentVolume"));
        // The answer is a 0..1 fraction of the device maximum: CurrentVolume 30 of 100 gives 0.3;
        // an unknown maximum or unreadable volume gives 0.
        task->onGetVolumeResult(maximum && current ? static_cast<float>(*current / *maximum) : 0.0f);
    } else if (action == "GetTransportInfo") {
        const auto state = answer.output("CurrentTransportState");
        const auto status = answer.output("CurrentTransportStatus");
        // Both state and status are required; a missing or unreadable speed counts as 0.
        if (!state || !status) return failed("GetTransportInfo");
        task->onGetTransportInfoResult(*state, *status, integerIn(answer.output("CurrentSpeed")).value_or(0));
    } else if (action == "GetPositionInfo") {
        const auto track = integerIn(answer.output("Track"));
        // Track and RelCount must be integers and TrackURI present; durations and times that
        // cannot be read become 0 seconds.
        if (!track || !integerIn(answer.output("RelCount")) || !answer.output("TrackURI")) return failed("GetPositionInfo");
        task->onGetPositionInfoResult(*track, resolveCharacterReferences(value("TrackURI")), value("TrackMetaData"),
                                      secondsIn(value("TrackDuration")), secondsIn(value("RelTime")));
    } else if (action == "GetMediaInfo") {
        if (!answer.output("CurrentURI")) return failed("GetMediaInfo");
        // The URI has its character references resolved; the metadata is passed through as
        // received.
        task->onGetMediaInfoResultCurrentURI(resolveCharacterReferences(value("CurrentURI")), value("CurrentURIMetaData"));
    } else if (action == "GetCurrentTransportActions") {
        OVLLogMessage(this, fmt::format("GetCurrentTransportActionsResult:  {}", UPnPActionResult::codeName(answer.code)));
        task->onGetCurrentTransportActionsResult();
    } else if (action == "GetProtocolInfo") {
        OVLLogMessage(this, fmt::format("GetProtocolInfoResult:  {}", UPnPActionResult::codeName(answer.code)));
        // Without device data no description can be built, so the answer is ignored.
        if (!device) return;
        auto description = OVLRendererDeviceDescription::initWithDeviceData(*device);
        std::vector<std::string> formats;
        const std::string sinks = value("Sink");
        // Empty items are skipped: "a,,b" gives "a" and "b", and an empty Sink gives no formats at
        // all.
        for (size_t start = 0; start <= sinks.size();) {
            // A comma that is not found maps to the end of the text, so the last item is taken and
            // start moves past the end, ending the loop.
            const size_t comma = std::min(sinks.find(',', start), sinks.size());
            if (comma > start) formats.push_back(sinks.substr(start, comma - start));
            start = comma + 1;
        }
        description->setSupportedFormats(std::move(formats));
        // The description goes to the registry on the main loop, looked up when the work runs.
        onMain([description, find = hooks_.registry] {
            if (auto registry = find ? find() : nullptr) registry->sendDeviceDescription(description);
        });
    }
}

}  // namespace orv
