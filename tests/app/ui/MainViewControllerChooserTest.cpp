/*
 * Exercises the receiver chooser of MainViewController. The fixture builds a controller over fake
 * receivers, each test publishes a device list with publish(), and the two combo boxes are read
 * back as item titles or rows. The device pop-up lists cast-kind receivers first, then a
 * separator, a disabled heading and the DLNA TVs. The other pop-up holds the same TVs under its
 * heading and opens a configured per-brand web page instead of selecting one. Changes of receiver
 * go through targetDeviceDidChange and wait until a running mirror has stopped; a plain test at
 * the end checks the static image and brand-key lookups.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QStandardItemModel>

#include "fakes/MainViewTestSupport.h"

using namespace orv;
using fakes::testReceiver;
using platform::UserDefaults;
using Device = MainViewController::Device;

namespace {

// Short names for the two renderer kinds the cases mix: kCast receivers fill the top of the device
// pop-up, and kDLNA ones only appear under its heading and in the other pop-up.
constexpr auto kCast = OVLRendererKind::Chromecast;
constexpr auto kDLNA = OVLRendererKind::UPnPRenderer;

// Collects every row's text in order, including the empty separator and the heading, so a whole
// pop-up layout can be compared with one QStringList equality.
QStringList titles(QComboBox* popup) {
    QStringList list;
    for (int i = 0; i < popup->count(); ++i) list << popup->itemText(i);
    return list;
}

// Fixture that builds the controller right after the shared setup, so each test starts with no
// receivers and a loaded view.
class MainViewControllerChooser : public fakes::MainViewTest {
protected:
    void SetUp() override {
        fakes::MainViewTest::SetUp();
        makeController();
    }
    void TearDown() override {
        // The brand-page settings live in the shared user defaults, so they are removed before the
        // base teardown to keep one test's URLs out of the next.
        for (const char* key : {"BrandPageURL.LG", "BrandPageURL.Samsung"}) UserDefaults::standard().removeObjectForKey(key);
        fakes::MainViewTest::TearDown();
    }
    // Finds a device's row by asking the controller which device each row holds, since titles can
    // be rewritten for disambiguation; it returns -1 when the device is not listed, which then
    // fails the index comparisons that use it.
    int indexOf(QComboBox* popup, const Device& device) {
        for (int i = 0; i < popup->count(); ++i)
            if (controller->deviceAtIndex(popup, i) == device) return i;
        return -1;
    }
};

}  // namespace

// Table test for how titles are built when names clash, and for what is left out of both pop-ups.
TEST_F(MainViewControllerChooser, EqualNamesAreToldApartByKindOrIdentifier) {
    struct Case {
        const char* name;
        std::vector<Device> devices;
        QStringList devicePopup;
        QStringList otherPopup;
    };
    // In the first case the two names clash across kinds, so the kind is appended and the TV goes
    // under the heading. In the second, the names clash within one kind, so a trailing part of
    // each identifier is used: "uuid-1a2b" shows as "Hall (1a2b)", while "a1" and "b2" are short
    // and used whole. The fourth case drops the line feed from "Bed\nroom" and leaves out the
    // receivers with no name or an empty one.
    const Case cases[] = {
        {"a Cast receiver and a DLNA TV of one name",
         {testReceiver("Living Room", "CAST", kCast, "uuid-aaaa-1a2b"),
          testReceiver("Living Room", "SamsungTV", kDLNA, "uuid-bbbb-3c4d")},
         {"Living Room (Google Cast)", "", "Other TVs we found", "Living Room (DLNA)"},
         {"Other TVs we found", "Living Room"}},
        {"three Cast receivers of one name",
         {testReceiver("Hall", "CAST", kCast, "uuid-1a2b"), testReceiver("Hall", "CASTGoogle", kCast, "uuid-3c4d"),
          testReceiver("Hall", "CAST", kCast, "uuid-5e6f")},
         {"Hall (1a2b)", "Hall (3c4d)", "Hall (5e6f)"},
         {}},
        {"short identifiers are used whole",
         {testReceiver("Den", "CAST", kCast, "a1"), testReceiver("Den", "CAST", kCast, "b2")},
         {"Den (a1)", "Den (b2)"},
         {}},
        {"line feeds and nameless receivers",
         {testReceiver("Bed\nroom", "CAST", kCast, "uuid-1"), testReceiver(std::nullopt, "CAST", kCast, "uuid-2"),
          testReceiver("", "CAST", kCast, "uuid-3")},
         {"Bedroom"},
         {}},
        {"only other TVs: the chooser stays empty",
         {testReceiver("LG A", "LGDLNATV", kDLNA, "uuid-lg-a"), testReceiver("LG B", "LGDLNATV", kDLNA, "uuid-lg-b")},
         {},
         {"Other TVs we found", "LG A", "LG B"}},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the case name, since all cases run in one test body.
        SCOPED_TRACE(c.name);
        publish(c.devices);
        EXPECT_EQ(titles(controller->devicePopup()), c.devicePopup);
        EXPECT_EQ(titles(controller->otherDevicesPopup()), c.otherPopup);
        // The other pop-up is hidden exactly when it has no rows, as in the cases with only cast
        // receivers.
        EXPECT_EQ(controller->otherDevicesPopup()->isHidden(), c.otherPopup.isEmpty());
        // Publishing an empty list and clearing the current device resets the shared receiver
        // state, so the next case's first receiver becomes current afresh.
        publish({});
        receivers->setCurrentDevice(nullptr);
    }
}

// The current receiver is chosen by name, not by order of discovery, and the heading and separator
// rows hold no device.
TEST_F(MainViewControllerChooser, FirstFoundBecomesCurrentAndTheHeadingsAreNotChoices) {
    auto bravo = testReceiver("Bravo", "CAST", kCast, "uuid-b");
    auto alpha = testReceiver("Alpha", "CAST", kCast, "uuid-a");
    auto lg = testReceiver("Lounge", "LGDLNATV", kDLNA, "uuid-lg");
    publish({bravo, alpha, lg});
    ASSERT_TRUE(receivers->currentDevice());
    // "Alpha" is published second but sorts first by name, so it becomes current.
    EXPECT_EQ(receivers->currentDevice()->friendlyName(), "Alpha");  // first by name
    EXPECT_EQ(receivers->currentDevice(), alpha);
    QComboBox* popup = controller->devicePopup();
    EXPECT_EQ(popup->currentIndex(), indexOf(popup, alpha));
    auto* model = qobject_cast<QStandardItemModel*>(popup->model());
    ASSERT_TRUE(model);
    // The rows are Alpha 0, Bravo 1, the separator 2, the heading 3 and Lounge 4, so row 3 must
    // not be selectable.
    EXPECT_FALSE(model->item(3)->isEnabled());  // "Other TVs we found"
    EXPECT_EQ(controller->deviceAtIndex(popup, 2), nullptr);  // separator
    // The other pop-up rests on its heading at index 0 rather than on a TV.
    EXPECT_EQ(controller->otherDevicesPopup()->currentIndex(), 0);

    // A later list change never takes the user's choice away.
    publish({bravo, alpha, lg, testReceiver("Aardvark", "CAST", kCast, "uuid-0")});
    EXPECT_EQ(receivers->currentDevice(), alpha);
}

// A new choice does not switch at once while mirroring runs; the switch waits for the engine to
// report the stop.
TEST_F(MainViewControllerChooser, ChoosingAnotherReceiverStopsMirroringFirst) {
    auto alpha = testReceiver("Alpha", "CAST", kCast, "uuid-a");
    auto bravo = testReceiver("Bravo", "CAST", kCast, "uuid-b");
    publish({alpha, bravo});
    QComboBox* popup = controller->devicePopup();

    // The current one again: nothing stops, the pop-up is only rebuilt.
    controller->targetDeviceDidChange(indexOf(popup, alpha));
    EXPECT_TRUE(activities->calls.empty());

    // With the fake engine reporting Mirroring, the next choice first asks for stopMirroring and
    // hands the engine a completion.
    activities->state = MirroringEngineState::Mirroring;
    controller->targetDeviceDidChange(indexOf(popup, bravo));
    loop.runUntilIdle();
    EXPECT_EQ(activities->calls, std::vector<std::string>{"stopMirroring"});
    // The receiver stays the old one until that completion runs, so the view never points at a new
    // receiver while the old mirror is live.
    EXPECT_EQ(receivers->currentDevice(), alpha);  // not before the stop completes
    // Setting the state back to Idle before calling heldByEngine acts out the engine finishing its
    // stop; the deferred switch then runs on the loop.
    activities->state = MirroringEngineState::Idle;
    activities->heldByEngine();
    loop.runUntilIdle();
    EXPECT_EQ(receivers->currentDevice(), bravo);
    EXPECT_EQ(popup->currentIndex(), indexOf(popup, bravo));
}

// TVs of other brands are never selected; clicking one only opens a web page read from a
// BrandPageURL.<brand> setting, and only when that setting is present and a web URL.
TEST_F(MainViewControllerChooser, OtherBrandsOpenTheirConfiguredWebPageOnly) {
    auto alpha = testReceiver("Alpha", "CAST", kCast, "uuid-a");
    auto lg = testReceiver("Lounge", "LGDLNATV", kDLNA, "uuid-lg");
    auto samsung = testReceiver("Samsung", "SamsungTV", kDLNA, "uuid-s");
    publish({alpha, lg, samsung});
    UserDefaults::standard().setString("BrandPageURL.LG", "https://example.org/lg");
    // A file: URL is set for the second brand to check that only web pages are opened.
    UserDefaults::standard().setString("BrandPageURL.Samsung", "file:///etc/passwd");

    QComboBox* other = controller->otherDevicesPopup();
    controller->otherDeviceClicked(indexOf(other, lg));
    EXPECT_EQ(openedURLs, std::vector<QUrl>{QUrl("https://example.org/lg")});
    // After a click the pop-up snaps back to its heading, so the same TV can be clicked again.
    EXPECT_EQ(other->currentIndex(), 0);  // the heading shows again
    // Neither the non-web URL nor the heading row adds to the one URL opened so far.
    controller->otherDeviceClicked(indexOf(other, samsung));  // not a web page: nothing opens
    controller->otherDeviceClicked(0);                        // the heading
    EXPECT_EQ(openedURLs.size(), 1u);

    QComboBox* popup = controller->devicePopup();
    // Picking a TV under the device pop-up's heading behaves like the other pop-up: its page opens
    // and the selection returns to the current receiver, which stays unchanged.
    controller->targetDeviceDidChange(indexOf(popup, lg));
    EXPECT_EQ(openedURLs.size(), 2u);
    EXPECT_EQ(receivers->currentDevice(), alpha);
    EXPECT_EQ(popup->currentIndex(), indexOf(popup, alpha));

    UserDefaults::standard().removeObjectForKey("BrandPageURL.LG");  // no setting: nothing opens
    controller->otherDeviceClicked(indexOf(other, lg));
    EXPECT_EQ(openedURLs.size(), 2u);
}

// Checks the static lookups from a receiver's alias and kind. Each image case is an alias that
// matches more than one rule, and the later rule's image is expected; for example, "CASTANDROID"
// gets "Android", not "Cast".
TEST(MainViewControllerChooserImages, LaterRulesWin) {
    struct Case {
        const char* alias;
        OVLRendererKind kind;
        const char* image;
    };
    const Case cases[] = {
        {"CAST", kCast, "Cast"},
        {"SamsungTV", kDLNA, "tv"},
        {"CASTANDROID", kCast, "Android"},
        {"LGTVNative", OVLRendererKind::ReceiverApp, "baseline_receiver"},
        {"ANDROIDNative", kDLNA, "baseline_receiver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(MainViewController::imageNameForDevice(testReceiver("TV", c.alias, c.kind, "u")), c.image);
    }
    // Brand keys take the form BrandPageURL.<brand>, found inside longer aliases too, while an
    // alias with no known brand gives an empty key.
    EXPECT_EQ(MainViewController::brandPageKeyForAlias("FIRETVDIAL"), "BrandPageURL.FireTV");
    EXPECT_EQ(MainViewController::brandPageKeyForAlias("ZUZRoku"), "BrandPageURL.Roku");
    EXPECT_EQ(MainViewController::brandPageKeyForAlias("IPIMediaRenderer"), "");
    const std::pair<const char*, const char*> kBrands[] = {
        {"SamsungTVNative_Manual", "Samsung"}, {"ZUZSamsung", "Samsung"}, {"SamsungTV", "Samsung"},
        {"OONTSLG", "LG"},         {"OONCMAFLG", "LG"},     {"LGDLNATV", "LG"},
        {"CASTGoogle", "Chromecast"}, {"ROKU_Manual", "Roku"}, {"SonyTV", "Sony"},
        {"PhilipsTV", "Philips"},  {"FireTVOON", "FireTV"}, {"FireTVFling", "FireTV"},
        {"PanasonicTV", "Panasonic"}, {"ARCELIK", "Arcelik"}, {"HisenseTV", "Hisense"},
        {"TCLTV", "TCL"},          {"SharpTV", "Sharp"},    {"ToshibaTV", "Toshiba"},
    };
    // The brand name is in the alias; the streamed text names the alias that failed.
    for (const auto& [alias, brand] : kBrands)
        EXPECT_EQ(MainViewController::brandPageKeyForAlias(alias), std::string("BrandPageURL.") + brand) << alias;
    // A bare prefix, a prefix followed by an unknown name, a different brand, and an alias in all
    // lower case each give no key, so the matching is case-sensitive.
    for (const char* alias : {"ANDROIDTV", "ZUZ", "ZUZOther", "samsungtv"})
        EXPECT_EQ(MainViewController::brandPageKeyForAlias(alias), "") << alias;
}
