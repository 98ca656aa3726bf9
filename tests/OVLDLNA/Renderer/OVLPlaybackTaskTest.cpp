/*
 * Checks the playback task a media renderer runs for each item it is asked to play. The tests
 * cover which transport actions go out for a given state, status, flag and workaround, how the URI
 * is rewritten and typed, which device family receives the media, and how failures are retried,
 * worked around or reported. The fixture puts a real OVLPlaybackTask maker into a RendererHarness,
 * gives it a fixed server URL and token, registers step lists per alias and records
 * unauthorized-device notifications. Each test adds a task, moves virtual time with pump,
 * stepTimes or the harness's run, and then checks the action trace, the scripted device, the
 * logged family calls and the app calls. Table tests clear the harness's renderers after each
 * case.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/ChromecastDevice.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/Families/FireTV/FireTVFinder.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
#include "OVLDLNA/Families/Relay/ZUZFinder.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "OVLModel/OVLRendererSequences.h"
#include "fakes/FakeChromecastController.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeFireTVFinder.h"
#include "fakes/FakeLGTVWSFinder.h"
#include "fakes/FakeRokuFinder.h"
#include "fakes/FakeSAMSUNGWSFinder.h"
#include "fakes/FakeZUZFinder.h"
#include "fakes/LogCapture.h"
#include "fakes/RendererHarness.h"

namespace orv {
namespace {

using fakes::RendererHarness;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

// Returned as the HTTP server URL. Local items and screen routes are built on it, so "movie.mp4"
// is expected to go out as kServer + "movie.mp4".
constexpr const char* kServer = "http://10.0.0.2:8080/";
// Returned as the live stream token. Every screen route a test sees must end in "?token=" followed
// by this value.
constexpr const char* kToken = "0123abcd";

// The built-in step lists, and a transition table whose rows from a playing or paused video
// to a video take the "Stop" list.
std::shared_ptr<const OVLRendererSequences> builtInSequences() {
    // Each list names its steps in order. "Reset" puts a SetAVTransportURI with an empty URI
    // between Stop and SetURI. Each call builds fresh dictionaries, so no two aliases share one
    // object.
    auto descriptions = std::make_shared<const ValueDictionary>(ValueDictionary{
        {"Reset", Value(ValueArray{Value("Stop"), Value("Reset"), Value("SetURI")})},
        {"Standard", Value(ValueArray{Value("SetURI")})},
        {"Stop", Value(ValueArray{Value("Stop"), Value("SetURI")})},
    });
    // "Default" is the list used when no row applies, so an idle renderer gets a bare SetURI and
    // then the task's Play. "Reset" is the list for an error status or the reset flag, as the
    // sequence cases show.
    ValueDictionary rows{
        {"Default", Value("Standard")},
        {"Reset", Value("Reset")},
        {"PlayingVideo", Value(ValueDictionary{{"Video", Value("Stop")}})},
        {"PausedVideo", Value(ValueDictionary{{"Video", Value("Stop")}})},
    };
    return std::make_shared<const OVLRendererSequences>(std::move(rows), descriptions);
}

// A renderer harness running the real playback task against a scripted UPnP renderer: each
// transport action is answered, failed with a code, or left unanswered as the case says,
// while the main loop's virtual time moves on in small steps.
class PlaybackTaskTest : public ::testing::Test {
protected:
    // The task services are set up once per test. doesSupportCMAF captures this, so a case can
    // change the cmaf field and the next task sees the new value.
    void SetUp() override {
        OVLPlaybackTask::Services s;
        // The task shares the fixture's HLS client, so a test can later look up a screen context
        // by the id found in the sent URI.
        s.hlsClient = hlsClient;
        s.http = std::make_shared<fakes::FakeHttpClient>();
        s.httpServerURL = [] { return std::string(kServer); };
        s.liveStreamToken = [] { return std::string(kToken); };
        s.doesSupportCMAF = [this](const std::shared_ptr<OVLRendererDevice>&) { return cmaf; };
        // Tests build every renderer after this point, so the maker is in place before any task is
        // added.
        h.services.makePlaybackTask = OVLPlaybackTask::maker(std::move(s));
        auto& capabilities = *h.capabilities;
        // setRendererSequenceLists replaces the whole map. The loop below therefore reads the
        // current map, adds one alias and writes it back, which keeps the aliases already set.
        capabilities.setRendererSequenceLists({{RendererHarness::kAlias, builtInSequences()}});
        for (const char* name : {"LGDLNATV", "SamsungTV", "WDTV", "FireTV"})
            capabilities.setRendererSequenceLists([&] {
                auto lists = capabilities.rendererSequenceLists();
                lists[name] = builtInSequences();
                return lists;
            }());
        // The observer captures this. TearDown clears the stored subscriptions, so the observer is
        // not kept beyond the test.
        notifications.push_back(platform::NotificationCenter::defaultCenter().addObserver(
            "RendererUnauthorizedDeviceNotification", nullptr, [this](const platform::Notification& n) {
                const Value* code = n.userInfo.find("ErrorCode");
                // A post with no "ErrorCode", or with a value that is not an integer, is recorded
                // as 0. The fault cases expect every recorded code to be 705, so such a post would
                // fail them.
                unauthorized.push_back(code ? code->integer().value_or(0) : 0);
            }));
    }
    void TearDown() override { notifications.clear(); }

    // The renderer as the scripted device: `failures[action]` codes are used up one per
    // request of that action (0 leaves the request unanswered); every other request is
    // answered. Stops once the queue is empty and nothing waits, or after `seconds`.
    void pump(double seconds) {
        // Time moves in 0.05-second steps, so pump(1) covers about twenty steps, and each step
        // first runs every timer that is now due.
        for (double t = 0; t < seconds; t += 0.05) {
            h.advance(0.05);
            h.loop.runUntilIdle();
            // Every request pending at this step is settled in turn. After each one the loop runs
            // until idle, so the task reacts before the next request is handled.
            for (auto name : h.controller->pending()) {
                // operator[] creates an empty list for an action with no script, and such an
                // action is simply answered.
                auto& codes = failures[name];
                if (!codes.empty()) {
                    const uint64_t code = codes.front();
                    // A code is used up unless it is the last one left for an action in
                    // failForever, which then repeats for every later request. For example, {716}
                    // with SetAVTransportURI in failForever fails every SetURI, while {501, 501}
                    // fails the first two and answers the third.
                    if (codes.size() > 1 || !failForever.count(name)) codes.erase(codes.begin());
                    // A 0 leaves the request unanswered, so it exercises the task's own timeouts
                    // instead of its error handling.
                    if (code == 0) h.controller->drop(name);
                    else h.controller->fail(name, code, fmt::format("error {}", code));
                } else {
                    h.controller->answer(name);
                }
                h.loop.runUntilIdle();
            }
        }
    }

    // Pumps for `seconds` and answers when (seconds from now) each further transport step went out.
    std::vector<double> stepTimes(double seconds) {
        std::vector<double> times;
        const size_t before = trace().size();
        // The small epsilon lets the last slice run even when the float sum of 0.05 steps lands
        // just above `seconds`.
        for (double t = 0.05; t <= seconds + 1e-9; t += 0.05) {
            pump(0.05);
            while (trace().size() > before + times.size()) times.push_back(t);
        }
        return times;
    }

    // The transport actions sent so far: "Reset" is SetAVTransportURI without URI.
    std::vector<std::string> trace() {
        std::vector<std::string> out;
        for (const auto& request : h.controller->requests()) {
            if (request == "SetAVTransportURI ") out.push_back("Reset");
            else if (request.rfind("SetAVTransportURI ", 0) == 0) out.push_back("SetURI");
            else if (request == "Stop" || request == "Play") out.push_back(request);
        }
        return out;
    }

    // The device is read, changed and written back, so only its state and status change. The
    // status defaults to "OK", which the sequence cases treat as healthy.
    void setDevice(const std::string& state, const std::string& status = "OK") {
        auto device = h.controller->device();
        device.transportState = state;
        device.transportStatus = status;
        h.controller->setDevice(device);
    }

    // The default alias is the harness's own, which SetUp gave the built-in step lists.
    std::shared_ptr<OVLMediaRenderer> renderer(const std::string& alias = RendererHarness::kAlias,
                                               OVLRendererKind kind = OVLRendererKind::UPnPRenderer) {
        return h.makeRenderer(h.makeDevice(kind, alias));
    }

    RendererHarness h;
    // The HLS client gets its own fake HTTP client, separate from the one in the task's services.
    std::shared_ptr<OVLHLSClient> hlsClient = std::make_shared<OVLHLSClient>(std::make_shared<fakes::FakeHttpClient>());
    // Per-action queues of codes that pump uses up, keyed by the UPnP action name, as in kSet.
    std::map<std::string, std::vector<uint64_t>> failures;
    // Actions whose last queued code is kept and repeats for every later request.
    std::set<std::string> failForever;
    // Error codes from unauthorized-device notifications, in the order they were posted.
    std::vector<int64_t> unauthorized;
    std::vector<platform::NotificationCenter::Subscription> notifications;
    // Returned for every renderer by doesSupportCMAF. Only the family test changes it, from case
    // to case.
    bool cmaf = false;
};

// The item's URI is kServer followed by name, whatever the extension, so "song.mp3" and
// "picture.jpg" are built here too.
std::shared_ptr<OVLMediaItem> video(const std::string& name) {
    return RendererHarness::item(std::string(kServer) + name);
}

// ---- action sequences -----------------------------------------------------------------------

struct SequenceCase {
    const char* name;
    const char* state;   // the renderer's state when the request comes
    const char* status;
    // Task flags: every case passes 1, and 8 | 1 asks for the reset list even on a healthy
    // renderer.
    uint32_t flags;
    // Workaround names enabled before this case's renderer is made.
    std::vector<std::string> workarounds;
    bool afterEarlierPlay;  // the renderer shows the item it was last asked for
    // The trace after the new task is added. Requests made before it, including those of the
    // earlier play, are cleared first.
    std::vector<std::string> expected;
    // "FireTV" received the same lists in SetUp, so only the family changes the result of that
    // case.
    const char* alias = RendererHarness::kAlias;
};

// Example: a PLAYING renderer that shows its last requested item matches the PlayingVideo row,
// which gives Stop and SetURI, and the task adds Play. When the renderer plays but its last
// requested item is another one, it gets a bare SetURI and no Play. With
// DontStopWhenAlreadyStopped, a STOPPED renderer skips the Stop.
const SequenceCase kSequenceCases[] = {
    {"idle renderer: safest list, then Play", "NO_MEDIA_PRESENT", "OK", 1, {}, false, {"SetURI", "Play"}},
    {"playing: transition row Stop; Stop adds Play", "PLAYING", "OK", 1, {}, true, {"Stop", "SetURI", "Play"}},
    {"paused: same row", "PAUSED_PLAYBACK", "OK", 1, {}, true, {"Stop", "SetURI", "Play"}},
    {"stopped: one Play although two are queued", "STOPPED", "OK", 1, {}, true, {"Stop", "SetURI", "Play"}},
    {"stopped, no Stop when already stopped", "STOPPED", "OK", 1, {"DontStopWhenAlreadyStopped"}, true,
     {"SetURI", "Play"}},
    {"error status: reset list", "PLAYING", "ERROR_OCCURRED", 1, {}, true, {"Stop", "Reset", "SetURI", "Play"}},
    {"media end counts as healthy", "STOPPED", "STATUS_MEDIA_END", 1, {}, true, {"Stop", "SetURI", "Play"}},
    {"reset flag on a healthy renderer", "PLAYING", "OK", 8 | 1, {}, true, {"Stop", "Reset", "SetURI", "Play"}},
    {"InitWithMp4 on an empty renderer: SetURI first", "NO_MEDIA_PRESENT", "OK", 1, {"InitWithMp4"}, false,
     {"SetURI", "SetURI", "Play"}},
    {"playing without a known item: safest list, no Play", "PLAYING", "OK", 1, {}, false, {"SetURI"}},
    {"Fire TV: SetURI and Play whatever the row says", "PLAYING", "OK", 1, {}, true, {"SetURI", "Play"}, "FireTV"},
};

// Each case starts from an idle renderer. It optionally plays an earlier item to the end, sets the
// case's state and status, lets a poll read them, and then compares only the new task's steps.
TEST_F(PlaybackTaskTest, SendsTheSequenceForStateStatusFlagsAndWorkarounds) {
    // Each case on a renderer of its own.
    int index = 0;
    for (const auto& c : kSequenceCases) {
        SCOPED_TRACE(c.name);
        ValueArray names;
        for (const auto& w : c.workarounds) names.push_back(Value(w));
        // An empty name list also clears workarounds left over from the previous case.
        h.enableWorkarounds(names);
        h.controller->setAutoAnswer(false);
        setDevice("NO_MEDIA_PRESENT");
        auto r = renderer(c.alias);
        // Auto-answer stays off, so requests are settled only by pump following `failures`. That
        // map is empty in this test, so every request is answered.
        h.controller->setAutoAnswer(false);
        if (c.afterEarlierPlay) {
            r->addPlaybackTask(video(fmt::format("earlier{}.mp4", index)), 1, nullptr);
            pump(10);
            // An ASSERT here stops the remaining cases as well, since their traces assume the
            // earlier item is playing and known.
            ASSERT_EQ(r->state()->transportState(), OVLRendererTransportState::Playing);
            ASSERT_EQ(r->currentMediaItem(), r->lastRequestedMediaItem());
        } else if (std::string(c.state) != "NO_MEDIA_PRESENT") {
            // The renderer is told it last asked for a different item, so it is busy without
            // showing what it last requested. This selects the case of a renderer playing with no
            // known item.
            r->setLastRequestedMediaItem(video("other.mp4"));
        }
        setDevice(c.state, c.status);
        pump(1);  // a poll reads the state
        // Clears the recorded requests so that trace() holds only the new task's steps.
        h.controller->takeRequests();
        // index gives every case's items their own URLs, so no case repeats an earlier case's
        // item.
        auto item = video(fmt::format("next{}.mp4", index++));
        r->addPlaybackTask(item, c.flags, nullptr);
        pump(10);
        EXPECT_EQ(trace(), c.expected);
        // Dropping the renderers ends this case's renderer before the next one is made.
        h.renderers.clear();
    }
}

// Flag 2 and the DontSendMetadata workaround each send SetURI with empty metadata and the URI as
// given. A normal request sends DIDL-Lite metadata with an mp4 protocolInfo, and the slash in the
// query becomes %2F.
TEST_F(PlaybackTaskTest, SetURICarriesMetadataOnlyWhenAskedTo) {
    struct Case {
        const char* name;
        uint32_t flags;
        const char* workaround;
        bool metadata;
    } const cases[] = {
        {"normal request", 1, nullptr, true},
        {"empty-metadata flag", 2, nullptr, false},
        {"DontSendMetadata", 1, "DontSendMetadata", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty array clears the workaround enabled by the previous case.
        h.enableWorkarounds(c.workaround ? ValueArray{Value(c.workaround)} : ValueArray{});
        setDevice("NO_MEDIA_PRESENT");
        auto r = renderer();
        // A query value with a slash: rewritten only when metadata goes out.
        auto item = video("clip.mp4?sig=a/b");
        r->addPlaybackTask(item, c.flags, nullptr);
        pump(5);
        const auto device = h.controller->device();
        EXPECT_EQ(device.transportState, "PLAYING");
        if (c.metadata) {
            EXPECT_EQ(device.trackURI, std::string(kServer) + "clip.mp4?sig=a%2Fb");
            EXPECT_NE(device.trackMetadata.find("<DIDL-Lite"), std::string::npos);
            EXPECT_NE(device.trackMetadata.find("protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC"),
                      std::string::npos)
                << device.trackMetadata;
        } else {
            EXPECT_EQ(device.trackURI, std::string(kServer) + "clip.mp4?sig=a/b");
            EXPECT_EQ(device.trackMetadata, "");
        }
        // An empty queue on the registry's current renderer shows the task ended once the device
        // reported PLAYING.
        EXPECT_TRUE(h.registry->currentMediaRenderer()->taskManager()->taskQueue().empty());
        h.renderers.clear();
        h.controller->takeRequests();
    }
}

// Only query values are percent-encoded: "/" becomes %2F and ":" becomes %3A. Letters, digits and
// "-._~" stay, as do the path and the "?", "=" and "&" separators. A URI with no query is returned
// unchanged, and no URI gives an empty string.
TEST_F(PlaybackTaskTest, RewritesQueryValuesButNeverThePath) {
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"http://h/p?x=a/b", "http://h/p?x=a%2Fb"},
        {"http://h/p?x=a:b&y=a:b", "http://h/p?x=a%3Ab&y=a%3Ab"},
        {"http://h/p?x=Az09-._~", "http://h/p?x=Az09-._~"},
        // The same text in the path names the resource and stays.
        {"http://h/a/b?x=a/b", "http://h/a/b?x=a%2Fb"},
        // A lone slash would otherwise break every separator of the URL.
        {"http://h/a/b?x=/", "http://h/a/b?x=%2F"},
        {"http://h/p", "http://h/p"},
    };
    for (const auto& c : cases) EXPECT_EQ(OVLPlaybackTask::rewriteURI(std::string(c.in)), c.out) << c.in;
    EXPECT_EQ(OVLPlaybackTask::rewriteURI(std::nullopt), "");
}

// ---- receiver families ------------------------------------------------------------------------

TEST_F(PlaybackTaskTest, EveryFamilyGetsTheURIByItsOwnPath) {
    // All fakes write to one CallLog as "family.method args". The take() after they are built
    // discards calls made while they were set up, so each case sees only its own play call.
    auto log = std::make_shared<fakes::CallLog>();
    auto cast = std::make_shared<fakes::FakeChromecastController>(log);
    auto roku = std::make_shared<fakes::FakeRokuFinder>(log);
    auto lg = std::make_shared<fakes::FakeLGTVWSFinder>(log);
    auto samsung = std::make_shared<fakes::FakeSAMSUNGWSFinder>(log);
    auto fire = std::make_shared<fakes::FakeFireTVFinder>(log);
    auto zuz = std::make_shared<fakes::FakeZUZFinder>(log);
    log->take();
    h.services.chromecastController = cast;
    using L = OVLFamilyFinders;
    // Each fake is registered under its OVLFamilyFinders member and converted to the pointer type
    // that member takes.
    h.services.finders.add(&L::samsung, std::shared_ptr<SAMSUNGWSFinder>(samsung));
    h.services.finders.add(&L::lg, std::shared_ptr<LGTVWSFinder>(lg));
    h.services.finders.add(&L::fireTV, std::shared_ptr<FireTVFinder>(fire));
    h.services.finders.add(&L::roku, std::shared_ptr<RokuFinder>(roku));
    h.services.finders.add(&L::zuz, std::shared_ptr<ZUZFinder>(zuz));

    // The screen item with a query. Cast expects the query replaced by alias=CAST, while the LG
    // app case, with CMAF support, gets the URI exactly as given.
    const std::string mirror = "mirror://OurScreen?noHWEncoder=true";
    const std::string file = std::string(kServer) + "movie.mp4";
    // The route on the local server where screen contexts are served. Any family call that
    // contains it must also carry "?token=" + kToken.
    const std::string screenRoute = std::string(kServer) + "mirror/";
    struct Case {
        const char* name;
        OVLRendererKind kind;
        const char* alias;
        std::string uri;
        // Returned by doesSupportCMAF while this case runs.
        bool cmaf;
        std::string expectedPrefix;  // the one call made, up to its variable part
        // The UPnP steps expected next to the family call. Only the LG renderer known through DLNA
        // also gets a SetURI.
        std::vector<std::string> upnp;
    } const cases[] = {
        {"Cast mirror: query replaced by the alias", OVLRendererKind::Chromecast, "CAST", mirror, true,
         "cast.playOnDevice mirror://OurScreen?alias=CAST Orvanelle", {}},
        {"Cast file", OVLRendererKind::Chromecast, "CAST", file, true, "cast.playOnDevice " + file + " Orvanelle", {}},
        {"Roku file", OVLRendererKind::Roku, "Roku", file, false, "roku.playMedia " + file, {}},
        {"Roku mirror: a screen context", OVLRendererKind::Roku, "Roku", mirror, false,
         "roku.playMedia " + screenRoute, {}},
        {"Samsung app mirror", OVLRendererKind::ReceiverApp, "SamsungTVNative", mirror, false,
         "samsung.playMedia " + screenRoute + "ws/", {}},
        {"LG app taking fragmented MP4", OVLRendererKind::ReceiverApp, "LGTVNative", mirror, true,
         "lg.playMedia " + mirror, {}},
        {"LG DLNA-only: UPnP preparation, LG play", OVLRendererKind::UPnPRenderer, "LGTVNative", file, false,
         "lg.playMedia " + file, {"SetURI"}},
        {"Fire TV receiver app", OVLRendererKind::UPnPRenderer, "FireTVOON", file, false,
         "firetv.playMedia " + file, {}},
        {"Fire TV known from DIAL, mirror: a screen context", OVLRendererKind::ReceiverApp, "FIRETVDIAL", mirror,
         false, "firetv.playMedia " + screenRoute, {}},
        {"Fire TV known from DIAL, file", OVLRendererKind::ReceiverApp, "FIRETVDIAL", file, false,
         "firetv.playMedia " + file, {}},
        {"cloud relay", OVLRendererKind::CloudRelay, "ZUZ", file, false, "zuz.playMedia " + file, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmaf = c.cmaf;
        // Auto-answer is on, so any UPnP step succeeds during h.run without pump.
        h.controller->setAutoAnswer(true);
        auto device = c.kind == OVLRendererKind::Chromecast
                          ? std::static_pointer_cast<OVLRendererDevice>(ChromecastDevice::initWithDevice(
                                std::make_shared<OCDevice>("127.0.0.1", 8009), cast, {nullptr, 8008, &h.loop}))
                          : h.makeDevice(c.kind, c.alias);
        device->setAlias(std::string(c.alias));
        // The uuid is built from the case name, so each case's device has a uuid of its own.
        device->setUuid(std::string("uuid-") + c.name);
        auto r = h.makeRenderer(device);
        h.controller->takeRequests();
        r->addPlaybackTask(RendererHarness::item(c.uri), 1, nullptr);
        h.run(3);
        const auto calls = log->take();
        // Exactly one family call is expected. A second call, or a call to the wrong family, fails
        // the case.
        ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
        EXPECT_EQ(calls[0].substr(0, c.expectedPrefix.size()), c.expectedPrefix) << calls[0];
        // A call sent to a screen route must carry the token, since the route is served by the
        // local server.
        if (calls[0].find(screenRoute) != std::string::npos) {
            EXPECT_NE(calls[0].find(fmt::format("?token={}", kToken)), std::string::npos) << calls[0];
        }
        EXPECT_EQ(trace(), c.upnp);
        EXPECT_TRUE(r->taskManager()->taskQueue().empty());
        h.renderers.clear();
    }
}

// The Play step hands the media to the one family that plays on the record, and only while
// the list may ask it: LG and Fire TV are kept for the relay's players while the relay is on.
TEST_F(PlaybackTaskTest, ThePlayStepReachesOnlyTheFamilyThatPlaysOnTheRecordWhileItIsOn) {
    // Every finder is registered with a switch read from `on` through a reference capture, so
    // assigning `on` per case changes what the task may use. LG and Fire TV also get the relay
    // switch, which lets the relay's LG and Fire TV players play while their own families are off.
    auto log = std::make_shared<fakes::CallLog>();
    struct Switches {
        bool samsung = true, lg = true, fireTV = true, roku = true, relay = true;
    } on;
    using L = OVLFamilyFinders;
    h.services.finders.add(&L::samsung, std::shared_ptr<SAMSUNGWSFinder>(std::make_shared<fakes::FakeSAMSUNGWSFinder>(log)),
                           [&] { return on.samsung; });
    h.services.finders.add(&L::lg, std::shared_ptr<LGTVWSFinder>(std::make_shared<fakes::FakeLGTVWSFinder>(log)),
                           [&] { return on.lg; }, [&] { return on.relay; });
    h.services.finders.add(&L::fireTV, std::shared_ptr<FireTVFinder>(std::make_shared<fakes::FakeFireTVFinder>(log)),
                           [&] { return on.fireTV; }, [&] { return on.relay; });
    h.services.finders.add(&L::roku, std::shared_ptr<RokuFinder>(std::make_shared<fakes::FakeRokuFinder>(log)),
                           [&] { return on.roku; });
    h.services.finders.add(&L::zuz, std::shared_ptr<ZUZFinder>(std::make_shared<fakes::FakeZUZFinder>(log)),
                           [&] { return on.relay; });
    log->take();

    const std::string file = std::string(kServer) + "movie.mp4";
    // Default member values make every switch true.
    const Switches allOn;
    // Only the relay is on. The cases show that LG and Fire TV relay players still receive the
    // media in this state.
    const Switches relayOnly{false, false, false, false, true};
    const Switches allOff{false, false, false, false, false};
    struct Case {
        const char* name;
        OVLRendererKind kind;
        const char* alias;
        Switches switches;
        std::string expectedPrefix;  // the one family call; empty: none
        std::vector<std::string> upnp;
    } const cases[] = {
        {"Samsung app", OVLRendererKind::ReceiverApp, "SamsungTVNative", allOn, "samsung.playMedia " + file, {}},
        {"Fire TV from DIAL, not the Samsung family", OVLRendererKind::ReceiverApp, "FIRETVDIAL", allOn,
         "firetv.playMedia " + file, {}},
        {"Samsung off", OVLRendererKind::ReceiverApp, "SamsungTVNative", relayOnly, "", {}},
        {"Roku off", OVLRendererKind::Roku, "ROKU", relayOnly, "", {}},
        {"LG relay player while only the relay is on", OVLRendererKind::UPnPRenderer, "LGTVNative", relayOnly,
         "lg.playMedia " + file, {"SetURI"}},
        {"Fire TV relay player while only the relay is on", OVLRendererKind::UPnPRenderer, "FireTVOON", relayOnly,
         "firetv.playMedia " + file, {}},
        {"LG app, LG and relay off", OVLRendererKind::ReceiverApp, "LGTVNative", allOff, "", {}},
        {"Fire TV from DIAL, Fire TV and relay off", OVLRendererKind::ReceiverApp, "FIRETVDIAL", allOff, "", {}},
        {"relay player, relay off", OVLRendererKind::CloudRelay, "ZUZ", allOff, "", {}},
        {"a receiver app no family plays on", OVLRendererKind::ReceiverApp, "MysteryTV", allOn, "", {}},
        {"a DLNA renderer gets the UPnP Play", OVLRendererKind::UPnPRenderer, RendererHarness::kAlias, allOn, "",
         {"SetURI", "Play"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The switches must be set before the device and renderer are made, because this case's
        // task reads them.
        on = c.switches;
        h.controller->setAutoAnswer(true);
        setDevice("NO_MEDIA_PRESENT");
        auto device = h.makeDevice(c.kind, c.alias);
        device->setAlias(std::string(c.alias));
        device->setUuid(std::string("uuid-") + c.name);
        auto r = h.makeRenderer(device);
        h.controller->takeRequests();
        r->addPlaybackTask(RendererHarness::item(file), 1, nullptr);
        h.run(3);
        const auto calls = log->take();
        // An empty prefix means no family may be called at all.
        if (c.expectedPrefix.empty()) {
            EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
        } else {
            ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
            EXPECT_EQ(calls[0].substr(0, c.expectedPrefix.size()), c.expectedPrefix) << calls[0];
        }
        EXPECT_EQ(trace(), c.upnp);
        // The queue empties even when nothing was sent, so a refused task does not block the next
        // one.
        EXPECT_TRUE(r->taskManager()->taskQueue().empty());
        h.renderers.clear();
    }
}

// Making a UPnP renderer with the alias LGDLNATV sends initStarted with that alias to the LG
// finder. A SonyTV renderer sends nothing. Both are made before the single take, so the log must
// hold exactly that one call.
TEST_F(PlaybackTaskTest, ARendererForAnLGTVsDLNASideTellsTheLGFinder) {
    auto log = std::make_shared<fakes::CallLog>();
    auto lg = std::make_shared<fakes::FakeLGTVWSFinder>(log);
    h.services.finders.add(&OVLFamilyFinders::lg, std::shared_ptr<LGTVWSFinder>(lg));
    log->take();
    h.makeRenderer(h.makeDevice(OVLRendererKind::UPnPRenderer, "SonyTV"));
    h.makeRenderer(h.makeDevice(OVLRendererKind::UPnPRenderer, "LGDLNATV"));
    EXPECT_EQ(log->take(), std::vector<std::string>{"lg.initStarted LGDLNATV"});
}

TEST_F(PlaybackTaskTest, ASwitchedOffFamilySendsNothingAndFreesTheQueue) {
    auto log = std::make_shared<fakes::CallLog>();
    auto cast = std::make_shared<fakes::FakeChromecastController>(log);
    h.services.chromecastController = cast;
    // The harness's Chromecast switch is off, so the first mirror task must end without reaching
    // the controller.
    h.chromecastSupport = false;
    auto device = ChromecastDevice::initWithDevice(std::make_shared<OCDevice>("127.0.0.1", 8009), cast,
                                                   {nullptr, 8008, &h.loop});
    device->setAlias(std::string("CAST"));
    auto r = h.makeRenderer(device);
    r->addPlaybackTask(RendererHarness::item("mirror://OurScreen"), 1, nullptr);
    h.run(1);
    EXPECT_TRUE(log->take().empty());
    EXPECT_TRUE(r->taskManager()->taskQueue().empty());
    // The next request is not held up behind it.
    h.chromecastSupport = true;
    r->addPlaybackTask(RendererHarness::item("mirror://OurScreen"), 1, nullptr);
    h.run(1);
    // The second task reaches the controller after the first was dropped, with the query replaced
    // by the alias.
    EXPECT_EQ(log->take(), std::vector<std::string>{"cast.playOnDevice mirror://OurScreen?alias=CAST Orvanelle"});
}

// On a DLNA renderer the screen item is sent as kServer + "mirror/" + id + "?token=" + kToken,
// where id names a context the fixture's HLS client now holds. Only the SonyTV context resets for
// each connection.
TEST_F(PlaybackTaskTest, TheScreenOnADLNARendererIsTheMirrorRouteOfAFreshContext) {
    for (const char* alias : {RendererHarness::kAlias, "SonyTV"}) {
        SCOPED_TRACE(alias);
        h.controller->setAutoAnswer(true);
        setDevice("NO_MEDIA_PRESENT");
        auto r = renderer(alias);
        h.controller->takeRequests();
        r->addPlaybackTask(RendererHarness::item("mirror://OurScreen?noHWEncoder=true"), 1, nullptr);
        h.run(3);
        const std::string uri = h.controller->device().trackURI;
        const std::string prefix = std::string(kServer) + "mirror/";
        ASSERT_EQ(uri.substr(0, prefix.size()), prefix) << uri;
        // The id is the text between the route prefix and the "?". For "…/mirror/abc?token=…" it
        // is "abc".
        const std::string id = uri.substr(prefix.size(), uri.find('?') - prefix.size());
        EXPECT_EQ(uri.substr(uri.find('?')), fmt::format("?token={}", kToken));
        auto context = hlsClient->contextWithID(id);
        ASSERT_TRUE(context) << id;
        EXPECT_EQ(context->shouldResetForEachConnection(), std::string(alias) == "SonyTV");
        EXPECT_EQ(h.controller->device().transportState, "PLAYING");
        h.renderers.clear();
    }
}

// The item's main resource gets its content type and DLNA field from the file's extension, and the
// URI goes out unchanged. Only the start of the field is compared, because the rest of it is not
// fixed.
TEST_F(PlaybackTaskTest, LocalFilesTakeTheMediaModelsTypeAndDLNAField) {
    struct Case {
        const char* file;
        const char* type;
        const char* fieldStart;
    } const cases[] = {
        {"song.mp3", "audio/mpeg", "DLNA.ORG_PN=MP3"},
        {"movie.mp4", "video/mp4", "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"picture.jpg", "image/jpeg", "DLNA.ORG_PN=JPEG_"},
    };
    // Auto-answer is set once, since every case here expects the request to succeed.
    h.controller->setAutoAnswer(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = renderer();
        auto item = video(c.file);
        r->addPlaybackTask(item, 1, nullptr);
        h.run(3);
        auto resource = item->mainResource();
        EXPECT_EQ(resource->contentType().value_or(""), c.type);
        EXPECT_EQ(resource->DLNA_PN().value_or("").substr(0, std::string(c.fieldStart).size()), c.fieldStart)
            << resource->DLNA_PN().value_or("");
        EXPECT_EQ(h.controller->device().trackURI, std::string(kServer) + c.file);
        h.renderers.clear();
    }
}

// OVLPlaybackOptions carries a forced type and a forced DLNA field. Plain text is typed but never
// sent. A forced field is used as given. video/MP2T is typed as video/vnd.dlna.mpeg-tts with an
// empty field. NoHTTPS sends https as http only while Roku support is off.
TEST_F(PlaybackTaskTest, TheDecisionStepSetsTypeFieldAndURI) {
    struct Case {
        const char* name;
        std::string uri;
        std::optional<std::string> forcedType, forcedField;
        const char* workaround;
        bool roku;
        const char* sentURI;  // nullptr: nothing is sent
        const char* type;
        const char* field;
    } const cases[] = {
        {"plain text is never sent", "http://media.example/notes", std::string("text/plain"), std::nullopt, nullptr,
         true, nullptr, "text/plain", ""},
        {"forced DLNA flags win", "http://media.example/v.mp4", std::string("video/mp4"),
         std::string("DLNA.ORG_PN=CUSTOM"), nullptr, true, "http://media.example/v.mp4", "video/mp4",
         "DLNA.ORG_PN=CUSTOM"},
        {"video/MP2T is served as DLNA TTS", "http://media.example/t", std::string("video/MP2T"), std::nullopt,
         nullptr, true, "http://media.example/t", "video/vnd.dlna.mpeg-tts", ""},
        {"https goes out as http with NoHTTPS", "https://media.example/v.mp4", std::nullopt, std::nullopt, "NoHTTPS",
         false, "http://media.example/v.mp4", "video/mp4", "DLNA.ORG_PN=MPEG4_P2_SP_AAC"},
        {"but not while Roku is on", "https://media.example/v.mp4", std::nullopt, std::nullopt, "NoHTTPS", true,
         "https://media.example/v.mp4", "video/mp4", "DLNA.ORG_PN=MPEG4_P2_SP_AAC"},
    };
    h.controller->setAutoAnswer(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.enableWorkarounds(c.workaround ? ValueArray{Value(c.workaround)} : ValueArray{});
        // The harness's Roku switch is part of the NoHTTPS decision, so it is set for each case.
        h.rokuSupport = c.roku;
        setDevice("NO_MEDIA_PRESENT");
        auto r = renderer();
        h.controller->takeRequests();
        auto item = RendererHarness::item(c.uri);
        // The forced type and field are optional, and std::nullopt leaves the choice to the task.
        auto options = std::make_shared<OVLPlaybackOptions>(false, true, false, c.forcedType, c.forcedField);
        r->addPlaybackTask(item, 1, options);
        h.run(4);
        if (c.sentURI) {
            EXPECT_EQ(h.controller->device().trackURI, c.sentURI);
        } else {
            EXPECT_EQ(trace(), std::vector<std::string>{});
        }
        EXPECT_TRUE(r->taskManager()->taskQueue().empty());
        auto resource = item->mainResource();
        EXPECT_EQ(resource->contentType().value_or(""), c.type);
        // Only the start of the field is compared, as in the local-file test.
        EXPECT_EQ(resource->DLNA_PN().value_or("").substr(0, std::string(c.field).size()), c.field);
        h.renderers.clear();
    }
}

// The device keeps reporting STOPPED while it shows the photo, so SetURI and Play both go out
// either way. Without XBMCPictureDisplayBug the task stays queued and waits for a playing state.
// With it, the task ends although the device says STOPPED.
TEST_F(PlaybackTaskTest, ARendererLeftStoppedEndsTheTaskOnlyWithTheXBMCWorkaround) {
    for (bool workaround : {false, true}) {
        SCOPED_TRACE(workaround);
        h.enableWorkarounds(workaround ? ValueArray{Value("XBMCPictureDisplayBug")} : ValueArray{});
        auto device = h.controller->device();
        device.transportState = "STOPPED";
        device.holdState = true;  // shows the picture but keeps reporting STOPPED
        h.controller->setDevice(device);
        auto r = renderer();
        h.controller->takeRequests();
        // The Photo media type is given explicitly, so this item is treated as a picture.
        r->addPlaybackTask(RendererHarness::item(std::string(kServer) + "photo.jpg", OVLMediaType::Photo), 1, nullptr);
        pump(12);
        EXPECT_EQ(trace(), (std::vector<std::string>{"SetURI", "Play"}));
        const auto queue = r->taskManager()->taskQueue();
        EXPECT_EQ(queue.empty(), workaround);
        h.renderers.clear();
    }
}

// An item with no URI sends no step, leaves the queue, and reports "playbackFailedWithError 6" to
// the app exactly once.
TEST_F(PlaybackTaskTest, AStartWithoutMediaReportsAndEnds) {
    auto r = renderer();
    auto item = OVLMediaItem::initWithUri(std::nullopt, std::string("nothing"));
    h.controller->setAutoAnswer(true);
    r->addPlaybackTask(item, 1, nullptr);
    h.run(2);
    EXPECT_TRUE(r->taskManager()->taskQueue().empty());
    EXPECT_EQ(trace(), std::vector<std::string>{});
    EXPECT_EQ(fakes::countOf(h.app->calls(), "playbackFailedWithError 6"), 1u) << ::testing::PrintToString(h.app->calls());
}

// ---- failures, retries and the fallback sequence ---------------------------------------------

struct FaultCase {
    const char* name;
    const char* alias;
    std::vector<std::string> workarounds;
    bool afterEarlierPlay;
    // Keyed by the UPnP action name. A 0 leaves that request unanswered.
    std::map<std::string, std::vector<uint64_t>> failures;  // 0: no answer
    std::set<std::string> failForever;
    std::vector<std::string> expected;
    // The expected start of the title of the last "alert 1 " call.
    const char* alertTitle;  // nullptr: none
    // How many unauthorized-device notifications are posted. Each one must carry code 705.
    size_t unauthorizedPosts;
    bool waitsForPlaying;  // all steps out, the task waits for the playing state
    // Whether the task logs onGetTransportInfoResult, which only its own transport query produces.
    bool asksTransportInfo = false;
};

// The UPnP action name used as a key in `failures`. The trace shows its requests as SetURI, or as
// Reset when the URI is empty.
const std::string kSet = "SetAVTransportURI";

// One first attempt plus three retries gives four sends of a step that always fails. 716 then
// alerts. 701 on a middle step moves on to the next step, while 701 on the last step runs the
// Reset list once. On the LG DLNA side an error skips the step without retries, and a renderer
// that never answers leaves the task waiting for the playing state.
const FaultCase kFaultCases[] = {
    {"716 after three retries", RendererHarness::kAlias, {}, false, {{kSet, {716}}}, {kSet},
     {"SetURI", "SetURI", "SetURI", "SetURI"}, "Resource not found", 0, false},
    {"a failure that recovers within the retries", RendererHarness::kAlias, {}, false, {{kSet, {501, 501}}}, {},
     {"SetURI", "SetURI", "SetURI", "Play"}, nullptr, 0, false},
    {"501 reports the answer's text", RendererHarness::kAlias, {}, false, {{"Play", {501}}}, {"Play"},
     {"SetURI", "Play", "Play", "Play", "Play"}, "Error occurred", 0, false},
    {"701 on a middle step: skipped after the retries", RendererHarness::kAlias, {}, true, {{"Stop", {701}}},
     {"Stop"}, {"Stop", "Stop", "Stop", "Stop", "SetURI", "Play"}, nullptr, 0, false},
    {"701 on the last step: the reset sequence once", RendererHarness::kAlias, {}, false, {{"Play", {701}}},
     {"Play"}, {"SetURI", "Play", "Play", "Play", "Play", "Stop", "Reset", "SetURI", "Play"}, "Error occurred", 0,
     false},
    {"705 on SamsungTV: refusal per retry, fallback, 705 text", "SamsungTV", {}, false, {{kSet, {705}}}, {kSet},
     {"SetURI", "SetURI", "SetURI", "SetURI", "Stop", "Reset", "Reset", "Reset", "Reset"}, "Transport locked", 6,
     false},
    {"718 with CurrentlyInUse asks for the transport", RendererHarness::kAlias, {"CurrentlyInUse"}, false,
     {{kSet, {718}}}, {kSet}, {"SetURI", "SetURI", "SetURI", "SetURI"},
     "Your WD TV is currently in use", 0, false, true},
    {"718 without it is just reported", RendererHarness::kAlias, {}, false, {{kSet, {718}}}, {kSet},
     {"SetURI", "SetURI", "SetURI", "SetURI"}, "Error occurred", 0, false},
    {"LG DLNA: an error skips the step", "LGDLNATV", {}, false, {{kSet, {501}}}, {kSet}, {"SetURI", "Play"}, nullptr,
     0, false},
    {"LG DLNA: no answers at all, then waits", "LGDLNATV", {}, false, {{kSet, {0}}, {"Play", {0}}},
     {kSet, "Play"}, {"SetURI", "Play"}, nullptr, 0, true},
};

// Each case sets workarounds only for its own alias and clears the fixture's scripts and posts. It
// optionally plays an earlier item with every request answered, and then installs the fault
// scripts for the new task and pumps for 40 seconds.
TEST_F(PlaybackTaskTest, FailuresRetryRecoverOrReportAsTheirCodeSays) {
    for (const auto& c : kFaultCases) {
        SCOPED_TRACE(c.name);
        ValueArray names;
        for (const auto& w : c.workarounds) names.push_back(Value(w));
        // This replaces the workaround lists for every alias, so no workaround from the previous
        // case stays active.
        h.capabilities->setRendererWorkaroundsLists(
            {{c.alias, std::make_shared<const OVLRendererWorkarounds>(names)}});
        failures.clear();
        failForever.clear();
        unauthorized.clear();
        setDevice("NO_MEDIA_PRESENT");
        auto r = renderer(c.alias);
        if (c.afterEarlierPlay) {
            r->addPlaybackTask(video("earlier.mp4"), 1, nullptr);
            pump(10);
            ASSERT_EQ(r->state()->transportState(), OVLRendererTransportState::Playing);
        }
        h.controller->takeRequests();
        h.app->take();
        // The scripts are installed only after the earlier play, so that play succeeds and the
        // renderer reaches Playing.
        failures = c.failures;
        failForever = c.failForever;
        // Created just before the task is added, so it holds only this task's log lines.
        fakes::LogCapture log;
        r->addPlaybackTask(video("clip.mp4"), 1, nullptr);
        pump(40);
        EXPECT_EQ(trace(), c.expected);
        // Polls ask for the transport too; only the task's own question is answered to it.
        EXPECT_EQ(log.contains("onGetTransportInfoResult: "), c.asksTransportInfo);
        std::string alert;
        // The last alert wins. substr(8) removes the "alert 1 " prefix.
        for (const auto& call : h.app->calls())
            if (call.rfind("alert 1 ", 0) == 0) alert = call.substr(8);
        if (c.alertTitle) {
            EXPECT_EQ(alert.substr(0, std::string(c.alertTitle).size()), c.alertTitle) << alert;
        }
        else EXPECT_EQ(alert, "");
        EXPECT_EQ(unauthorized.size(), c.unauthorizedPosts);
        for (auto code : unauthorized) EXPECT_EQ(code, 705);
        const auto queue = r->taskManager()->taskQueue();
        // True only when the front task has type 1 and has already sent all its actions, which
        // means it is waiting for the renderer to report playing.
        EXPECT_EQ(!queue.empty() && queue.front()->taskType() == 1 && queue.front()->areActionsSent(),
                  c.waitsForPlaying);
        h.renderers.clear();
    }
}

// A SetURI that always fails with 716 goes out four times: once about 0.8 s after the task is
// added, then three times one second apart. The log counts the retries 1 to 3 and never 4, and the
// renderer's stop-retry flag is then set.
TEST_F(PlaybackTaskTest, RetriesAreOneSecondApartAndCountedInTheLog) {
    fakes::LogCapture log;
    auto r = renderer();
    h.controller->takeRequests();
    failures[kSet] = {716};
    failForever = {kSet};
    r->addPlaybackTask(video("clip.mp4"), 1, nullptr);
    // Eight seconds covers the first send and all three retries with time to spare.
    const auto times = stepTimes(8);
    ASSERT_EQ(times.size(), 4u) << ::testing::PrintToString(trace());
    EXPECT_NEAR(times[0], 0.8, 0.11);  // the initial delay after the poll
    for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 1.0, 0.06) << i;
    for (int n : {1, 2, 3})
        EXPECT_TRUE(log.contains(fmt::format("Error while sending action: SetURI; (716 - error 716) retrying... ({})", n)))
            << n;
    EXPECT_FALSE(log.contains("retrying... (4)"));
    EXPECT_TRUE(r->isStopRetry());

    // The renderer's stop-retrying flag sends the next task's first error to the code at once.
    h.controller->takeRequests();
    h.app->take();
    r->addPlaybackTask(video("again.mp4"), 1, nullptr);
    pump(5);
    // A single SetURI shows that this error was not retried.
    EXPECT_EQ(trace(), std::vector<std::string>{"SetURI"});
    EXPECT_EQ(fakes::countOf(h.app->calls(), "playbackFailedWithError 6"), 1u);
}

// On the LG DLNA alias, an unanswered SetURI is skipped after about 5.1 s and Play follows. No
// alert and no failure reach the app. The 0 is used up after one request, so the Play is answered.
TEST_F(PlaybackTaskTest, AnLGDLNAStepWithoutAnswerIsSkippedAfterFiveSeconds) {
    auto r = renderer("LGDLNATV");
    h.controller->takeRequests();
    failures[kSet] = {0};
    r->addPlaybackTask(video("clip.mp4"), 1, nullptr);
    const auto times = stepTimes(10);
    ASSERT_EQ(trace(), (std::vector<std::string>{"SetURI", "Play"}));
    EXPECT_NEAR(times[1] - times[0], 5.1, 0.06);
    for (const auto& call : h.app->calls()) EXPECT_NE(call.rfind("alert", 0), 0u) << call;
    EXPECT_EQ(fakes::countOf(h.app->calls(), "playbackFailedWithError 6"), 0u);
}

TEST_F(PlaybackTaskTest, ATimeoutReportsOnlyForAValidTask) {
    auto r = renderer();
    h.controller->takeRequests();
    failures[kSet] = {0};
    r->addPlaybackTask(video("clip.mp4"), 1, nullptr);
    // One and a half seconds is past the first-send delay of about 0.8 s, so the SetURI has gone
    // out and is waiting for an answer.
    pump(1.5);
    ASSERT_EQ(trace(), std::vector<std::string>{"SetURI"});
    pump(60);
    // An unanswered step on the harness alias ends in a single failure report within the 60
    // seconds, and the queue empties.
    EXPECT_EQ(fakes::countOf(h.app->calls(), "playbackFailedWithError 6"), 1u);
    EXPECT_TRUE(r->taskManager()->taskQueue().empty());

    // A task replaced by a stop before its answer came reports nothing when its timer fires.
    h.app->take();
    h.controller->takeRequests();
    failures[kSet] = {0};
    r->addPlaybackTask(video("clip2.mp4"), 1, nullptr);
    pump(1.5);
    ASSERT_EQ(trace(), std::vector<std::string>{"SetURI"});
    // The task is invalidated while its SetURI is still unanswered. When its timer fires later, it
    // must not report a failure.
    r->taskManager()->invalidateCurrentTask();
    pump(60);
    EXPECT_EQ(fakes::countOf(h.app->calls(), "playbackFailedWithError 6"), 0u);
}

}  // namespace
}  // namespace orv
