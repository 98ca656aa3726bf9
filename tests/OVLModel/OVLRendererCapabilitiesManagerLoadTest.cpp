/*
 * Covers where the manager's list comes from: the start-up load's order of cache, resource copy
 * and built-in text; the copy persisted on every apply and read at creation; a host-supplied
 * Base64 list; and downloads. Downloads go through a fake HTTP client that records each request
 * and applies an answer only when the test calls respond or fail, so every answer lands at a
 * chosen point. Most tests rebuild the fixture per case and read results through the alias the
 * gadget model resolves to, together with the cache file's text.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/CapabilitiesTestSupport.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeRendererRegistryLink.h"
#include "fakes/ScratchSettings.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using fakes::gadgetList;
using fakes::readText;
using fakes::writeText;

// A list cut off mid-element, which cannot be parsed.
constexpr const char* kDamaged = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Aliases</key><di";
// A well-formed list without an alias table, which the load treats as unusable.
const std::string kNoAliases =
    "<plist version=\"1.0\"><dict><key>RendererCapabilities</key><dict/></dict></plist>";

class OVLRendererCapabilitiesLoad : public fakes::CapabilitiesManagerFixture {};

// Which copy the start-up load takes, with damaged copies at each level.
TEST_F(OVLRendererCapabilitiesLoad, CacheThenResourceThenBuiltIn) {
    // Each case gives what is written to each location before creation and what the load should
    // end with.
    struct {
        const char* name;
        std::optional<std::string> cache;
        std::optional<std::string> bundle;
        std::optional<std::string> gadget;  // "Gadget" resolves to the loaded copy's alias
        bool standardList;                  // the built-in text was applied
    } const cases[] = {
        {"cache wins over the resource copy", gadgetList("CacheTV"), gadgetList("BundleTV"), "CacheTV",
         false},
        {"damaged cache: resource copy", std::string(kDamaged), gadgetList("BundleTV"), "BundleTV", false},
        {"cache without aliases: resource copy", kNoAliases, gadgetList("BundleTV"), "BundleTV", false},
        {"no cache: resource copy", std::nullopt, gadgetList("BundleTV"), "BundleTV", false},
        {"damaged cache and resource copy: built-in", std::string(kDamaged), std::string(kDamaged),
         std::nullopt, true},
        {"nothing at all: built-in", std::nullopt, std::nullopt, std::nullopt, true},
        {"empty files: built-in", std::string(), std::string(), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.cache) writeText(cachePath(), *c.cache);
        if (c.bundle) writeText(bundlePath(), *c.bundle);
        create();
        // The default load reports success even when it falls back to the built-in text.
        EXPECT_TRUE(manager_->setDefaultDevicesList());
        EXPECT_EQ(gadgetAlias(), c.gadget);
        fakes::TestDevice samsung({.modelName = "UE55ES8000"});
        // Only the built-in text resolves this model, so the comparison tells whether that text
        // was applied.
        EXPECT_EQ(manager_->aliasForRendererDevice(samsung) == "SamsungTV", c.standardList);
        // Some list is applied in every case.
        EXPECT_EQ(manager_->plistDict().has_value(), true);
    }
}

// Once the resource copy is loaded, the damaged cache is replaced with that copy's exact text.
TEST_F(OVLRendererCapabilitiesLoad, ResourceCopyReplacesTheCache) {
    writeText(cachePath(), kDamaged);
    writeText(bundlePath(), gadgetList("BundleTV", "3"));
    create();
    ASSERT_TRUE(manager_->setDefaultDevicesList());
    EXPECT_EQ(readText(cachePath()), readText(bundlePath()));
}

// A damaged resource copy never overwrites the cache, even when the cache itself lacked its alias
// table.
TEST_F(OVLRendererCapabilitiesLoad, DamagedResourceCopyLeavesTheCacheFile) {
    writeText(cachePath(), kNoAliases);
    writeText(bundlePath(), kDamaged);
    create();
    ASSERT_TRUE(manager_->setDefaultDevicesList());
    EXPECT_EQ(readText(cachePath()), kNoAliases);
}

TEST_F(OVLRendererCapabilitiesLoad, EveryApplyIsPersistedAndReadAtCreation) {
    create();
    // Every apply, the built-in text included, is written to the persisted path.
    ASSERT_FALSE(fs::exists(persistedPath()));
    ASSERT_TRUE(manager_->setDefaultDevicesList());
    ASSERT_TRUE(fs::exists(persistedPath()));
    EXPECT_FALSE(fs::exists(cachePath()));  // only downloads and the resource copy fill the cache

    // A new manager starts from the persisted copy before any start-up load.
    create();
    fakes::TestDevice samsung({.modelName = "UE55ES8000"});
    EXPECT_EQ(manager_->aliasForRendererDevice(samsung), "SamsungTV");
    EXPECT_EQ(manager_->aliases().size(), 67u);

    // A list applied from data is persisted as well, so the next manager starts with it and no
    // longer knows the standard list's models.
    ASSERT_TRUE(manager_->setDevicesListFromData(gadgetList("GadgetTV")));
    create();
    EXPECT_EQ(gadgetAlias(), "GadgetTV");
    EXPECT_EQ(manager_->aliasForRendererDevice(samsung), std::nullopt);
}

// The user copy wins whenever it exists, even damaged (the start-up load rewrites it then).
TEST_F(OVLRendererCapabilitiesLoad, PersistedCopyIsTheUserOneElseTheShippedOne) {
    struct {
        const char* name;
        std::optional<std::string> user;
        std::optional<std::string> shipped;
        std::optional<std::string> gadget;
    } const cases[] = {
        {"user copy first", gadgetList("UserTV"), gadgetList("ShippedTV"), "UserTV"},
        {"no user copy", std::nullopt, gadgetList("ShippedTV"), "ShippedTV"},
        {"damaged user copy", std::string(kDamaged), gadgetList("ShippedTV"), std::nullopt},
        {"user copy without aliases", kNoAliases, gadgetList("ShippedTV"), std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.user) writeText(persistedPath(), *c.user);
        if (c.shipped) writeText(root_ / "resources" / "RendererCapabilities.plist", *c.shipped);
        // Only creation runs here, so the result reflects the persisted copy read at construction.
        // A damaged or alias-less user copy leaves nothing resolving, because the shipped copy is
        // not used in its place.
        create();
        EXPECT_EQ(gadgetAlias(), c.gadget);
    }
}

TEST_F(OVLRendererCapabilitiesLoad, SupportFolderBlockedByAFile) {
    // A plain file sits where the support folder would be, so nothing can be written beneath it.
    writeText(libraryPath() / "OVLDLNA", "a file, not a folder");
    create();
    EXPECT_TRUE(manager_->setDefaultDevicesList());  // the built-in text still loads
    const auto list = manager_->plistDict();
    ASSERT_TRUE(list);
    // Writing the cache fails both with a list and with none, and the failure is reported by
    // returning false.
    EXPECT_FALSE(manager_->writeToCachePList(&*list));
    EXPECT_FALSE(manager_->writeToCachePList(nullptr));
}

// A host-supplied list arrives as Base64 text; the registry then offers its unsupported
// receivers again (on its own loop), also when the local-settings switch keeps the list out.
TEST_F(OVLRendererCapabilitiesLoad, HostSuppliedList) {
    const std::string gadget = gadgetList("HostTV");
    // The encoded length is four characters per three input bytes, rounded up, plus one for the
    // terminator that EVP_EncodeBlock writes; for example, 10 bytes need 4*4+1 = 17. The returned
    // count excludes the terminator, so the resize trims it off.
    std::string base64(4 * ((gadget.size() + 2) / 3) + 1, '\0');
    base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                  reinterpret_cast<const unsigned char*>(gadget.data()), int(gadget.size())));
    struct {
        const char* name;
        std::string text;
        const char* localSettings;  // value of the switch, or unset
        // The switch is matched exactly, so 'YES' and '1' keep the list out but 'yes' does not.
        std::optional<std::string> alias;
    } const cases[] = {
        {"applied", base64, nullptr, "HostTV"},
        {"switch set to YES keeps it out", base64, "YES", std::nullopt},
        {"switch set to 1 keeps it out", base64, "1", std::nullopt},
        {"other switch values do not", base64, "yes", "HostTV"},
        {"not Base64", "@@not base64@@", nullptr, std::nullopt},
        {"Base64 of no list", "aGVsbG8=", nullptr, std::nullopt},
    };
    auto registry = std::make_shared<fakes::FakeRendererRegistryLink>();
    // Counts recheck calls in the fake registry's log. The registry is shared by all cases, so
    // each case compares against the count taken before its own load.
    auto rechecks = [&] {
        const auto calls = registry->log().calls();
        return std::count(calls.begin(), calls.end(), "recheckUnsupportedDevices");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The switch is set or cleared before the manager for this case is created.
        if (c.localSettings)
            setenv("OVLLocalUPnPSettings", c.localSettings, 1);
        else
            unsetenv("OVLLocalUPnPSettings");
        TearDown();
        SetUp();
        create();
        manager_->setRegistryLink(registry);
        const auto before = rechecks();
        manager_->loadDeviceCapabilities(c.text);
        // The registry is asked once per load, even when the list is kept out or the text is not
        // Base64.
        EXPECT_EQ(rechecks(), before + 1);
        EXPECT_EQ(gadgetAlias(), c.alias);
    }

    // Without a registry there is nobody to ask; the list still applies.
    unsetenv("OVLLocalUPnPSettings");
    manager_->setRegistryLink({});
    manager_->loadDeviceCapabilities(base64);
    EXPECT_EQ(gadgetAlias(), "HostTV");
}

// ---- download ----

class OVLRendererCapabilitiesDownload : public fakes::CapabilitiesManagerFixture {
protected:
    static constexpr const char* kURL = "https://caps.example.test/capabilities.plist?key=secret";

    // Builds a manager whose download goes to the given address through the fake client; plain
    // HTTP to loopback stays off unless asked for.
    OVLRendererCapabilitiesManager& createDownloading(std::string url = kURL, bool allowLoopback = false) {
        auto c = configuration();
        c.httpClient = http_;
        c.capabilitiesURL = std::move(url);
        c.allowPlainHttpToLoopback = allowLoopback;
        return create(std::move(c));
    }

    // Looped tests replace it per case, so that each case's requests start again at index zero.
    std::shared_ptr<fakes::FakeHttpClient> http_ = std::make_shared<fakes::FakeHttpClient>();
};

// The cached list is applied at once, before any answer arrives. Respond then applies a valid
// answer within the call, which is why the check right after it already sees the new alias.
TEST_F(OVLRendererCapabilitiesDownload, NewerListReplacesCacheAndTables) {
    writeText(cachePath(), gadgetList("OldTV", "1"));
    createDownloading();
    ASSERT_TRUE(manager_->setDefaultDevicesList());
    EXPECT_EQ(gadgetAlias(), "OldTV");
    ASSERT_EQ(http_->requestCount(), 1u);
    EXPECT_EQ(http_->request(0).url, kURL);
    EXPECT_EQ(http_->request(0).method, "GET");
    // The request caps the response size at no more than the manager's download limit.
    EXPECT_LE(http_->request(0).maxResponseBytes, OVLRendererCapabilitiesManager::kMaxDownloadBytes);

    http_->respond(0, 200, gadgetList("NewTV", "2"));  // no resource copy: any valid download is newer
    EXPECT_EQ(gadgetAlias(), "NewTV");
    EXPECT_EQ(manager_->plistDict()->find("version")->stringValue(), "2");
    // The cache file now holds the download, so the next start begins with it.
    create();
    ASSERT_TRUE(manager_->setDefaultDevicesList());
    EXPECT_EQ(gadgetAlias(), "NewTV");
    // No temporary file is left beside the cache after the download is stored.
    EXPECT_FALSE(fs::exists(cachePath().parent_path() / "tmp_capabilities.plist"));
}

// Each answer is refused on its own ground: a failing status even with a valid body, an empty or
// unparsable body, a list that is no dictionary or lacks its alias table, or a final address that
// fell back to plain HTTP. In every case the cache file and the applied list must stay as they
// were.
TEST_F(OVLRendererCapabilitiesDownload, UnusableAnswersAreRefusedAndTheCacheStays) {
    struct {
        const char* name;
        int status;  // 0: transport failure
        std::string body;
        std::string effectiveUrl;
    } const cases[] = {
        {"transport failure", 0, "", ""},
        {"server error with a valid list", 500, gadgetList("NewTV", "9"), ""},
        {"not found", 404, "<html>missing</html>", ""},
        {"empty body", 200, "", ""},
        {"not a property list", 200, "<html>hello</html>", ""},
        {"cut short", 200, kDamaged, ""},
        {"not a dictionary", 200, "<plist version=\"1.0\"><array/></plist>", ""},
        {"no alias table", 200, kNoAliases, ""},
        {"redirected to plain HTTP", 200, gadgetList("NewTV", "9"),
         "http://caps.example.test/capabilities.plist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // A new fake client per case, so the only request of each case is at index zero.
        http_ = std::make_shared<fakes::FakeHttpClient>();
        const std::string oldCache = gadgetList("OldTV", "1");
        writeText(cachePath(), oldCache);
        createDownloading();
        ASSERT_TRUE(manager_->setDefaultDevicesList());
        ASSERT_EQ(http_->requestCount(), 1u);
        if (c.status == 0)
            http_->fail(0, "Could not resolve host");
        else
            http_->respond(0, c.status, c.body, c.effectiveUrl);
        EXPECT_EQ(readText(cachePath()), oldCache);
        EXPECT_EQ(gadgetAlias(), "OldTV");
    }
}

// The resource copy decides whether a download is new: its version must be lower.
TEST_F(OVLRendererCapabilitiesDownload, VersionAgainstTheResourceCopy) {
    // Versions compare part by part as numbers: '10' beats '9', and '1.10' beats '1.9' because its
    // second part, 10, exceeds 9. A missing version on either side keeps the resource copy.
    struct {
        const char* name;
        const char* bundleVersion;
        const char* downloadVersion;
        bool downloadWins;
    } const cases[] = {
        {"higher", "3", "4", true},
        {"numbers, not letters", "9", "10", true},
        {"dotted", "1.9", "1.10", true},
        {"lower", "3", "2", false},
        {"equal", "3", "3", false},
        {"download without version", "3", "", false},
        {"resource copy without version", "", "4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        http_ = std::make_shared<fakes::FakeHttpClient>();
        writeText(bundlePath(), gadgetList("BundleTV", c.bundleVersion));
        createDownloading();
        ASSERT_TRUE(manager_->setDefaultDevicesList());
        http_->respond(0, 200, gadgetList("DownloadTV", c.downloadVersion));
        EXPECT_EQ(gadgetAlias(), c.downloadWins ? "DownloadTV" : "BundleTV");
        const std::string cache = readText(cachePath());
        EXPECT_EQ(cache.find("DownloadTV") != std::string::npos, c.downloadWins);
        // A losing download leaves the cache holding the resource copy that the start-up load
        // wrote there.
        if (!c.downloadWins) {
            EXPECT_EQ(cache, readText(bundlePath()));
        }
    }
}

// A request is sent only for HTTPS, with the scheme in any case, or for plain HTTP to a loopback
// address when the test setting allows it. An empty address turns downloading off.
TEST_F(OVLRendererCapabilitiesDownload, AddressRules) {
    struct {
        const char* name;
        std::string url;
        bool allowLoopback;
        bool sent;
    } const cases[] = {
        {"HTTPS", "https://caps.example.test/list.plist", false, true},
        {"scheme in capitals", "HTTPS://caps.example.test/list.plist", false, true},
        {"empty: download off", "", false, false},
        {"plain HTTP", "http://caps.example.test/list.plist", false, false},
        {"plain HTTP to loopback needs the test setting", "http://127.0.0.1:8080/list.plist", false, false},
        {"plain HTTP to loopback with the test setting", "http://127.0.0.1:8080/list.plist", true, true},
        {"the test setting opens no other host", "http://caps.example.test/list.plist", true, false},
        {"another scheme", "ftp://caps.example.test/list.plist", false, false},
        {"no address", "not a url", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_ = std::make_shared<fakes::FakeHttpClient>();
        createDownloading(c.url, c.allowLoopback);
        // A download starts on this call alone, with no start-up load before it.
        manager_->updateCapabilitiesPList();
        EXPECT_EQ(http_->requestCount(), c.sent ? 1u : 0u);
    }
}

// With no address in the configuration, the address is read from the settings at each update, so a
// value set later is used by the next call.
TEST_F(OVLRendererCapabilitiesDownload, AddressComesFromTheSettings) {
    fakes::ScratchSettings settings;
    auto c = configuration();
    c.httpClient = http_;
    c.capabilitiesURL.reset();
    c.settings = settings.get();
    create(std::move(c));
    manager_->updateCapabilitiesPList();
    EXPECT_EQ(http_->requestCount(), 0u);  // empty by default
    settings->setString(OVLRendererCapabilitiesManager::kCapabilitiesURLKey, "https://caps.example.test/x.plist");
    manager_->updateCapabilitiesPList();
    ASSERT_EQ(http_->requestCount(), 1u);
    EXPECT_EQ(http_->request(0).url, "https://caps.example.test/x.plist");
    // The manager was given the settings object, so it is destroyed before that object goes out of
    // scope.
    manager_.reset();
}

// An answer that arrives after the manager is destroyed is dropped and writes no cache file.
TEST_F(OVLRendererCapabilitiesDownload, AnswerAfterTheManagerIsGoneIsIgnored) {
    createDownloading();
    manager_->updateCapabilitiesPList();
    manager_.reset();
    http_->respond(0, 200, gadgetList("NewTV", "2"));
    EXPECT_FALSE(fs::exists(cachePath()));
}

// The answer arrives on the client's own thread while other threads read the tables
// (meant for the sanitizer builds: readers must never see a table being replaced).
TEST_F(OVLRendererCapabilitiesDownload, TablesSwapUnderReaders) {
    createDownloading();
    ASSERT_TRUE(manager_->setDefaultDevicesList());
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            // Readers keep going until the answer is applied and at least 100 lookups have run in
            // total, so their reads overlap the table swap.
            while (!done || lookups < 100) {
                fakes::TestDevice philips({.friendlyName = "Philips"});
                if (auto row = manager_->getCapabilitiesForDevice(philips))
                    row->getCapabilitiesForMediaType(1);
                fakes::TestDevice gadget({.modelName = "Gadget"});
                manager_->mappedPath("a.png", gadget);
                ++lookups;
            }
        });
    }
    // The answer is applied on a thread of its own, the way the real client delivers it.
    std::thread network([&] { http_->respond(0, 200, gadgetList("NewTV", "2")); });
    network.join();
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(gadgetAlias(), "NewTV");
    fakes::TestDevice philips({.friendlyName = "Philips"});
    EXPECT_EQ(manager_->getCapabilitiesForDevice(philips), nullptr);  // no row survives a new list
}

}  // namespace
}  // namespace orv
