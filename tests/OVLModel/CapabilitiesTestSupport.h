/*
 * Test support for the renderer capabilities manager: file helpers, a builder for a device list
 * with a single pattern, and a fixture that gives each test its own library and resources folders
 * under the platform data directory. A test calls create() or createWithStandardList() before
 * anything that uses manager_, such as gadgetAlias(). TearDown drops the manager first and then
 * deletes the whole folder tree.
 */
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "platform/Paths.h"

namespace orv::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
    // Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeText(const fs::path& path, const std::string& text) {
    // Parent folders are created first, so a test can write into library/OVLDLNA before the
    // manager has made that folder.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A small list whose one pattern "^Gadget" gives `alias`, with a capability row for it.
inline std::string gadgetList(const std::string& alias, const std::string& version = "") {
    // With no version, the key is left out entirely rather than written empty.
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

// A manager on folders of its own: library/ (persisted resource and cache) and resources/.
class CapabilitiesManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        // The process id keeps test processes apart, and the per-process counter keeps tests in
        // one process apart: for example, caps-4711-0 and then caps-4711-1.
        root_ = platform::Paths::dataDir() / fmt::format("caps-{}-{}", getpid(), counter++);
        fs::create_directories(root_ / "library");
        fs::create_directories(root_ / "resources");
    }
    void TearDown() override {
        // The manager goes first so that nothing still uses files in the folder when it is
        // removed; the error_code overload keeps a failed removal from throwing.
        manager_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    OVLRendererCapabilitiesManager::Configuration configuration() const {
        OVLRendererCapabilitiesManager::Configuration c;
        c.libraryPath = root_ / "library";
        c.resourcesPath = root_ / "resources";
        c.capabilitiesURL = "";
        return c;
    }

    OVLRendererCapabilitiesManager& create() { return create(configuration()); }
    OVLRendererCapabilitiesManager& create(OVLRendererCapabilitiesManager::Configuration c) {
        manager_ = OVLRendererCapabilitiesManager::createForTesting(std::move(c));
        return *manager_;
    }
    OVLRendererCapabilitiesManager& createWithStandardList() {
        create();
        // EXPECT rather than ASSERT: a rejected list is recorded, and the test goes on with the
        // manager as it is.
        EXPECT_TRUE(manager_->setDevicesListFromData(OVLStandardCapabilitiesText()));
        return *manager_;
    }

    fs::path cachePath() const { return root_ / "library" / "OVLDLNA" / "capabilities.plist"; }
    fs::path bundlePath() const { return root_ / "resources" / "capabilities.plist"; }
    fs::path persistedPath() const { return root_ / "library" / "RendererCapabilities.plist"; }

    // The alias the applied list gives a device called "Gadget".
    std::optional<std::string> gadgetAlias() {
        // Needs a manager from create(), since manager_ is dereferenced.
        OVLRendererAliasInput device{.modelName = "Gadget"};
        return manager_->aliasForRendererDevice(device);
    }

    fs::path root_;
    std::shared_ptr<OVLRendererCapabilitiesManager> manager_;
};

}  // namespace orv::testing
