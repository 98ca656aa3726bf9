#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"

#include <gtest/gtest.h>

#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

ServiceDescription service(const std::string& uuid, const std::string& address) {
    ServiceDescription s(address, uuid);
    s.serviceId = "webOS TV";
    s.friendlyName = "TV " + uuid;
    return s;
}

class LGTVWSFinderImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        LGTVWSFinderImpl::Config c;
        c.loop = &loop_;
        c.maxDevices = 2;
        c.device.receiverAppID = "vuzoviz001";
        c.device.addMediaRenderer = [this](const std::shared_ptr<OVLRendererDevice>& d) {
            calls_.push_back("add " + d->uuid().value_or("nil") + " " + d->alias().value_or("nil"));
        };
        c.removeDeviceWithUUID = [this](const std::string& uuid) { calls_.push_back("remove " + uuid); };
        c.currentDevice = [] { return std::shared_ptr<OVLRendererDevice>(); };
        c.makeCurrent = [this](const std::string& uuid) { calls_.push_back("current " + uuid); };
        finder_ = LGTVWSFinderImpl::create(c);
    }

    platform::ManualRunLoop loop_;
    std::vector<std::string> calls_;
    std::shared_ptr<LGTVWSFinderImpl> finder_;
};

TEST_F(LGTVWSFinderImplTest, OneDevicePerTVTakingOverItsDLNARendererUntilItsAppIsFound) {
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    ASSERT_EQ(finder_->devices().size(), 1u);
    auto tv = finder_->devices().front();
    EXPECT_EQ(finder_->deviceWithHost("10.0.0.7"), tv);
    EXPECT_EQ(finder_->deviceWithHost("10.0.0.8"), nullptr);

    auto renderer = std::make_shared<OVLRendererDevice>();
    renderer->setUuid(std::string("dlna-1"));
    renderer->setHost(std::string("10.0.0.7"));
    EXPECT_EQ(finder_->FindNativePlayerOnDevice(renderer), tv);
    EXPECT_EQ(tv->uuid(), "dlna-1");
    EXPECT_EQ(tv->alias(), "LGDLNATV");
    EXPECT_EQ(finder_->FindNativePlayerOnDevice(tv), tv);
    auto elsewhere = std::make_shared<OVLRendererDevice>();
    elsewhere->setHost(std::string("10.0.0.9"));
    EXPECT_EQ(finder_->FindNativePlayerOnDevice(elsewhere), elsewhere);

    finder_->LGTVWSDeviceDidBecomeActive(tv);
    finder_->LGTVWSDeviceDidBecomeActive(tv);  // once
    EXPECT_EQ(calls_, (std::vector<std::string>{"remove dlna-1", "add tv-1 LGTVNative"}));

    finder_->didLoseWebOSService(service("tv-1", "10.0.0.7"));
    EXPECT_EQ(calls_.back(), "remove tv-1");
    EXPECT_TRUE(finder_->devices().empty());
}

TEST_F(LGTVWSFinderImplTest, TheNumberOfTVsIsCappedAndAMovedTVGetsANewDevice) {
    for (const char* uuid : {"a", "b", "c"}) finder_->didFindWebOSService(service(uuid, std::string("10.0.0.") + uuid));
    EXPECT_EQ(finder_->devices().size(), 2u);
    auto before = finder_->deviceWithHost("10.0.0.a");
    finder_->didFindWebOSService(service("a", "10.0.0.50"));
    EXPECT_EQ(finder_->deviceWithHost("10.0.0.a"), nullptr);
    ASSERT_NE(finder_->deviceWithHost("10.0.0.50"), nullptr);
    EXPECT_NE(finder_->deviceWithHost("10.0.0.50"), before);
}

TEST_F(LGTVWSFinderImplTest, AnAppMessageWithoutACurrentReceiverActivatesThenChoosesItsTVOnlyFromThatTV) {
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    auto tv = finder_->devices().front();
    const platform::ValueDictionary playing{{"status", "playing"}};
    finder_->routeMessage("10.0.0.7", "10.0.0.9", playing);
    finder_->routeMessage("10.0.0.8", "10.0.0.8", playing);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(tv->playbackState(), ReceiverPlaybackState::None);

    finder_->routeMessage("10.0.0.7", "10.0.0.7", playing);
    EXPECT_TRUE(tv->isActive());
    EXPECT_EQ(tv->playbackState(), ReceiverPlaybackState::Playing);
    finder_->routeMessage("10.0.0.7", "10.0.0.7", {{"status", "paused"}});
    EXPECT_EQ(tv->playbackState(), ReceiverPlaybackState::Paused);
    EXPECT_EQ(calls_, (std::vector<std::string>{"add tv-1 LGTVNative", "current tv-1"}));
}

}  // namespace
}  // namespace orv
