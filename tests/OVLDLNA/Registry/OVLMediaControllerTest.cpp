/*
 * Tests of the media controller at two levels. The action fixture serves renderer r1 from a
 * loopback control-point harness, records every SOAP request under a mutex and answers each with a
 * replaceable handler, so tests can check the envelopes sent and the task callbacks that come
 * back. Two fixture-less tests cover the static seek-target and volume helpers. The intake fixture
 * has no network: device reports are handed to the controller directly, and the families it
 * attaches log what reaches them, which the tests compare against the registry's calls.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Registry/OVLMediaController.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Families/Dial/DialDevice.h"
#include "OVLDLNA/Families/Dial/DialFinder.h"
#include "OVLDLNA/Families/FireTV/FireTVFinder.h"
#include "fakes/ControlPointHarness.h"
#include "fakes/FakeRokuFinder.h"
#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/FakeMediaRenderer.h"
#include "fakes/LogCapture.h"
#include "fakes/RecordingUPnPTask.h"
#include "platform/ManualRunLoop.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace {

using fakes::ControlPointHarness;
using Reply = ControlPointHarness::Reply;
using Request = ControlPointHarness::Request;

// Device type given to r1 and to most intake devices, so they are taken as renderers.
constexpr char kRendererType[] = "urn:schemas-upnp-org:device:MediaRenderer:1";

// Builds a successful SOAP answer for `action`; each output pair becomes one element, so
// {{"CurrentVolume","30"}} yields <CurrentVolume>30</CurrentVolume> inside <u:GetVolumeResponse>.
// Values are inserted as given, so callers pre-escape any markup. The namespace is AVTransport's
// for every action, GetVolume and GetMute included, and those answers are still expected to be
// read.
std::string soapAnswer(const std::string& action, const std::vector<std::pair<std::string, std::string>>& outputs) {
    std::string args;
    for (const auto& [name, value] : outputs) args += fmt::format("<{0}>{1}</{0}>", name, value);
    return fmt::format(
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:{0}Response xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">{1}</u:{0}Response></s:Body></s:Envelope>",
        action, args);
}

// Wraps `detail` in a UPnPError inside a SOAP fault; an empty detail gives a fault with no
// errorCode, which the fault test expects to arrive as code 0.
std::string soapFault(const std::string& detail) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">" +
           detail + "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// Returns the text between '#' and the closing quote of the SOAPACTION header:
// "\"urn:...:AVTransport:1#Play\"" gives "Play", as the length drops the trailing quote. A missing
// header or one without '#' gives an empty string.
std::string actionOf(const Request& request) {
    const std::string header = request.header("SOAPACTION").value_or("");
    const size_t hash = header.find('#');
    return hash == std::string::npos ? std::string() : header.substr(hash + 1, header.size() - hash - 2);
}

// A controller over a control point that knows renderer "r1" from the loopback server.
class OVLMediaControllerActions : public ::testing::Test {
protected:
    // The hooks hand the controller this fixture's main loop, registry fake and current-renderer
    // fake. The SOAP handler can run while the test thread reads the log, so requests and answer_
    // are only touched under mutex_. With no answer_ set, every action gets an empty 200 answer.
    void SetUp() override {
        OVLMediaControllerHooks hooks;
        hooks.mainLoop = &main_;
        hooks.registry = [registry = registry_] { return registry; };
        hooks.currentMediaRenderer = [renderer = current_] { return renderer; };
        controller_ = OVLMediaController::create(h_.controlPoint, hooks);
        h_.setSoapHandler([this](const Request& request) {
            std::lock_guard lock(mutex_);
            soapRequests_.push_back(request);
            return answer_ ? answer_(actionOf(request), request) : Reply{200, soapAnswer(actionOf(request), {}), {}};
        });
        h_.serveDevice("r1", fakes::deviceDescription("r1", kRendererType, "Renderer", fakes::kRendererServices));
        h_.controlPoint->inspectDevice(h_.url("/r1.xml"), "r1");
        // An ASSERT here ends only SetUp; gtest then skips the test body.
        ASSERT_EQ(h_.listener->next(), "ready r1");
        h_.sync();
        device_ = controller_->FindDeviceData("r1");
        ASSERT_TRUE(device_);
        // Work the controller posted to the main loop, such as recording the renderer in the
        // registry, runs now, before any test looks at it.
        main_.runUntilIdle();
    }

    // Replaces the answer for every later request; a request already being handled keeps whatever
    // answer it read.
    void answerWith(std::function<Reply(const std::string&, const Request&)> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    // Callers make sure a request was sent first, as in RecordsTheRendererAndAsksForItsFormats.
    Request lastSoapRequest() {
        std::lock_guard lock(mutex_);
        return soapRequests_.back();
    }
    size_t soapRequestCount() {
        std::lock_guard lock(mutex_);
        return soapRequests_.size();
    }

    ControlPointHarness h_;
    platform::ManualRunLoop main_;
    // Registry and current-renderer fakes; the hooks capture these pointers at SetUp, so they must
    // be made before it runs.
    std::shared_ptr<fakes::FakeMediaControllerWrapper> registry_ = std::make_shared<fakes::FakeMediaControllerWrapper>();
    std::shared_ptr<fakes::FakeMediaRenderer> current_ = std::make_shared<fakes::FakeMediaRenderer>("r1");
    std::shared_ptr<OVLMediaController> controller_;
    std::shared_ptr<UPnPDeviceData> device_;
    std::mutex mutex_;
    std::vector<Request> soapRequests_;
    std::function<Reply(const std::string&, const Request&)> answer_;
};

// Intake records r1 once, with its name, location, host and mute/volume abilities, and sends
// exactly one action, GetProtocolInfo.
TEST_F(OVLMediaControllerActions, RecordsTheRendererAndAsksForItsFormats) {
    EXPECT_EQ(registry_->calls(), std::vector<std::string>{"addMediaRenderer r1"});
    const auto devices = registry_->rendererDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->friendlyName(), "Renderer");
    EXPECT_EQ(devices[0]->location(), h_.url("/r1.xml"));
    EXPECT_EQ(devices[0]->host(), "127.0.0.1");
    EXPECT_TRUE(devices[0]->canMute());
    EXPECT_TRUE(devices[0]->canControlVolume());
    // The three services are spoken to as version 1, whatever version they announce.
    EXPECT_TRUE(device_->findServiceByType("urn:schemas-upnp-org:service:RenderingControl:1"));
    EXPECT_TRUE(device_->findServiceByType("urn:schemas-upnp-org:service:ConnectionManager:1"));
    // The wait's result is not checked; the assertion after it checks that exactly one request
    // arrived.
    fakes::waitUntil([&] { return soapRequestCount() > 0; });
    ASSERT_EQ(soapRequestCount(), 1u);
    EXPECT_EQ(actionOf(lastSoapRequest()), "GetProtocolInfo");
}

// Each case sends one action and names the argument fragment and the task callback it must
// produce. The URI's '&' and the DIDL metadata arrive XML-escaped; Seek 3725.9 s is truncated to
// 01:02:05; volume 0.426 on a 0–100 range rounds 42.6 up to 43.
TEST_F(OVLMediaControllerActions, SendsFixedArgumentsAndReportsSuccess) {
    struct Case {
        std::function<void(const std::shared_ptr<fakes::RecordingUPnPTask>&)> send;
        const char* action;
        const char* arguments;
        const char* result;
    };
    const Case cases[] = {
        {[&](auto t) { controller_->RequestSetAVTransportURI(device_, "http://h/a?x=1&y=2", "<DIDL-Lite/>", t); },
         "SetAVTransportURI",
         "<InstanceID>0</InstanceID><CurrentURI>http://h/a?x=1&amp;y=2</CurrentURI>"
         "<CurrentURIMetaData>&lt;DIDL-Lite/&gt;</CurrentURIMetaData>",
         "onSetAVTransportURIResult"},
        {[&](auto t) { controller_->RequestPlay(device_, t); }, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>",
         "onPlayResult"},
        {[&](auto t) { controller_->RequestPause(device_, t); }, "Pause", "<InstanceID>0</InstanceID>", "onPauseResult"},
        {[&](auto t) { controller_->RequestStop(device_, t); }, "Stop", "<InstanceID>0</InstanceID>", "onStopResult"},
        {[&](auto t) { controller_->RequestSeek(device_, 3725.9f, t); }, "Seek",
         "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>01:02:05</Target>", "onSeekResult"},
        {[&](auto t) { EXPECT_TRUE(controller_->RequestSetMute(device_, true, t)); }, "SetMute",
         "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredMute>1</DesiredMute>", "onSetMuteResult"},
        {[&](auto t) { EXPECT_TRUE(controller_->RequestSetVolume(device_, 0.426f, t)); }, "SetVolume",
         "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>43</DesiredVolume>", "onSetVolumeResult"},
    };
    fakes::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto task = std::make_shared<fakes::RecordingUPnPTask>();
        c.send(task);
        EXPECT_EQ(task->next(), c.result);
        EXPECT_EQ(task->actionFailureCount(), 0);
        const auto request = lastSoapRequest();
        // The service in SOAPACTION follows the action name: Volume and Mute actions go to
        // RenderingControl, the rest to AVTransport, all as version 1.
        EXPECT_EQ(request.header("SOAPACTION"),
                  fmt::format("\"urn:schemas-upnp-org:service:{}:1#{}\"",
                              std::string(c.action).find("Volume") != std::string::npos ||
                                      std::string(c.action).find("Mute") != std::string::npos
                                  ? "RenderingControl"
                                  : "AVTransport",
                              c.action));
        EXPECT_NE(request.body.find(c.arguments), std::string::npos) << request.body;
        EXPECT_EQ(request.header("User-Agent"), "Orvanelle");
    }
    EXPECT_TRUE(log.contains("DLNA operation: Seek (<RecordingUPnPTask: valid>)"));
    EXPECT_TRUE(log.contains("Play SUCCESS, (<RecordingUPnPTask: valid>)"));
}

// Each query action gets a canned answer. TrackDuration 0:03:20.500 reads as 200.5 and RelTime
// 0:01:05 as 65. TrackURI is escaped twice ("&amp;amp;" in the XML), so "x=1&y=<2>" coming out
// shows it is unescaped twice. CurrentVolume 30 on a 0–100 range reads as 0.30.
TEST_F(OVLMediaControllerActions, ReadsQueryAnswers) {
    answerWith([](const std::string& action, const Request&) {
        if (action == "GetTransportInfo")
            return Reply{200, soapAnswer(action, {{"CurrentTransportState", "PAUSED_PLAYBACK"},
                                                  {"CurrentTransportStatus", "OK"}, {"CurrentSpeed", "1"}}), {}};
        if (action == "GetPositionInfo")
            return Reply{200, soapAnswer(action, {{"Track", "1"}, {"TrackDuration", "0:03:20.500"},
                                                  {"TrackMetaData", "&lt;DIDL-Lite/&gt;"},
                                                  {"TrackURI", "http://h/a?x=1&amp;amp;y=&amp;lt;2&amp;gt;"},
                                                  {"RelTime", "0:01:05"}, {"AbsTime", "NOT_IMPLEMENTED"},
                                                  {"RelCount", "2147483647"}, {"AbsCount", "2147483647"}}), {}};
        if (action == "GetMediaInfo")
            return Reply{200, soapAnswer(action, {{"CurrentURI", "http://h/b?p=&amp;amp;"}, {"CurrentURIMetaData", ""}}), {}};
        if (action == "GetVolume") return Reply{200, soapAnswer(action, {{"CurrentVolume", "30"}}), {}};
        if (action == "GetMute") return Reply{200, soapAnswer(action, {{"CurrentMute", "1"}}), {}};
        return Reply{200, soapAnswer(action, {}), {}};
    });
    auto task = std::make_shared<fakes::RecordingUPnPTask>(0);
    controller_->RequestGetTransportInfo(device_, task);
    EXPECT_EQ(task->next(), "onGetTransportInfoResult PAUSED_PLAYBACK OK 1");
    controller_->RequestGetPositionInfo(device_, task);
    EXPECT_EQ(task->next(), "onGetPositionInfoResult 1 http://h/a?x=1&y=<2> [<DIDL-Lite/>] 200.5 65");
    controller_->RequestGetMediaInfo(device_, task);
    EXPECT_EQ(task->next(), "onGetMediaInfoResult http://h/b?p=& []");
    EXPECT_TRUE(controller_->RequestGetVolume(device_, task));
    EXPECT_EQ(task->next(), "onGetVolumeResult 0.30");
    EXPECT_TRUE(controller_->RequestGetMute(device_, task));
    EXPECT_EQ(task->next(), "onGetMuteResult true");
    // A zero return and a callback with no actions follow the empty default answer.
    EXPECT_EQ(controller_->RequestGetCurrentTransportActions(device_, task), 0);
    EXPECT_EQ(task->next(), "onGetCurrentTransportActionsResult");
}

// An answer lacking CurrentTransportStatus, with a non-numeric speed, or a position answer with
// RelCount NOT_IMPLEMENTED is reported to the task as error -20000 for that action, not as a
// result.
TEST_F(OVLMediaControllerActions, UnusableQueryAnswersAreErrorsOfTheTask) {
    answerWith([](const std::string& action, const Request&) {
        if (action == "GetTransportInfo")  // no status
            return Reply{200, soapAnswer(action, {{"CurrentTransportState", "PLAYING"}, {"CurrentSpeed", "x"}}), {}};
        return Reply{200, soapAnswer(action, {{"Track", "1"}, {"TrackURI", ""}, {"RelCount", "NOT_IMPLEMENTED"}}), {}};
    });
    auto task = std::make_shared<fakes::RecordingUPnPTask>(0);
    controller_->RequestGetTransportInfo(device_, task);
    EXPECT_EQ(task->next(), "handleActionResponseError -20000 GetTransportInfo");
    controller_->RequestGetPositionInfo(device_, task);
    EXPECT_EQ(task->next(), "handleActionResponseError -20000 GetPositionInfo");

    // The Philips workaround reads an unreadable RelCount as 0.
    current_->enableWorkaround("BrokenRelCountPhilipsTV");
    controller_->RequestGetPositionInfo(device_, task);
    EXPECT_EQ(task->next(), "onGetPositionInfoResult 1  [] 0 0");
}

// Play's fault carries code and text through; a fault without a code and a non-SOAP 500 body both
// become code 0 with "Action X failed."; Seek is never answered and must end in a timeout.
TEST_F(OVLMediaControllerActions, FaultsAndTimeoutsReachTheTask) {
    answerWith([](const std::string& action, const Request&) {
        if (action == "Play")
            return Reply{500, soapFault("<errorCode>701</errorCode><errorDescription>Transition not available</errorDescription>"), {}};
        if (action == "Pause") return Reply{500, soapFault(""), {}};
        if (action == "Stop") return Reply{500, "<html>oops</html>", {}};
        Reply silent;
        silent.neverAnswer = true;
        return silent;
    });
    // A short timeout so the unanswered Seek ends quickly.
    h_.actions->timeout = std::chrono::milliseconds(300);
    auto task = std::make_shared<fakes::RecordingUPnPTask>();
    controller_->RequestPlay(device_, task);
    EXPECT_EQ(task->next(), "handleError 701 Transition not available");
    controller_->RequestPause(device_, task);
    EXPECT_EQ(task->next(), "handleError 0 Action Pause failed.");
    controller_->RequestStop(device_, task);
    EXPECT_EQ(task->next(), "handleError 0 Action Stop failed.");
    controller_->RequestSeek(device_, 1, task);
    EXPECT_EQ(task->next(), "handleTimeout");
    EXPECT_EQ(task->actionFailureCount(), 7);  // only a good answer resets it
}

// Stop's answer is held back until the promise is set, for at most ten seconds, so the task is
// surely invalid when its answer is routed.
TEST_F(OVLMediaControllerActions, AnswersForInvalidatedTasksEndThem) {
    // The renderer answers Stop only once the task was made invalid, however late that is.
    std::promise<void> invalidated;
    std::shared_future<void> gate = invalidated.get_future().share();
    answerWith([gate](const std::string& action, const Request&) {
        if (action == "Pause") return Reply{500, soapFault("<errorCode>718</errorCode><errorDescription>x</errorDescription>"), {}};
        if (action == "Stop") gate.wait_for(std::chrono::seconds(10));
        return Reply{200, soapAnswer(action, {}), {}};
    });
    auto task = std::make_shared<fakes::RecordingUPnPTask>();
    controller_->RequestStop(device_, task);
    task->setValid(false);  // before the answer is routed
    invalidated.set_value();
    EXPECT_EQ(task->next(), "handleTaskInvalid");
    controller_->RequestPause(device_, task);
    // Invalidity changes only a success into handleTaskInvalid; a fault still reaches the task as
    // handleError.
    EXPECT_EQ(task->next(), "handleError 718 x");  // a failure is still a failure
    EXPECT_EQ(task->calls(), (std::vector<std::string>{"handleTaskInvalid", "handleError 718 x"}));

    // An answer whose task nobody holds any more is still routed to it, not to freed memory.
    std::weak_ptr<fakes::RecordingUPnPTask> weak;
    {
        auto orphan = std::make_shared<fakes::RecordingUPnPTask>();
        weak = orphan;
        controller_->RequestPlay(device_, orphan);
    }
    // The controller keeps the task alive until its answer is routed; only then does the last
    // reference go, which the wait confirms.
    fakes::waitUntil([&] { return !weak.lock(); });
    EXPECT_FALSE(weak.lock());  // released once its answer was routed
}

// Seconds are truncated, not rounded (59.99 gives 00:00:59), and hours wrap at a day: 90000 s is
// 25 h and gives 01:00:00.
TEST(OVLMediaControllerArguments, SeekTargetsAreTimesOfDay) {
    const std::pair<float, const char*> cases[] = {
        {0, "00:00:00"}, {59.99f, "00:00:59"}, {3725.9f, "01:02:05"}, {90000, "01:00:00"}, {86399, "23:59:59"},
    };
    for (const auto& [seconds, target] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(OVLMediaController::seekTarget(seconds), target);
    }
}

// The volume is scaled to the Volume variable's 0–100 range and rounded: 0.004 gives 0.4, then 0,
// and 0.006 gives 1. Values outside 0..1 are clamped (1.7 to 100, −0.3 to 0). With zeroFail a
// result of 0 is sent as 1.
TEST(OVLMediaControllerArguments, VolumeIsScaledToTheDeviceRange) {
    UPnPDeviceData device;
    auto rc = std::make_shared<UPnPService>();
    rc->serviceType = "urn:schemas-upnp-org:service:RenderingControl:1";
    rc->stateVariables.push_back({"Volume", "ui2", 0.0, 100.0});
    device.services.push_back(rc);
    struct Case {
        float volume;
        bool zeroFail;
        long long sent;
    };
    const Case cases[] = {{0.004f, false, 0}, {0.004f, true, 1}, {0.006f, false, 1}, {1.7f, false, 100},
                          {-0.3f, false, 0},  {0.5f, false, 50}, {0.0f, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        EXPECT_EQ(OVLMediaController::desiredVolume(c.volume, device, c.zeroFail), c.sent);
    }
    // A Volume variable without a maximum, a maximum of 0, or no RenderingControl service at all
    // gives no value.
    rc->stateVariables = {{"Volume", "ui2", 0.0, std::nullopt}};  // no range: the volume cannot be set
    EXPECT_FALSE(OVLMediaController::desiredVolume(0.5f, device, false));
    rc->stateVariables = {{"Volume", "ui2", 0.0, 0.0}};
    EXPECT_FALSE(OVLMediaController::desiredVolume(0.5f, device, false));
    device.services.clear();
    EXPECT_FALSE(OVLMediaController::desiredVolume(0.5f, device, false));

    // Nothing is sent for such a device, and the caller hears NO at once.
    auto task = std::make_shared<fakes::RecordingUPnPTask>();
    // A controller with no control point; RequestSetVolume fails before sending anything, so the
    // task hears nothing.
    auto controller = OVLMediaController::create(nullptr);
    EXPECT_FALSE(controller->RequestSetVolume(std::make_shared<UPnPDeviceData>(device), 0.5f, task));
    EXPECT_TRUE(task->calls().empty());
}

// A Fire TV family that writes down the DIAL devices it is handed and keeps those whose
// uuid starts with "fire".
class IntakeFireTVFinder final : public FireTVFinder {
public:
    // Fire TV family fake: FindNativePlayerOnDevice hands back the device itself,
    // addFireTVDialDevice logs "firetv <uuid>", and a uuid counts as a Fire TV DIAL device when it
    // starts with "fire".
    explicit IntakeFireTVFinder(std::shared_ptr<fakes::CallLog> log) : log_(std::move(log)) {}
    std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(const std::shared_ptr<OVLRendererDevice>& d) override {
        return d;
    }
    void removeDeviceWithDLNAUUID(const std::string&) override {}
    void addFireTVDialDevice(const std::shared_ptr<OVLRendererDevice>& record) override {
        log_->add("firetv " + record->uuid().value_or(""));
    }
    bool isFireTVDialDeviceUUID(const std::string& uuid) const override { return uuid.rfind("fire", 0) == 0; }

private:
    std::shared_ptr<fakes::CallLog> log_;
};

// Device intake without a network: the control point's reports are handed in directly.
class OVLMediaControllerIntake : public ::testing::Test {
protected:
    // The controller has no control point, so intake happens only through onDeviceReady and
    // onDeviceRemoved. The family predicates read fireTVOn_ and rokuOn_ on each call, so a test
    // can switch a family mid-test. The final take() drops whatever attaching logged.
    void SetUp() override {
        OVLMediaControllerHooks hooks;
        hooks.mainLoop = &main_;
        hooks.registry = [registry = registry_] { return registry; };
        controller_ = OVLMediaController::create(nullptr, hooks);
        // The families come once made, as the root attaches them.
        OVLFamilyFinders families;
        families.add(&OVLFamilyFinders::fireTV, std::shared_ptr<FireTVFinder>(std::make_shared<IntakeFireTVFinder>(finders_)),
                     [this] { return fireTVOn_; });
        families.add(&OVLFamilyFinders::roku, std::shared_ptr<RokuFinder>(std::make_shared<fakes::FakeRokuFinder>(finders_)),
                     [this] { return rokuOn_; });
        families.dial = dial_;
        controller_->attachFamilies(families);
        finders_->take();
    }

    // Runs the main loop first so DIAL devices handed over by posted work are listed; sorting
    // makes the comparison independent of arrival order.
    std::vector<std::string> dialUUIDs() {
        main_.runUntilIdle();
        std::vector<std::string> uuids;
        for (const auto& d : dial_->dialDevices()) uuids.push_back(d->uuid().value_or(""));
        std::sort(uuids.begin(), uuids.end());
        return uuids;
    }

    // Builds a device report from an Amazon AFTMM; each service name gets the UPnP service prefix,
    // and only a RenderingControl service receives `rcVariables`.
    static std::shared_ptr<UPnPDeviceData> device(const std::string& uuid, const std::string& type,
                                                  std::vector<std::string> services = {},
                                                  std::vector<UPnPStateVariable> rcVariables = {}) {
        auto d = std::make_shared<UPnPDeviceData>();
        d->uuid = uuid;
        d->deviceType = type;
        d->friendlyName = "Name " + uuid;
        d->manufacturer = "Amazon";
        d->modelName = "AFTMM";
        for (const auto& s : services) {
            auto service = std::make_shared<UPnPService>();
            service->serviceType = "urn:schemas-upnp-org:service:" + s;
            if (s.rfind("RenderingControl", 0) == 0) service->stateVariables = rcVariables;
            d->services.push_back(service);
        }
        return d;
    }

    platform::ManualRunLoop main_;
    std::shared_ptr<fakes::FakeMediaControllerWrapper> registry_ = std::make_shared<fakes::FakeMediaControllerWrapper>();
    std::shared_ptr<OVLMediaController> controller_;
    std::shared_ptr<fakes::CallLog> finders_ = std::make_shared<fakes::CallLog>();
    // DIAL family on the fixture's main loop, with a fixed application name.
    std::shared_ptr<DialFinder> dial_ = DialFinder::create({&main_, nullptr, [] { return std::string("app"); }});
    bool rokuOn_ = false;
    bool fireTVOn_ = true;
};

// noRC is not listed; noAVT is listed but never recorded; server is not a renderer. noMute is
// recorded once, without mute, as it has no Mute variable, yet with volume from its ranged Volume
// variable; the repeat has no variables, and the recorded device keeps volume, so the first report
// stands.
TEST_F(OVLMediaControllerIntake, AcceptsRenderersWithTheirRequiredServices) {
    fakes::LogCapture log;
    const std::vector<std::string> all = {"AVTransport:1", "ConnectionManager:1", "RenderingControl:2"};
    controller_->onDeviceReady(device("noRC", kRendererType, {"AVTransport:1", "ConnectionManager:1"}));
    controller_->onDeviceReady(device("noAVT", kRendererType, {"ConnectionManager:1", "RenderingControl:1"}));
    controller_->onDeviceReady(device("noMute", kRendererType, all, {{"Volume", "ui2", 0.0, 100.0}}));
    controller_->onDeviceReady(device("noMute", kRendererType, all));  // repeat: ignored
    controller_->onDeviceReady(device("server", "urn:schemas-upnp-org:device:MediaServer:1", all));
    main_.runUntilIdle();

    EXPECT_FALSE(controller_->FindDeviceData("noRC"));
    EXPECT_TRUE(controller_->FindDeviceData("noAVT"));  // listed, though not recorded
    EXPECT_TRUE(log.contains("Ignoring device: Name noAVT (no AVTransport service)"));
    EXPECT_FALSE(controller_->FindDeviceData("server"));
    EXPECT_EQ(registry_->calls(), std::vector<std::string>{"addMediaRenderer noMute"});
    const auto recorded = registry_->rendererDevices();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_FALSE(recorded[0]->canMute());
    EXPECT_TRUE(recorded[0]->canControlVolume());
    // The log text is matched as the controller writes it, spelling included.
    EXPECT_TRUE(log.contains("OnMRAdded Device [Name noMute] DeviceTyoe [urn:schemas-upnp-org:device:MediaRenderer:1]"));
}

// fire1 goes to the Fire TV family, since the feature is on and its uuid starts with "fire"; dial2
// (maker in capitals) and dial3 (its own app URL, another maker) go to DIAL; roku1 arrives with
// the Roku family off and reaches no finder.
TEST_F(OVLMediaControllerIntake, RoutesRokuAndDialDevicesToTheirFinders) {
    const std::string dialType = "urn:dial-multiscreen-org:device:dial:1";
    auto upperCase = device("dial2", dialType);
    upperCase->manufacturer = "AMAZON";
    auto appURL = device("dial3", dialType);
    appURL->setApplicationUrl("http://10.0.0.9:8008/apps");
    appURL->manufacturer = "Other";

    controller_->onDeviceReady(device("fire1", dialType));
    controller_->onDeviceReady(upperCase);
    controller_->onDeviceReady(appURL);
    controller_->onDeviceReady(device("roku1", "urn:roku-com:device:player:1-0"));
    // The switch takes effect for the next reports: fire2 now goes to DIAL and roku2 to the Roku
    // family.
    fireTVOn_ = false;
    rokuOn_ = true;
    controller_->onDeviceReady(device("fire2", dialType));
    controller_->onDeviceReady(device("roku2", "urn:roku-com:device:player:1-0"));
    EXPECT_EQ(finders_->take(), (std::vector<std::string>{"firetv fire1", "roku.addRokuDevice"}));
    EXPECT_EQ(dialUUIDs(), (std::vector<std::string>{"dial2", "dial3", "fire2"}));

    // A removal of a Fire TV device is ignored only while the feature is on; every other
    // removal reaches the registry, a Roku player that was dropped included.
    fireTVOn_ = true;
    controller_->onDeviceRemoved(device("fire1", dialType));
    controller_->onDeviceRemoved(device("roku1", "urn:roku-com:device:player:1-0"));
    // A device never listed produces no registry call.
    controller_->onDeviceRemoved(device("unknown", "urn:roku-com:device:player:1-0"));  // never listed
    main_.runUntilIdle();
    EXPECT_EQ(registry_->calls(), std::vector<std::string>{"removeDeviceWithUUID roku1"});
}

}  // namespace
}  // namespace orv
