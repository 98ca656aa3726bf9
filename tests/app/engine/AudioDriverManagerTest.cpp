/*
 * Exercises AudioDriverManager's driver list: OS version bounds, which drivers count as valid and
 * in what order, the support page it offers, where the list is loaded from, the refresh from the
 * server, and list equality. Each test builds managers through the fixture, which wires a
 * FakeHttpClient, a UserDefaults file and a support directory under ORVANELLE_HOME. A manager
 * sends one request when it is created and another on each updateAudioDriversListFromServer call.
 * It reads the cache file audiodrivers_OVL.json at creation and on loadAudioDriversListFromCache.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/engine/AudioDriverManager.h"
#include "fakes/SourceTree.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using platform::Bytes;

// Answers every request from a thread of its own, as the libcurl client does.
class FakeHttpClient : public platform::HttpClient {
public:
    // Copied into each request's thread when send runs, so it must be set before the manager that
    // sends is created; later changes do not reach threads already started.
    platform::HttpResponse answer;
    std::vector<std::string> requestedURLs;

    // Joining here means every completion has run before the client goes away, even for requests
    // nobody waited on.
    ~FakeHttpClient() override {
        for (auto& t : threads_) t.join();
    }
    // The completion always runs on a new thread and never on the caller's, so code under test
    // cannot rely on it finishing before send returns.
    void send(platform::HttpRequest request, Completion completion) override {
        std::lock_guard lock(mutex_);
        requestedURLs.push_back(request.url);
        threads_.emplace_back(
            [response = answer, completion = std::move(completion)] { completion(response); });
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Copies only the characters, with no terminator, so an empty string gives empty Bytes.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class AudioDriverListTest : public ::testing::Test {
protected:
    // The test environment must set ORVANELLE_HOME; every file these tests write lives below it.
    fs::path dir = fs::path(getenv("ORVANELLE_HOME")) / "drivers";
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    // Persists in a file, so values set before makeManager are the ones that manager sees, and
    // they carry over between managers in one test.
    platform::UserDefaults defaults{dir / "defaults.json"};

    void SetUp() override { fs::create_directories(dir / "support"); }

    // The default 13.2.5 is the system version that the bounds in the other tests are measured
    // against.
    std::unique_ptr<AudioDriverManager> makeManager(AudioDriverManager::OSVersion version = {13, 2, 5}) {
        AudioDriverManager::Options options;
        options.httpClient = http;
        options.defaults = &defaults;
        options.applicationSupportDirectory = dir / "support";
        options.resourcesDirectory = fakes::sourceResourcesDir();
        options.systemVersion = version;
        options.installDriverWhenMissing = false;
        return std::make_unique<AudioDriverManager>(options);
    }

    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next load reads it.
    void writeCache(const std::string& text) {
        std::ofstream(dir / "support" / "audiodrivers_OVL.json") << text;
    }

    // Parses with the manager's own parser and dereferences the result, so the JSON must yield a
    // list.
    static std::shared_ptr<const platform::ValueArray> listOf(AudioDriverManager& m,
                                                              const std::string& json) {
        const Bytes data = bytesOf(json);
        return std::make_shared<const platform::ValueArray>(*m.driversListFromJSONData(&data));
    }

    // The completion fulfils the promise; if it does not come within 5 s, the assertion ends this
    // helper and fails the test.
    void update(AudioDriverManager& manager) {
        std::promise<void> done;
        manager.updateAudioDriversListFromServer([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
};

struct VersionCase {
    AudioDriverManager::OSVersion system;
    // Tells an absent key (null pointer) apart from a present empty string; both bounds accept
    // either.
    const char* version;  // nullptr: the key is absent
    bool since;
    bool before;
};

// The settings are the ones the root is handed; without them nothing is made, and no
// process-wide settings stand in.
TEST_F(AudioDriverListTest, RefusesToBeMadeWithoutSettings) {
    AudioDriverManager::Options options;
    options.applicationSupportDirectory = dir / "support";
    options.resourcesDirectory = fakes::sourceResourcesDir();
    options.installDriverWhenMissing = false;
    EXPECT_THROW(AudioDriverManager{options}, std::invalid_argument);
}

// Parts are compared only when the version has two or three; equal counts on both sides satisfy
// both bounds. Against 13.2.5, "13.2.1" gives since true and before false. "13.2" compares only
// 13.2 with 13.2, so both bounds hold.
TEST_F(AudioDriverListTest, OSVersionBounds) {
    const VersionCase cases[] = {
        {{13, 2, 5}, nullptr, true, true},
        {{13, 2, 5}, "13.2", true, true},  // two parts: the patch does not count
        {{13, 2, 5}, "13.2.1", true, false},
        {{13, 2, 1}, "13.2.1", true, true},  // equal counts on both sides
        {{13, 2, 5}, "13.2.6", false, true},
        {{13, 2, 5}, "13.3", false, true},
        {{13, 2, 5}, "12.9.9", true, false},
        {{13, 2, 5}, "14.0", false, true},
        {{13, 2, 5}, "99.0", false, true},
        {{13, 2, 5}, "14", true, true},        // one part: no bound
        {{13, 2, 5}, "14.1.2.3", true, true},  // four parts: no bound
        {{13, 2, 5}, "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "(absent)");
        auto manager = makeManager(c.system);
        const std::string version = c.version ? c.version : "";
        const std::string* arg = c.version ? &version : nullptr;
        EXPECT_EQ(manager->isCurrentOSVersionSince(arg), c.since);
        EXPECT_EQ(manager->isCurrentOSVersionBefore(arg), c.before);
    }
}

TEST_F(AudioDriverListTest, ValidAndBestDriversAndSupportPage) {
    defaults.setString(AudioDriverManager::kAudioDriverDownloadPageURLKey, "https://example.org/driver");
    auto manager = makeManager();

    // The only driver needs 99.0, so no driver is valid and the page falls back to the download
    // page held in the defaults.
    manager->setDriversList(listOf(*manager, R"({"audiodrivers":[{"uniqueID":"a","minOSversion":"99.0"}]})"));
    EXPECT_FALSE(manager->validDrivers());
    EXPECT_EQ(manager->supportPageURLBestAudioDriver(), "https://example.org/driver");

    manager->setDriversList(listOf(*manager, R"({"audiodrivers":[
        {"uniqueID":"three","audiodriverID":3,"supportURL":"https://example.org/three"},
        {"uniqueID":"old","audiodriverID":9,"maxOSversion":"12.0"},
        {"uniqueID":"five","audiodriverID":5,"supportURL":"https://example.org/five"},
        {"uniqueID":"any","audiodriverID":1}]})"));
    // "old" is dropped because its maxOSversion 12.0 is below 13.2.5. The rest come in descending
    // audiodriverID order, 5, 3, 1, and the first supplies the support page.
    const auto valid = manager->validDrivers();
    ASSERT_TRUE(valid);
    ASSERT_EQ(valid->size(), 3u);
    EXPECT_EQ(*(*valid)[0]["uniqueID"].string(), "five");
    EXPECT_EQ(*(*valid)[1]["uniqueID"].string(), "three");
    EXPECT_EQ(*(*valid)[2]["uniqueID"].string(), "any");
    EXPECT_EQ(manager->supportPageURLBestAudioDriver(), "https://example.org/five");

    // A driver's page is used only when it starts with "https" and is at least 6 characters long;
    // otherwise the download page from the defaults is used.
    const char* pages[][2] = {
        {"https://example.org/p", "https://example.org/p"},
        {"http://example.org/p", "https://example.org/driver"},  // only https is offered
        {"https", "https://example.org/driver"},                 // shorter than 6 characters
        {"javascript:alert(1)", "https://example.org/driver"},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page[0]);
        manager->setDriversList(listOf(
            *manager, std::string(R"({"audiodrivers":[{"uniqueID":"x","supportURL":")") + page[0] + "\"}]}"));
        EXPECT_EQ(manager->supportPageURLBestAudioDriver(), page[1]);
    }
}

// Without a cache the list comes from the bundled resources, whose first entry is the sink. A
// cache that fails to parse leaves whatever list is held. A manager with nothing held falls back
// to the bundled copy.
TEST_F(AudioDriverListTest, LoadPrefersTheCacheThenTheHeldListThenTheBundledCopy) {
    auto manager = makeManager();
    ASSERT_TRUE(manager->driversList()) << "no cache: the bundled copy";
    EXPECT_EQ(*(*manager->driversList())[0]["uniqueID"].string(), AudioDriverManager::kAudioDriverSinkName);

    writeCache(R"({"audiodrivers":[{"uniqueID":"cached"}]})");
    manager->loadAudioDriversListFromCache();
    EXPECT_EQ(*(*manager->driversList())[0]["uniqueID"].string(), "cached");

    writeCache("not json");
    manager->loadAudioDriversListFromCache();
    EXPECT_EQ(*(*manager->driversList())[0]["uniqueID"].string(), "cached") << "the held list stays";

    // Parses as JSON but lacks the "audiodrivers" key, so it counts as unusable.
    writeCache(R"({"drivers":[]})");
    auto fresh = makeManager();
    ASSERT_TRUE(fresh->driversList());
    EXPECT_EQ(*(*fresh->driversList())[0]["uniqueID"].string(), AudioDriverManager::kAudioDriverSinkName);
}

struct DownloadCase {
    const char* name;
    const char* endpoint;
    int status;
    const char* error;
    const char* body;
    bool requested;
    bool cacheWritten;
};

// The refresh writes the cache only for an https answer with status 2xx whose list parses
// and differs from the one held; the held list changes only at the next load.
TEST_F(AudioDriverListTest, RefreshFromServer) {
    const std::string changed = R"({"audiodrivers":[{"uniqueID":"new","audiodriverID":30}]})";
    const std::string same =
        R"({"audiodrivers":[{"uniqueID":"tv.orvano.audiodriver_v2_3","audiodriverID":23}]})";
    // "same" must equal the bundled list held at creation, because the cache is removed before
    // each case. An empty or http endpoint sends nothing at all.
    const DownloadCase cases[] = {
        {"no endpoint: switched off", "", 200, "", changed.c_str(), false, false},
        {"plain http is not used", "http://example.org/list.json", 200, "", changed.c_str(), false, false},
        {"changed list", "https://example.org/list.json", 200, "", changed.c_str(), true, true},
        {"same list", "https://example.org/list.json", 200, "", same.c_str(), true, false},
        {"error status", "https://example.org/list.json", 404, "", changed.c_str(), true, false},
        {"transport failure", "https://example.org/list.json", 0, "connection refused", "", true, false},
        {"not json", "https://example.org/list.json", 200, "", "<html>", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the bundled copy, so whether the cache exists afterwards shows
        // only this case's outcome.
        fs::remove(dir / "support" / "audiodrivers_OVL.json");
        defaults.setString(AudioDriverManager::kAudioDriversListURLKey, c.endpoint);
        // Set before makeManager, because the request sent at creation copies the answer too.
        http->answer = {};
        http->answer.status = c.status;
        http->answer.error = c.error;
        http->answer.body = bytesOf(c.body);
        http->requestedURLs.clear();
        auto manager = makeManager();
        const auto before = manager->driversList();
        update(*manager);

        ASSERT_EQ(http->requestedURLs.size(), c.requested ? 2u : 0u);  // at creation and here
        if (c.requested) {
            // A time stamp defeats caches: the address, "?dummy=" and yyyyMMddHHmmss.
            const std::string prefix = std::string(c.endpoint) + "?dummy=";
            const std::string& url = http->requestedURLs[1];
            EXPECT_EQ(url.substr(0, prefix.size()), prefix);
            // The std::min keeps substr from throwing when a bad URL is shorter than the prefix,
            // so the failure is reported by the expectations instead.
            const std::string stamp = url.substr(std::min(url.size(), prefix.size()));
            EXPECT_EQ(stamp.size(), 14u);
            EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), ::isdigit)) << url;
        }
        EXPECT_EQ(manager->driversList(), before) << "adopted only at the next load";
        manager.reset();  // waits for the refresh started at creation too
        EXPECT_EQ(fs::exists(dir / "support" / "audiodrivers_OVL.json"), c.cacheWritten);
        // Whatever the outcome, no temporary download file is left behind.
        EXPECT_FALSE(fs::exists(dir / "support" / "tmp_audiodrivers.json"));
        if (c.cacheWritten) {
            auto reloaded = makeManager();
            EXPECT_EQ(*(*reloaded->driversList())[0]["uniqueID"].string(), "new");
        }
    }
}

// Only two arrays whose elements are all dictionaries can compare equal. A list of strings is not
// equal even to itself, and a null side gives false.
TEST_F(AudioDriverListTest, ListsCompareOnlyAsArraysOfDictionaries) {
    auto manager = makeManager();
    const auto a = listOf(*manager, R"({"audiodrivers":[{"uniqueID":"a"}]})");
    const auto b = listOf(*manager, R"({"audiodrivers":[{"uniqueID":"a"}]})");
    const auto c = listOf(*manager, R"({"audiodrivers":[{"uniqueID":"c"}]})");
    const auto strings = listOf(*manager, R"({"audiodrivers":["a"]})");
    EXPECT_TRUE(AudioDriverManager::driverlistIsEqualTo(a.get(), b.get()));
    EXPECT_FALSE(AudioDriverManager::driverlistIsEqualTo(a.get(), c.get()));
    EXPECT_FALSE(AudioDriverManager::driverlistIsEqualTo(strings.get(), strings.get()));
    EXPECT_FALSE(AudioDriverManager::driverlistIsEqualTo(a.get(), nullptr));
}

}  // namespace
}  // namespace orv
