/*
 * Tests the renderer's device-state model on its own. Transport info, position info and transport
 * actions are staged between beginUpdates and endUpdates, and only endUpdates copies them into the
 * readable properties and sets the changed flags. abortUpdates closes the batch without copying,
 * and staging outside a batch throws std::logic_error. The string parsers map device text to enums
 * and action bit masks by exact match. The last test checks that a device description takes its
 * fields from UPnP device data.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "OVLDLNA/Renderer/OVLRendererDeviceDescription.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"

namespace orv {
namespace {

// Builds one complete poll the way the polling task does: open a batch, feed transport info then
// position info, and commit. The speed is 1, the duration 120 and the metadata a bare DIDL-Lite
// element in every call.
void commitPoll(OVLRendererDeviceState& state, const std::string& transport, const std::string& status,
                const std::string& uri, double position = 0) {
    state.beginUpdates();
    state.didReceiveTransportInfo(transport, status, 1);
    state.didReceivePositionInfo(1, uri, "<DIDL-Lite/>", 120, position);
    state.endUpdates();
}

TEST(OVLRendererDeviceState, StartsWithNoMediaAndPlayAllowed) {
    OVLRendererDeviceState state;
    EXPECT_EQ(state.transportState(), OVLRendererTransportState::NoMediaPresent);
    EXPECT_EQ(state.transportStatus(), OVLRendererTransportStatus::OK);
    EXPECT_EQ(state.trackPosition(), 0);
    EXPECT_EQ(state.trackDuration(), 0);
    EXPECT_EQ(state.trackURI(), "");
    // Before any commit only Play is allowed; the first commit replaces this mask with the batch's
    // actions.
    EXPECT_EQ(state.transportActions(), OVLTransportActionPlay);
    EXPECT_EQ(state.transportStateString(), "NOMEDIAPRESENT");
    // Holds no value until a commit stores the device's status text, although the status enum
    // already reads OK.
    EXPECT_FALSE(state.transportStatusString());
}

TEST(OVLRendererDeviceState, FirstIdlePollChangesNothing) {
    OVLRendererDeviceState state;
    commitPoll(state, "NO_MEDIA_PRESENT", "OK", "");
    // The committed values equal the defaults, so no changed flag is set.
    EXPECT_FALSE(state.trackURIChanged());
    EXPECT_FALSE(state.transportStateChanged());
    EXPECT_FALSE(state.transportStatusChanged());
    EXPECT_EQ(state.transportActions(), 0);  // a commit takes the batch's (empty) actions
    EXPECT_EQ(state.transportStatusString(), "OK");
}

// One device transport-state string, the enum it must parse to, and the display name read back
// after the commit.
struct StateCase {
    const char* text;
    OVLRendererTransportState state;
    const char* display;
};
// Any text that is not an exact state name, including lowercase or space-padded text, falls back
// to NoMediaPresent. PAUSED_PLAYBACK displays as PAUSED.
const StateCase kStateCases[] = {
    {"PLAYING", OVLRendererTransportState::Playing, "PLAYING"},
    {"PAUSED_PLAYBACK", OVLRendererTransportState::PausedPlayback, "PAUSED"},
    {"STOPPED", OVLRendererTransportState::Stopped, "STOPPED"},
    {"TRANSITIONING", OVLRendererTransportState::Transitioning, "TRANSITIONING"},
    {"NO_MEDIA_PRESENT", OVLRendererTransportState::NoMediaPresent, "NOMEDIAPRESENT"},
    {"playing", OVLRendererTransportState::NoMediaPresent, "NOMEDIAPRESENT"},  // exact match only
    {" PLAYING", OVLRendererTransportState::NoMediaPresent, "NOMEDIAPRESENT"},
};

TEST(OVLRendererDeviceState, ParsesTransportStatesExactly) {
    for (const auto& c : kStateCases) {
        SCOPED_TRACE(c.text);
        // Each case uses a fresh state, so every case's commit is compared with the defaults and
        // not with the previous case.
        OVLRendererDeviceState state;
        commitPoll(state, c.text, "OK", "http://a/b");
        EXPECT_EQ(state.transportState(), c.state);
        EXPECT_EQ(state.transportStateString(), c.display);
    }
    // Display names are also looked up by raw value, including BUFFERING, which no string in the
    // table parses to.
    EXPECT_EQ(OVLRendererDeviceState::displayNameOfTransportState(5), "BUFFERING");
    EXPECT_EQ(OVLRendererDeviceState::displayNameOfTransportState(7), "None");
}

TEST(OVLRendererDeviceState, ParsesTransportStatus) {
    // Only the four listed strings give a value other than OK; empty and unknown text both read as
    // OK.
    const std::pair<const char*, OVLRendererTransportStatus> cases[] = {
        {"OK", OVLRendererTransportStatus::OK},
        {"", OVLRendererTransportStatus::OK},
        {"SOMETHING_ELSE", OVLRendererTransportStatus::OK},
        {"ERROR_OCCURRED", OVLRendererTransportStatus::ErrorOccurred},
        {"STATUS_MEDIA_END", OVLRendererTransportStatus::MediaEnd},
        {"URI", OVLRendererTransportStatus::URI},
        {"PREPARE", OVLRendererTransportStatus::Prepare},
    };
    for (const auto& [text, status] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(OVLRendererDeviceState::transportStatusFromString(text), status);
    }
}

TEST(OVLRendererDeviceState, ParsesTransportActionNames) {
    // Names separated by commas are OR-ed into a mask. Play is 1 and Pause 2 (see the state check
    // below), so Play,Seek,Pause gives 1 + 8 + 2 = 11, with Seek as 8.
    EXPECT_EQ(OVLRendererDeviceState::transportActionsFromString("Play,Seek,Pause"), 11);
    EXPECT_EQ(OVLRendererDeviceState::transportActionsFromString("Play, Seek"), 1);  // " Seek" is no name
    // Unknown names add no bit, so Bogus leaves only the three known actions.
    EXPECT_EQ(OVLRendererDeviceState::transportActionsFromString("Stop,Next,Previous,Bogus"), 4 | 32 | 16);
    EXPECT_EQ(OVLRendererDeviceState::transportActionsFromString(""), 0);

    OVLRendererDeviceState state;
    state.beginUpdates();
    // Actions reach the readable mask only through a batch commit, here Play|Pause = 1 | 2 = 3.
    state.didReceiveTransportActions("Play,Pause");
    state.endUpdates();
    EXPECT_EQ(state.transportActions(), 3);
}

TEST(OVLRendererDeviceState, CommitReportsWhatChanged) {
    OVLRendererDeviceState state;
    // Each flag compares the committed value with the value before the commit: the first commit
    // changes URI and state from their defaults but keeps the OK status.
    commitPoll(state, "PLAYING", "OK", "http://a/1");
    EXPECT_TRUE(state.trackURIChanged());
    EXPECT_TRUE(state.transportStateChanged());
    EXPECT_FALSE(state.transportStatusChanged());

    // The same URI and state clear those flags, while the new error status sets its own.
    commitPoll(state, "PLAYING", "ERROR_OCCURRED", "http://a/1", 5);
    EXPECT_FALSE(state.trackURIChanged());
    EXPECT_FALSE(state.transportStateChanged());
    EXPECT_TRUE(state.transportStatusChanged());
    EXPECT_EQ(state.trackPosition(), 5);
    EXPECT_EQ(state.trackDuration(), 120);
    EXPECT_EQ(state.trackMetadata(), "<DIDL-Lite/>");
    EXPECT_EQ(state.playbackSpeed(), 1);
}

TEST(OVLRendererDeviceState, AbortKeepsCommittedValuesAndFlags) {
    OVLRendererDeviceState state;
    commitPoll(state, "PLAYING", "OK", "http://a/1", 3);
    state.beginUpdates();
    state.didReceiveTransportInfo("STOPPED", "ERROR_OCCURRED", 0);
    state.didReceivePositionInfo(2, "http://a/2", "", 9, 9);
    // Aborting leaves the previous commit's values and its changed flags as they were.
    state.abortUpdates();
    EXPECT_FALSE(state.isUpdating());
    EXPECT_EQ(state.transportState(), OVLRendererTransportState::Playing);
    EXPECT_EQ(state.trackURI(), "http://a/1");
    EXPECT_EQ(state.trackPosition(), 3);
    EXPECT_TRUE(state.trackURIChanged());  // from the previous commit
    EXPECT_TRUE(state.transportStateChanged());

    // The pending values stay and a later batch that only sends position info commits them.
    state.beginUpdates();
    state.didReceivePositionInfo(2, "http://a/2", "", 9, 10);
    state.endUpdates();
    // The STOPPED state staged before the abort is committed, although this batch carried no
    // transport info.
    EXPECT_EQ(state.transportState(), OVLRendererTransportState::Stopped);
}

TEST(OVLRendererDeviceState, UpdatesOutsideABatchThrow) {
    OVLRendererDeviceState state;
    try {
        // Each staging method checks that a batch is open and throws otherwise, so the state keeps
        // its defaults.
        state.didReceivePositionInfo(1, "u", "", 1, 1);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "You must use the beginUpdates method before updating data");
    }
    EXPECT_THROW(state.didReceiveTransportInfo("PLAYING", "OK", 1), std::logic_error);
    EXPECT_THROW(state.didReceiveTransportActions("Play"), std::logic_error);
    EXPECT_EQ(state.transportState(), OVLRendererTransportState::NoMediaPresent);
}

TEST(OVLRendererDeviceDescription, TakesTheDeviceDataFields) {
    UPnPDeviceData device;
    device.uuid = "abc";
    device.deviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";
    device.friendlyName = "Living room";
    device.manufacturer = "Maker";
    auto service = std::make_shared<UPnPService>();
    service->serviceType = "urn:schemas-upnp-org:service:AVTransport:1";
    device.services.push_back(service);

    // The description copies uuid, friendly name and model number, and lists each service by its
    // type string.
    auto description = OVLRendererDeviceDescription::initWithDeviceData(device);
    EXPECT_EQ(description->uuid(), "abc");
    EXPECT_EQ(description->friendlyName(), "Living room");
    EXPECT_EQ(description->getModelNumber(), "0");  // empty model number
    EXPECT_EQ(description->services(), std::vector<std::string>{"urn:schemas-upnp-org:service:AVTransport:1"});
    EXPECT_TRUE(description->supportedFormats().empty());

    // A model number that is set is returned as given, and device data without services gives an
    // empty list.
    device.modelNumber = "X1";
    device.services.clear();
    description = OVLRendererDeviceDescription::initWithDeviceData(device);
    EXPECT_EQ(description->getModelNumber(), "X1");
    EXPECT_TRUE(description->services().empty());
}

}  // namespace
}  // namespace orv
