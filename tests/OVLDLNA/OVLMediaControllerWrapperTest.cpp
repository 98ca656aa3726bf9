/*
 * Tests the static hooks that supply OVLMediaControllerWrapper's shared instance and its
 * factories, the OVLRendererRegistryLink that follows the installed provider, and the fake
 * registry's list announcements. The hooks are process-wide, so each test that sets them clears
 * them to nullptr before it ends, which keeps later tests from seeing them.
 */
#include "OVLDLNA/OVLMediaControllerWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "OVLDLNA/OVLUPnPServiceWrapper.h"
#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/FakeMediaRenderer.h"
#include "fakes/FakeUPnPServiceWrapper.h"

using namespace orv;

TEST(OVLMediaControllerWrapper, DefaultRegistryComesFromTheInstalledProvider) {
    OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
    OVLMediaControllerWrapper::setFactory(nullptr);
    OVLUPnPServiceWrapper::setFactory(nullptr);
    // With every hook cleared, the accessors give nullptr rather than building anything.
    EXPECT_EQ(OVLMediaControllerWrapper::defaultWrapper(), nullptr);
    EXPECT_EQ(OVLMediaControllerWrapper::initWithMediaController(nullptr), nullptr);
    EXPECT_EQ(OVLUPnPServiceWrapper::create(), nullptr);

    // The service manager's provider creates the engine and the registry on first use, from
    // inside defaultWrapper(): that must not lock up.
    OVLUPnPServiceWrapper::setFactory([] { return std::make_shared<fakes::FakeUPnPServiceWrapper>(); });
    OVLMediaControllerWrapper::setFactory(
        [](std::shared_ptr<OVLMediaController>) { return std::make_shared<fakes::FakeMediaControllerWrapper>(); });
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    int created = 0;
    // The provider builds the registry lazily, counting each build, and returns the stored one
    // after that.
    OVLMediaControllerWrapper::setDefaultWrapperProvider([&] {
        if (!registry) {
            ++created;
            auto engine = OVLUPnPServiceWrapper::create();
            registry = OVLMediaControllerWrapper::initWithMediaController(engine->mediaController());
        }
        return registry;
    });
    auto first = OVLMediaControllerWrapper::defaultWrapper();
    ASSERT_NE(first, nullptr);
    // A second call returns the same instance, and the provider has built only once.
    EXPECT_EQ(OVLMediaControllerWrapper::defaultWrapper(), first);
    EXPECT_EQ(created, 1);

    OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
    OVLMediaControllerWrapper::setFactory(nullptr);
    OVLUPnPServiceWrapper::setFactory(nullptr);
}

// The layers below the registry reach it only through the link its provider installs.
TEST(OVLMediaControllerWrapper, InstallingTheRegistryAlsoInstallsItForTheLayersBelow) {
    auto registry = std::make_shared<fakes::FakeMediaControllerWrapper>();
    OVLMediaControllerWrapper::setDefaultWrapperProvider([registry] { return registry; });
    auto link = OVLRendererRegistryLink::registry();
    ASSERT_EQ(link, registry);
    // No renderer is set yet, so the link reports no friendly name.
    EXPECT_EQ(link->currentRendererFriendlyName(), std::nullopt);

    auto renderer = std::make_shared<fakes::FakeMediaRenderer>();
    renderer->setFriendlyName("Living Room TV");
    registry->setCurrentMediaRenderer(renderer);
    EXPECT_EQ(link->currentRendererFriendlyName(), "Living Room TV");
    link->recheckUnsupportedDevices();
    const auto calls = registry->calls();
    // The link forwards the call to the registry exactly once, as recorded in the fake's call
    // list.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "recheckUnsupportedDevices"), 1);

    OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
    // Clearing the provider also clears what the link returns.
    EXPECT_EQ(OVLRendererRegistryLink::registry(), nullptr);
}

TEST(OVLMediaControllerWrapper, FakeRegistryAnnouncesItsListAsTheRealOneDoes) {
    fakes::FakeMediaControllerWrapper registry;
    int announcements = 0;
    auto sub = registry.observeDevicesList([&](const auto&) { ++announcements; });
    registry.addDevice("a");
    registry.addDevice("b");
    EXPECT_TRUE(registry.setCurrentDeviceWithUUID("b", false));
    // An unknown UUID fails and raises one no-longer-available alert, and it is not announced.
    EXPECT_FALSE(registry.setCurrentDeviceWithUUID("gone", false));
    EXPECT_EQ(registry.noLongerAvailableAlerts(), 1);
    registry.removeDevice("a");
    EXPECT_EQ(registry.currentUUID(), "b");  // the current receiver follows its record
    registry.removeDevice("b");
    // Removing the current device leaves no current device.
    EXPECT_EQ(registry.currentDevice(), nullptr);
    EXPECT_EQ(announcements, 5);  // two additions, one selection, two removals
}
