/*
 * Tests of the capabilities manager run on their own scratch folders. The fixture points the home
 * and resources overrides at a fresh folder for each case, then creates the library folder; the
 * text helpers read and write the list files there; and TestDevice builds a real receiver record
 * to ask the manager for an alias. TearDown releases the manager, puts back the caller's overrides
 * and deletes the folder.
 */
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "platform/Paths.h"

namespace orv::fakes {

namespace fs = std::filesystem;

// Returns the whole file byte for byte; a file that cannot be opened reads as an empty string.
inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates any missing parent folders first, then replaces the file's contents, because the stream
// truncates on open.
inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A small list whose one pattern "^Gadget" gives `alias`, with a capability row for it.
inline std::string gadgetList(const std::string& alias, const std::string& version = "") {
    // The version key is added only when `version` is given: gadgetList("G", "3") puts
    // "<key>version</key><string>3</string>" before Aliases, while gadgetList("G") leaves it out.
    const std::string versionEntry =
        version.empty() ? "" : fmt::format("<key>version</key><string>{}</string>", version);
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>{}
<key>Aliases</key><dict><key>^Gadget</key><string>{}</string></dict>
<key>RendererCapabilities</key><dict><key>{}</key><dict><key>Video</key><string>PAUSE</string></dict></dict>
</dict></plist>
)",
        versionEntry, alias, alias);
}

// What a receiver reports about itself; missing fields stay unset on the record.
struct DeviceFields {
    std::optional<std::string> alias{};
    std::optional<std::string> friendlyName{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> manufacturerURL{};
    std::optional<std::string> modelName{};
    std::optional<std::string> modelNumber{};
    std::optional<std::string> modelDescription{};
    std::optional<std::string> modelURL{};
};

// A real receiver record built from the fields; passes as the record itself.
class TestDevice {
public:
    // Left implicit so a braced DeviceFields, such as {.modelName = "Gadget"}, converts straight
    // to a TestDevice; each field is passed on as it is, unset ones included.
    TestDevice(const DeviceFields& f) : record_(std::make_shared<OVLRendererDevice>()) {
        record_->setAlias(f.alias);
        record_->setFriendlyName(f.friendlyName);
        record_->setManufacturer(f.manufacturer);
        record_->setManufacturerURL(f.manufacturerURL);
        record_->setModelName(f.modelName);
        record_->setModelNumber(f.modelNumber);
        record_->setModelDescription(f.modelDescription);
        record_->setModelURL(f.modelURL);
    }
    // Lets a TestDevice be passed wherever an OVLRendererDevice& is taken, as gadgetAlias does
    // with the manager.
    operator OVLRendererDevice&() const { return *record_; }
    OVLRendererDevice* operator->() const { return record_.get(); }

private:
    std::shared_ptr<OVLRendererDevice> record_;
};

// A manager on folders of its own: the application's folders (library data with the
// persisted copy and the cache, and the installed resources) are moved into a fresh folder
// for each case.
class CapabilitiesManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Shared by every case in the process, so each case gets its own folder: with pid 4242,
        // the third case to run uses "caps-4242-2". The folder sits under the saved home override
        // if there was one, otherwise under the system temp folder.
        static std::atomic<int> counter{0};
        savedHome_ = currentValue(platform::Paths::kHomeOverride);
        savedResources_ = currentValue(platform::Paths::kResourcesOverride);
        const fs::path outer = savedHome_ ? fs::path(*savedHome_) : fs::temp_directory_path();
        root_ = outer / fmt::format("caps-{}-{}", getpid(), counter++);
        fs::create_directories(root_ / "resources");
        // The overrides are set before libraryPath() is first called, so the library folder
        // created below lies inside this case's folder.
        setenv(platform::Paths::kHomeOverride, root_.c_str(), 1);
        setenv(platform::Paths::kResourcesOverride, (root_ / "resources").c_str(), 1);
        fs::create_directories(libraryPath());
    }
    void TearDown() override {
        // The manager goes first, before the overrides are restored and the folder it was created
        // on is removed.
        manager_.reset();
        restore(platform::Paths::kHomeOverride, savedHome_);
        restore(platform::Paths::kResourcesOverride, savedResources_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Both create() and create(configuration()) start from this, with the capabilities URL empty
    // and every other field left at its default.
    OVLRendererCapabilitiesManager::Configuration configuration() const {
        OVLRendererCapabilitiesManager::Configuration c;
        c.capabilitiesURL = "";
        return c;
    }

    OVLRendererCapabilitiesManager& create() { return create(configuration()); }
    OVLRendererCapabilitiesManager& create(OVLRendererCapabilitiesManager::Configuration c) {
        manager_ = OVLRendererCapabilitiesManager::create(std::move(c));
        return *manager_;
    }
    // Uses EXPECT, not ASSERT, so the manager is still returned when the standard list fails to
    // apply, and the case goes on.
    OVLRendererCapabilitiesManager& createWithStandardList() {
        create();
        EXPECT_TRUE(manager_->setDevicesListFromData(OVLStandardCapabilitiesText()));
        return *manager_;
    }

    fs::path libraryPath() const { return platform::Paths::dataDir(); }
    fs::path cachePath() const { return libraryPath() / "OVLDLNA" / "capabilities.plist"; }
    fs::path bundlePath() const { return root_ / "resources" / "capabilities.plist"; }
    fs::path persistedPath() const { return libraryPath() / "RendererCapabilities.plist"; }

    // The alias the applied list gives a device called "Gadget".
    std::optional<std::string> gadgetAlias() {
        // Only the model name is set, so the alias can come only from a pattern matched on that
        // field.
        TestDevice device({.modelName = "Gadget"});
        return manager_->aliasForRendererDevice(device);
    }

    fs::path root_;
    std::shared_ptr<OVLRendererCapabilitiesManager> manager_;

private:
    static std::optional<std::string> currentValue(const char* name) {
        const char* value = getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    // A variable that had no value before the case is removed again rather than left set to the
    // case's folder.
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }

    std::optional<std::string> savedHome_;
    std::optional<std::string> savedResources_;
};

}  // namespace orv::fakes
