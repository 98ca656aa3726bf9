/*
 * Tests OVLMediaFiltering's registry of player devices, its per-value capability sets, resource
 * sorting and selection, photo size-tag lookup, named exceptions on misuse, mime and extension
 * mapping, list filtering, search, and concurrent use. The helpers build renderer devices and
 * resources from short literal descriptions. The fixture builds OVLMediaFiltering over one scratch
 * settings store. Rebuilding it over that store stands for a new process: the remembered device
 * order survives unless its key is removed. Assertions compare uuid, uri and objectID vectors so
 * that order is checked as well as membership.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLCodec.h"
#include "OVLModel/OVLMediaFiltering.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemList.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLModelException.h"
#include "fakes/LogCapture.h"
#include "fakes/ScratchSettings.h"
#include "platform/UserDefaults.h"

using namespace orv;

namespace {

using OptString = std::optional<std::string>;
using Resources = OVLMediaFiltering::ResourceList;

// Tests compare the returned pointers directly, so they rely on equal server strings giving the
// same codec pointer.
const OVLCodec* codec(const char* s) { return OVLCodec::codecWithServerString(s); }

// The friendly name is "TV " plus the uuid, or "TV ?" without one; the log check and
// titleOfPlayerDevice expect "TV A" for renderer("A").
std::shared_ptr<OVLRendererDevice> renderer(OptString uuid, std::vector<const OVLCodec*> codecs = {},
                                            std::vector<std::string> containers = {},
                                            std::vector<std::string> protocols = {}) {
    auto d = std::make_shared<OVLRendererDevice>();
    d->setUuid(uuid);
    d->setFriendlyName("TV " + uuid.value_or("?"));
    d->setSupportedCodecs(std::move(codecs));
    d->setSupportedContainers(std::move(containers));
    d->setSupportedProtocols(std::move(protocols));
    return d;
}

// Reporting Local as its type is what lets playerDevicesOfType and titleOfPlayerDevice tell this
// player apart from the renderers.
class LocalPlayer : public OVLRendererDevice {
public:
    OVLPlayerDeviceType deviceType() const override { return OVLPlayerDeviceType::Local; }
};

// Fields are in brace-initialisation order, so {"720", 1280, 720, 1000} fills uri, width, height
// and bitrate; omitted fields stay zero, null or nullopt.
struct Res {
    const char* uri;
    int64_t width = 0, height = 0, bitrate = 0;
    const char* codec = nullptr;
    OptString dlnaPN = std::nullopt;
    int64_t size = 0;
};

std::shared_ptr<OVLMediaItemResource> make(const Res& r) {
    auto out = std::make_shared<OVLMediaItemResource>();
    out->setUri(std::string(r.uri));
    out->setWidth(r.width);
    out->setHeight(r.height);
    out->setBitrate(r.bitrate);
    // A null codec leaves the resource with no codec at all, which is not the same as the "0/0/0"
    // codec, as the "big-none" and "mid-default" cases show.
    if (r.codec) out->setCodec(std::string_view(r.codec));
    out->setDLNA_PN(r.dlnaPN);
    out->setSize(r.size);
    return out;
}

Resources makeAll(std::initializer_list<Res> rs) {
    Resources out;
    for (const auto& r : rs) out.push_back(make(r));
    return out;
}

// A missing uri becomes "-" so it still takes a place in the compared vector.
std::vector<std::string> uris(const Resources& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r->uri().value_or("-"));
    return out;
}

std::vector<std::string> uuids(const std::vector<OVLMediaFiltering::DevicePtr>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d->uuid().value_or("-"));
    return out;
}

std::shared_ptr<OVLMediaItem> itemWith(const char* id, Resources resources,
                                       OVLMediaType type = OVLMediaType::Video) {
    auto item = OVLMediaItem::initWithID(id, OVLAppType::Generic, type);
    item->setMediaItemResourceList(std::move(resources));
    item->setTitle(id);
    return item;
}

// An absent list gives an empty vector, so "nothing filtered yet" and "nothing passed" compare
// alike.
std::vector<std::string> ids(const std::optional<OVLMediaItemList::ItemArray>& items) {
    std::vector<std::string> out;
    if (items)
        for (const auto& i : *items) out.push_back(i->objectID().value_or("-"));
    return out;
}

class OVLMediaFilteringTest : public ::testing::Test {
protected:
    void SetUp() override { restart(true); }

    // A new process: the registry is empty, the remembered order stays unless forgotten.
    void restart(bool forget) {
        // The old instance is destroyed before the key is removed and before a new one reads the
        // same settings.
        filtering_.reset();
        if (forget) settings().removeObjectForKey(OVLMediaFiltering::kKnownPlayerDevicesKey);
        filtering_ = std::make_unique<OVLMediaFiltering>(settings());
    }
    platform::UserDefaults& settings() { return *settings_; }
    OVLMediaFiltering& filtering() { return *filtering_; }
    // Reads the persisted uuid array; it is empty when the key is missing or does not hold an
    // array.
    std::vector<std::string> storedOrder() {
        std::vector<std::string> out;
        auto v = settings().objectForKey(OVLMediaFiltering::kKnownPlayerDevicesKey);
        if (const auto* a = v.array())
            for (const auto& s : *a) out.push_back(s.stringValue());
        return out;
    }

    fakes::ScratchSettings settings_;
    std::unique_ptr<OVLMediaFiltering> filtering_;
};

}  // namespace

// Registration places each device by its remembered uuid position, not by call order, and appends
// unknown uuids at the end.
TEST_F(OVLMediaFilteringTest, RegistrationFollowsTheRememberedOrder) {
    auto a = renderer("A"), b = renderer("B"), c = renderer("C");
    filtering().registerPlayerDevice(a);
    filtering().registerPlayerDevice(b);
    filtering().registerPlayerDevice(c);
    EXPECT_EQ(uuids(filtering().playerDevices()), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(storedOrder(), (std::vector<std::string>{"A", "B", "C"}));

    // Keeping the key means the new instance starts with the remembered order A, B, C, so C
    // registered first still lands after A.
    restart(false);
    filtering().registerPlayerDevice(c);
    filtering().registerPlayerDevice(a);
    EXPECT_EQ(uuids(filtering().playerDevices()), (std::vector<std::string>{"A", "C"}));
    filtering().registerPlayerDevice(b);
    EXPECT_EQ(uuids(filtering().playerDevices()), (std::vector<std::string>{"A", "B", "C"}));
    filtering().registerPlayerDevice(renderer("D"));
    EXPECT_EQ(uuids(filtering().playerDevices()), (std::vector<std::string>{"A", "B", "C", "D"}));

    // Marking B as last used moves it to the front both in the live list and in the stored order.
    filtering().setLastUsedPlayerDevice(b);
    EXPECT_EQ(uuids(filtering().playerDevices()), (std::vector<std::string>{"B", "A", "C", "D"}));
    EXPECT_EQ(storedOrder(), (std::vector<std::string>{"B", "A", "C", "D"}));

    filtering().unregisterPlayerDevice(a);
    EXPECT_EQ(uuids(filtering().playerDevices()), (std::vector<std::string>{"B", "C", "D"}));
    // Unregistering drops the device from playerDevices but keeps its uuid remembered, so a later
    // registration of A returns to its place after B.
    EXPECT_EQ(filtering().knownUUIDs(), (std::vector<std::string>{"B", "A", "C", "D"}));  // never shrinks

    // Without a uuid a device is registered but has no remembered place.
    filtering().registerPlayerDevice(renderer(std::nullopt));
    EXPECT_EQ(filtering().playerDevices().size(), 4u);
    EXPECT_EQ(filtering().knownUUIDs().size(), 4u);
}

// Registration logs the device and adds it to one set per codec, container and protocol it lists.
TEST_F(OVLMediaFilteringTest, CapabilitySetsFollowRegistrationUpdateAndRemoval) {
    auto a = renderer("A", {codec("1/1/1"), codec("2/2/2")}, {"mp4"}, {"http-get:*:video/mp4:*"});
    auto b = renderer("B", {codec("2/2/2")}, {"mkv"});
    {
        fakes::LogCapture log;
        filtering().registerPlayerDevice(a);
        EXPECT_TRUE(log.contains("PlayOut device registered: OVLRendererDevice {friendlyName=\"TV A\""));
        // The doubled backslashes match a literal backslash-n in the logged text, not a line
        // break.
        EXPECT_TRUE(log.contains("supported codecs:\\n(1/1/1, 2/2/2)\\nsupported containers:\\n(mp4)"));
    }
    filtering().registerPlayerDevice(b);
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingCodec(codec("2/2/2"))),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(filtering().playableProtocols().count("http-get:*:video/mp4:*"), 1u);

    // An update joins new values; values the device dropped still hold it.
    a->setSupportedCodecs({codec("3/3/3")});
    // After the update A lists only 3/3/3, yet the 1/1/1 set still holds A because updates only
    // add.
    filtering().updatePlayerDevice(a);
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingCodec(codec("3/3/3"))),
              (std::vector<std::string>{"A"}));
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingCodec(codec("1/1/1"))),
              (std::vector<std::string>{"A"}));

    // Removal leaves the sets of the device's current values and drops emptied ones.
    filtering().unregisterPlayerDevice(a);
    // At removal A's current codecs were only 3/3/3, so that set emptied and was dropped, while
    // the stale 1/1/1 set keeps its key.
    auto codecs = filtering().playableCodecs();
    EXPECT_EQ(codecs.count(codec("3/3/3")), 0u);
    EXPECT_EQ(codecs.count(codec("1/1/1")), 1u);
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingCodec(codec("2/2/2"))),
              (std::vector<std::string>{"B"}));
    EXPECT_EQ(filtering().playableContainers().count("mp4"), 0u);
    // True when any one listed codec is in the playable set; 9/9/9 alone is never registered, so
    // the second call is false.
    EXPECT_TRUE(filtering().codecListContainsPlayableCodec({codec("9/9/9"), codec("2/2/2")}));
    EXPECT_FALSE(filtering().codecListContainsPlayableCodec({codec("9/9/9")}));
}

// Order: larger frame first (1920x1200 before 1920x1080 before 1280x720); at equal size the lower
// bitrate first (4M before 8M); at equal bitrate a codec of "1/0/1" before "0/0/1" before none.
TEST_F(OVLMediaFilteringTest, ResourcesSortBySizeThenBitRateThenCodes) {
    auto sorted = OVLMediaFiltering::sortedResources(makeAll({
        {"720", 1280, 720, 1000},
        {"1080-8M", 1920, 1080, 8000000},
        {"1080-4M", 1920, 1080, 4000000},
        {"1080-4M-c1", 1920, 1080, 4000000, "0/0/1"},
        {"1080-4M-c1-v1", 1920, 1080, 4000000, "1/0/1"},
        {"tall", 1920, 1200, 9000000},
    }));
    EXPECT_EQ(uris(sorted),
              (std::vector<std::string>{"tall", "1080-4M-c1-v1", "1080-4M-c1", "1080-4M", "1080-8M", "720"}));
}

// Sorted, the list is big-other (1920x1080 at 1000), big-none (1920x1080 at 5000), mid-default,
// small-h264; each case picks the first entry the device accepts.
TEST_F(OVLMediaFilteringTest, BestResourceForOneDevice) {
    const auto resources = makeAll({
        {"small-h264", 1280, 720, 1000, "1/1/1"},
        {"big-other", 1920, 1080, 1000, "2/2/2"},
        {"big-none", 1920, 1080, 5000},
        {"mid-default", 1600, 900, 1000, "0/0/0"},
    });
    struct Case {
        const char* what;
        std::shared_ptr<OVLPlayerDevice> device;
        Resources resources;
        OptString chosen;
    };
    // A device with no codecs accepts the first sorted entry; one listing codecs accepts only
    // resources with a listed codec; an empty list or a null device gives no result.
    const Case cases[] = {
        {"device without codecs takes the first sorted", renderer("n"), resources, "big-other"},
        {"only the default codec", renderer("d", {codec("0/0/0")}), resources, "mid-default"},
        {"first sorted that the device lists", renderer("h", {codec("1/1/1"), codec("2/2/2")}), resources,
         "big-other"},
        {"no match", renderer("x", {codec("7/7/7")}), resources, std::nullopt},
        {"no resources", renderer("d", {codec("0/0/0")}), {}, std::nullopt},
        {"no device", nullptr, resources, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The static chooser and the item's own method are checked against the same expected uri,
        // so the two must stay in step.
        auto best = OVLMediaFiltering::bestResource(c.resources, c.device);
        EXPECT_EQ(best ? best->uri() : std::nullopt, c.chosen);
        auto item = itemWith("i", c.resources);
        auto viaItem = item->bestResourceForPlayerDevice(c.device);
        EXPECT_EQ(viaItem ? viaItem->uri() : std::nullopt, c.chosen);
    }
}

// Here the item picks against every registered device's codecs rather than one device.
TEST_F(OVLMediaFilteringTest, BestResourceForAnyRegisteredDevice) {
    auto item = itemWith("i", makeAll({{"a", 1920, 1080, 1, "1/1/1"}, {"b", 1280, 720, 1, "2/2/2"}}));
    auto chosen = [&] {
        auto r = item->bestResource(filtering());
        return r ? r->uri() : std::nullopt;
    };
    EXPECT_EQ(chosen(), "a");  // nothing registered: first sorted
    auto only2 = renderer("B", {codec("2/2/2")});
    filtering().registerPlayerDevice(only2);
    // With only 2/2/2 playable, "b" is chosen even though "a" sorts first.
    EXPECT_EQ(chosen(), "b");
    filtering().unregisterPlayerDevice(only2);
    EXPECT_TRUE(filtering().playableCodecs().empty());
    // With no playable codecs left the choice falls back to plain sort order, unlike a device
    // whose codecs match none (5/5/5), which gives no result.
    EXPECT_EQ(chosen(), "a");  // no codec left at all: first sorted again
    filtering().registerPlayerDevice(renderer("C", {codec("5/5/5")}));
    EXPECT_EQ(chosen(), std::nullopt);
    // An item with no resources gives a null resource rather than raising.
    EXPECT_EQ(OVLMediaItem::init()->bestResource(filtering()), nullptr);
}

// Photo resources are chosen by their DLNA_PN size tag, with fallbacks when the exact tag is
// absent.
TEST_F(OVLMediaFilteringTest, PhotoResourceBySizeTag) {
    struct Case {
        const char* what;
        Resources resources;
        OptString tag;
        int64_t index;
    };
    // MED without a MED entry falls back to SM. Without matching tags, the smallest positive size
    // among entries with no tag or an empty tag wins: b 500 and c 200 give c at index 3, and the
    // tagged size-10 entry is skipped. Otherwise index 0 is used, and -1 for an empty list.
    const Case cases[] = {
        {"MED falls back to SM",
         makeAll({{"tn", 0, 0, 0, nullptr, "JPEG_TN"}, {"sm", 0, 0, 0, nullptr, "JPEG_SM"}}), "MED", 1},
        {"LRG exact", makeAll({{"sm", 0, 0, 0, nullptr, "JPEG_SM"}, {"lrg", 0, 0, 0, nullptr, "JPEG_LRG"}}),
         "LRG", 1},
        {"untagged: smallest positive size",
         makeAll({{"a", 0, 0, 0, nullptr, std::nullopt, 0},
                  {"b", 0, 0, 0, nullptr, std::nullopt, 500},
                  {"tagged", 0, 0, 0, nullptr, "X_Y_Z", 10},
                  {"c", 0, 0, 0, nullptr, "", 200}}),
         "LRG", 3},
        {"TN finds nothing and nothing has a size", makeAll({{"a"}, {"b"}}), "TN", 0},
        {"an unknown tag", makeAll({{"a"}, {"b", 0, 0, 0, nullptr, "JPEG_XL"}}), "XL", 0},
        {"empty tag prefers LRG anywhere in the text",
         makeAll({{"med", 0, 0, 0, nullptr, "jpeg_med"}, {"lrg", 0, 0, 0, nullptr, "PNG_lrg_ICO"}}), "", 1},
        {"empty tag then MED",
         makeAll({{"sm", 0, 0, 0, nullptr, "JPEG_SM"}, {"med", 0, 0, 0, nullptr, "JPEG_MED"}}), "", 1},
        {"empty tag and neither", makeAll({{"sm", 0, 0, 0, nullptr, "JPEG_SM"}}), "", 0},
        {"empty list", {}, "LRG", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(OVLMediaFiltering::indexOfResource(c.resources, c.tag), c.index);
        auto found = OVLMediaFiltering::findResource(c.resources, c.tag);
        // The index is converted only when it is non-negative, so the -1 case compares against
        // null.
        EXPECT_EQ(found, c.index < 0 ? nullptr : c.resources[size_t(c.index)]);
    }
    auto tagged = makeAll({{"sm", 0, 0, 0, nullptr, "JPEG_SM"}, {"lrg", 0, 0, 0, nullptr, "JPEG_LRG"}});
    // Called without a tag, the lookup picks the JPEG_LRG entry in this list.
    EXPECT_EQ(OVLMediaFiltering::findResource(tagged)->uri(), "lrg");
    EXPECT_EQ(OVLMediaFiltering::findResourceWithDLNASize(tagged, "TN"), nullptr);
    fakes::LogCapture log;
    // This lookup logs its result, and the test checks that the logged text ends with the chosen
    // index.
    EXPECT_EQ(OVLMediaFiltering::findResourceIndexWithDLNASize(tagged, "SM"), 0);
    EXPECT_TRUE(log.contains("Final index:0"));
}

// Each exception's name and reason are compared as exact strings, spelling included, so any edit
// to that text breaks these checks. A reported name can differ from the called method, as with
// indexOfResource.
TEST_F(OVLMediaFilteringTest, MisuseRaisesNamedExceptions) {
    auto expectThrow = [](auto call, const char* name, const char* reason) {
        try {
            call();
            ADD_FAILURE() << "no exception for " << name;
        } catch (const OVLModelException& e) {
            EXPECT_EQ(e.name(), name);
            EXPECT_EQ(e.reason(), reason);
        }
    };
    // The null entry sits first, so checks that examine the first element raise before anything
    // else is looked at.
    Resources withNullFirst{nullptr, make({"a"})};
    Resources good = makeAll({{"a"}});
    // A nullopt size is refused, while an empty string is accepted and searches for LRG then MED.
    expectThrow([&] { OVLMediaFiltering::indexOfResource(good, std::nullopt); },
                "OVLMediaFiltering:indexOfBestIDevicePhotoResource", "size argument cannot be nil!");
    expectThrow([&] { OVLMediaFiltering::findResourceIndexWithDLNASize(good, std::nullopt); },
                "OVLMediaFiltering:findResourceIndexWithDLNASize", "size argument cannot be nil!");
    expectThrow([&] { OVLMediaFiltering::bestResource(withNullFirst, renderer("a")); },
                "OVLMediaFiltering:bestResource",
                "mediaResourceList objects doesn't conform to protocol OVLMediaResourceProto");
    expectThrow([&] { OVLMediaFiltering::findResource(withNullFirst, "LRG"); },
                "OVLMediaFiltering:bestIDevicePhotoResource",
                "mediaResourceList objects not conforms to protocol OVLMediaResourceProto");
    expectThrow([&] { filtering().filterForCurrentDevices(nullptr); },
                "OVLMediaFiltering:filterForCurrentDevice",
                "mediaItemList not conforms to protocol OVLMediaItemListProto");
    expectThrow([&] { OVLMediaFiltering::filterMatchingQuery(nullptr, "q", {}); },
                "OVLMediaFiltering:filterMatchingQuery",
                "mediaItemList not conforms to protocol OVLMediaItemListProto");
}

// The container is the lower-cased text after the first slash, cut at the next slash or semicolon,
// with mpeg mapped to mp3 and quicktime to mov; text without a slash gives "".
TEST_F(OVLMediaFilteringTest, ContainersOfMimeTypesAndExtensions) {
    struct Case {
        const char* mime;
        const char* container;
    };
    const Case cases[] = {
        {"audio/MPEG", "mp3"}, {"Video/QuickTime", "mov"},
        {"video/mp4", "mp4"},  {"video/mp4;codecs=avc1", "mp4"},
        {"nomime", ""},        {"a/b/c", "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OVLMediaFiltering::ContainerForMimeType(c.mime), c.container) << c.mime;

    // Unknown extensions map to the 0/0/0 codec; the "MKV" key set below still matches a lookup of
    // "mkv".
    EXPECT_EQ(filtering().CodecForExtension("mkv"), codec("0/0/0"));
    filtering().setContainersList({{"MKV", codec("4/4/4")}});
    EXPECT_EQ(filtering().CodecForExtension("mkv"), codec("4/4/4"));
    EXPECT_EQ(filtering().CodecForExtension("avi"), codec("0/0/0"));
}

// The second resource's extension is upper-case ".MKV", yet it matches the device's "mkv"
// container.
TEST_F(OVLMediaFilteringTest, FilteringAListForTheRegisteredDevices) {
    auto mp4 = [](const char* codecText) {
        auto r = make({"http://h/a.mp4", 0, 0, 0, codecText});
        r->setContentType("video/mp4");
        return r;
    };
    auto mkv = make({"http://h/b.MKV", 0, 0, 0, "8/8/8"});
    OVLMediaItemList list;
    list.addItem(itemWith("playable", {mp4("1/1/1")}));
    list.addItem(itemWith("mkv", {mkv}));
    list.addItem(itemWith("folder", {}, OVLMediaType::Container));

    // With no device registered, every item passes into the device list.
    filtering().filterForCurrentDevices(&list);
    EXPECT_EQ(ids(list.deviceMediaItemList()), (std::vector<std::string>{"playable", "mkv", "folder"}));

    filtering().registerPlayerDevice(renderer("A", {codec("1/1/1")}, {"mkv"}));
    struct Case {
        int32_t filterBy;
        bool withContainers;
        std::vector<std::string> passing;
    };
    // Against device A: filterBy 0 passes only the item with a codec A lists; 1 passes only the
    // mkv item; 2 passes all three; 7 passes none. The containers flag adds the container-typed
    // item.
    const Case cases[] = {
        {0, false, {"playable"}}, {0, true, {"playable", "folder"}},
        {1, false, {"mkv"}},      {2, false, {"playable", "mkv", "folder"}},
        {7, false, {}},           {7, true, {"folder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.filterBy << (c.withContainers ? " with containers" : ""));
        list.setFilterBy(c.filterBy);
        filtering().filterForCurrentDevices(&list, c.withContainers);
        EXPECT_EQ(ids(list.deviceMediaItemList()), c.passing);
    }
}

// A and B each play one of the item's two resources, so both count as capable.
TEST_F(OVLMediaFilteringTest, CapableDevicesForAnItem) {
    auto a = renderer("A", {codec("1/1/1")}, {"MP4"});
    auto b = renderer("B", {codec("2/2/2")}, {"mkv"});
    filtering().registerPlayerDevice(a);
    filtering().registerPlayerDevice(b);
    auto r1 = make({"http://h/a.mkv", 0, 0, 0, "2/2/2"});
    auto r2 = make({"http://h/a.mp4", 0, 0, 0, "1/1/1"});
    auto item = itemWith("i", {r1, r2});

    fakes::LogCapture log;
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingMediaItem(*item)),
              (std::vector<std::string>{"A", "B"}));
    // Required codecs are logged in resource order, r1's 2/2/2 before r2's 1/1/1.
    EXPECT_TRUE(log.contains("Players capable of playing \"i\" (required codecs: (2/2/2, 1/1/1)):"));
    // Containers are looked up lower-cased, and "MP4" was registered as given.
    EXPECT_EQ(uuids(filtering().playerDevicesCapableOfPlayingMediaItem(*item, 1)),
              (std::vector<std::string>{"B"}));

    EXPECT_TRUE(OVLMediaFiltering::canPlayMediaItem(*item, *a));
    EXPECT_FALSE(OVLMediaFiltering::canPlayMediaItem(*item, *renderer("C", {codec("3/3/3")})));
    // The direct container check accepts "mp4" for a device registered with "MP4".
    EXPECT_TRUE(OVLMediaFiltering::CanPlayContainer("mp4", *a));
    EXPECT_TRUE(OVLMediaFiltering::CanPlayMediaItemByExt(*item, a));
    // A matching extension alone is not enough: C lists mp4 but none of the item's codecs, and is
    // refused.
    EXPECT_FALSE(OVLMediaFiltering::CanPlayMediaItemByExt(*item, renderer("C", {codec("3/3/3")}, {"mp4"})));

    auto local = std::make_shared<LocalPlayer>();
    local->setFriendlyName("This Mac");
    // The local player has no uuid, so it is registered without a remembered place.
    filtering().registerPlayerDevice(local);
    EXPECT_EQ(filtering().playerDevicesOfType(OVLPlayerDeviceType::Local).size(), 1u);
    EXPECT_EQ(filtering().playerDevicesOfType(OVLPlayerDeviceType::Renderer).size(), 2u);
    // A local player is titled "This Mac or AirPlay" for a video item but plain "This Mac" for a
    // photo item; a renderer keeps its friendly name.
    EXPECT_EQ(OVLMediaFiltering::titleOfPlayerDevice(*local, *item), "This Mac or AirPlay");
    EXPECT_EQ(OVLMediaFiltering::titleOfPlayerDevice(*local, *itemWith("p", {}, OVLMediaType::Photo)),
              "This Mac");
    EXPECT_EQ(OVLMediaFiltering::titleOfPlayerDevice(*a, *item), "TV A");
}

// The callback gets each passing item with its index in the original list. Setting stop ends the
// walk, so yes2 is never seen.
TEST_F(OVLMediaFilteringTest, FilteringAListForOneDevice) {
    OVLMediaItemList list;
    list.addItem(itemWith("no", {make({"a", 0, 0, 0, "9/9/9"})}));
    list.addItem(itemWith("yes1", {make({"a", 0, 0, 0, "1/1/1"})}));
    list.addItem(itemWith("empty", {}));
    list.addItem(itemWith("yes2", {make({"a", 0, 0, 0, "1/1/1"})}));
    auto device = renderer("A", {codec("1/1/1")});
    std::vector<std::pair<std::string, uint64_t>> seen;
    // With true as the third argument the resource-less "empty" item is handed to the callback as
    // well; "no" is skipped for lacking codec 1/1/1.
    OVLMediaFiltering::filterMediaList(&list, device, true,
                                       [&](const auto& item, uint64_t index, bool& stop) {
                                           seen.emplace_back(*item->objectID(), index);
                                           stop = *item->objectID() == "empty";
                                       });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"yes1", 1}, {"empty", 2}}));
}

// Search runs over the device list, not the full list.
TEST_F(OVLMediaFilteringTest, Search) {
    OVLMediaItemList list;
    for (const char* id : {"red car", "blue boat", "green car"}) list.addItem(itemWith(id, {}));
    list.setDeviceMediaItemList(list.mediaItemList());
    std::vector<std::string> words;
    auto titleContains = [&](const std::string& word, const OVLMediaItemList::ItemPtr& item) {
        words.push_back(word);
        return item->title()->find(word) != std::string::npos;
    };
    // The query splits into words. For each item they are tried in order until one matches: "red
    // car" tries boat then red, "blue boat" stops at boat, and "green car" tries both and fails.
    // That gives the five calls checked below.
    list.filterMatchingQuery("boat red", titleContains);
    EXPECT_EQ(ids(list.searchMediaItemList()), (std::vector<std::string>{"red car", "blue boat"}));
    // Words are tried in order and the first true decides.
    EXPECT_EQ(words, (std::vector<std::string>{"boat", "red", "boat", "boat", "red"}));

    list.setDeviceMediaItemList(OVLMediaItemList::ItemArray{list.itemAtIndex(2)});
    // An empty query yields the device list as it stands, here only "green car".
    list.filterMatchingQuery("", titleContains);
    EXPECT_EQ(ids(list.searchMediaItemList()), (std::vector<std::string>{"green car"}));
}

TEST_F(OVLMediaFilteringTest, ChoosingFilteringAndRegisteringFromSeveralThreads) {
    // Items, lists and the registry lock in one order, so these never deadlock.
    auto item = itemWith("i", makeAll({{"a", 1920, 1080, 1, "1/1/1"}, {"b", 1280, 720, 1, "2/2/2"}}));
    OVLMediaItemList list;
    list.addItem(item);
    constexpr int kRounds = 300;
    // Every thread spins on this flag, so all four start their loops together and contend.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    auto run = [&](auto body) {
        // go is taken by reference and body by copy, since each thread outlives the run call that
        // made it.
        threads.emplace_back([&go, body] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) body(i);
        });
    };
    run([&](int) { (void)item->bestResource(filtering()); });
    run([&](int) { filtering().filterForCurrentDevices(&list); });
    // Resources are added when i is 0, 30, …, 270, so 10 additions over 300 rounds.
    run([&](int i) {
        item->setUri("http://h/x.mp4");
        if (i % 30 == 0) item->addResource(make({"c", 640, 480, 1, "2/2/2"}));
    });
    run([&](int i) {
        // Each round registers and then unregisters the same device, so the registry must be empty
        // once all threads finish.
        auto device = renderer("R" + std::to_string(i % 3), {codec("2/2/2")});
        filtering().registerPlayerDevice(device);
        filtering().unregisterPlayerDevice(device);
    });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(filtering().playerDevices().empty());
    // The two starting resources plus the 10 added give 12.
    EXPECT_EQ(item->itemResourcesCount(), 12);
}
