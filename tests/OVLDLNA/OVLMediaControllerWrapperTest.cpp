#include "OVLDLNA/OVLMediaControllerWrapper.h"

#include <gtest/gtest.h>

#include "OVLDLNA/OVLUPnPServiceWrapper.h"
#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/FakeUPnPServiceWrapper.h"

using namespace orv;

TEST(OVLMediaControllerWrapper, DefaultRegistryComesFromTheInstalledProvider) {
    OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
    OVLMediaControllerWrapper::setFactory(nullptr);
    OVLUPnPServiceWrapper::setFactory(nullptr);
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
    EXPECT_EQ(OVLMediaControllerWrapper::defaultWrapper(), first);
    EXPECT_EQ(created, 1);

    OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
    OVLMediaControllerWrapper::setFactory(nullptr);
    OVLUPnPServiceWrapper::setFactory(nullptr);
}

TEST(OVLMediaControllerWrapper, FakeRegistryAnnouncesItsListAsTheRealOneDoes) {
    fakes::FakeMediaControllerWrapper registry;
    int announcements = 0;
    auto sub = registry.observeDevicesList([&](const auto&) { ++announcements; });
    registry.addDevice("a");
    registry.addDevice("b");
    EXPECT_TRUE(registry.setCurrentDeviceWithUUID("b", false));
    EXPECT_FALSE(registry.setCurrentDeviceWithUUID("gone", false));
    EXPECT_EQ(registry.noLongerAvailableAlerts(), 1);
    registry.removeDevice("a");
    EXPECT_EQ(registry.currentUUID(), "b");  // the current receiver follows its record
    registry.removeDevice("b");
    EXPECT_EQ(registry.currentDevice(), nullptr);
    EXPECT_EQ(announcements, 5);  // two additions, one selection, two removals
}
