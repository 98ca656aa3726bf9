/*
 * Checks that a setting changed in the popover reaches the next mirroring session, on the test
 * rig's scratch settings and not the process-wide ones. The rig's pipeline factory is replaced by
 * one that only captures the settings snapshot it is given. The test turns the fill-TV-screen
 * option off, ticks it through the mirroring tab's checkbox, then starts mirroring to a TV and
 * reads the captured snapshot.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <memory>
#include <optional>

#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringSettingsKeys.h"
#include "app/ui/MainViewController.h"
#include "app/ui/MirroringMainViewHooks.h"
#include "app/ui/MirroringScreenVC.h"
#include "fakes/ApplicationTestRig.h"
#include "fakes/QtTestApplication.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

// The popover and the engine on the rig's scratch settings: what the user chooses in the one is
// what the other's next session is built with, and the process's own settings are left alone.
TEST(PopoverSettings, AChoiceMadeInThePopoverIsWhatTheNextSessionReads) {
    fakes::qtTestApplication();
    auto& processSettings = platform::UserDefaults::standard();
    // Read before anything runs, so the end of the test can show the process settings still hold
    // it.
    const bool processFill = processSettings.boolForKey(kFillTvScreenKey);

    std::optional<MirroringSettingsSnapshot> session;
    fakes::ApplicationTestRig::Options options;
    // Called when the engine builds a session; it keeps a copy of the settings snapshot and
    // returns an empty pipeline, since only what the session was built with is checked.
    options.makePipeline = [&session](const MirroringEngine::PipelineSetup& setup) {
        session = setup.settings;
        return std::shared_ptr<MirroringPipeline>();
    };
    fakes::ApplicationTestRig rig(std::move(options));
    // Starting from false means a single click must turn it on, which the unchecked box below
    // confirms first.
    rig.settings().setBool(kFillTvScreenKey, false);

    auto& root = rig.root();
    auto hooks =
        std::make_shared<MirroringMainViewHooks>(rig.engine(), *root.audioDriverManager(), root.analytics());
    hooks->setReceiverManager(rig.receivers());
    // The view is given rig.settings(), the same store the engine reads, so the click must land
    // there.
    auto view = MainViewController::create(rig.mainLoop, root.devicesAndMedia(),
                                           {.hooks = hooks,
                                            .center = &platform::NotificationCenter::defaultCenter(),
                                            .settings = &rig.settings()});
    view->showPopover();
    rig.mainLoop.runUntilIdle();
    auto* tab = dynamic_cast<MirroringScreenVC*>(view->currentTabViewSubviewVC());
    ASSERT_NE(tab, nullptr);
    ASSERT_FALSE(tab->scaleDisplayCheckbox()->isChecked());
    tab->scaleDisplayCheckbox()->click();
    rig.mainLoop.runUntilIdle();
    view->closePopover();

    auto tv = std::make_shared<OVLRendererDevice>();
    tv->setUuid(std::string("popover-settings-tv"));
    tv->setFriendlyName(std::string("Living Room"));
    // Mirroring to this device is what makes the engine build a session and so call makePipeline.
    rig.mirrorTo(tv);

    ASSERT_TRUE(session) << "the engine built no session";
    EXPECT_TRUE(session->fillTvScreen);
    // Unchanged process settings show the click went only to the rig's store.
    EXPECT_EQ(processSettings.boolForKey(kFillTvScreenKey), processFill);
}

}  // namespace
}  // namespace orv
