#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/RegistryPort.h"
#include "OVLModel/OVLRendererDevice.h"

namespace orv::fakes {

// A registry port that writes down what a family tells it ("add <uuid>", "remove <uuid>",
// "forget <uuid>", "current <uuid>", "unset") and answers from what the test set. With
// `forwardTo` it also passes every call on to a real registry.
class RecordingRegistryPort : public RegistryPort {
public:
    explicit RecordingRegistryPort(RegistryPort* forwardTo = nullptr) : next_(forwardTo) {}
    // For a registry made after the family that reports to it.
    void forwardTo(RegistryPort* registry) { next_ = registry; }

    // Guards the fields for tests whose families report from another thread.
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<DevicePtr> added;
    DevicePtr current;
    std::map<std::string, DevicePtr> byHost;
    // Adds are written "add <uuid> <alias>".
    bool withAlias = false;

    std::vector<std::string> log() const {
        std::lock_guard lock(mutex);
        return calls;
    }
    // What the calls of one kind were about: named("remove") is the uuids removed, in order.
    std::vector<std::string> named(const std::string& kind) const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(kind + " ", 0) == 0) out.push_back(c.substr(kind.size() + 1));
        return out;
    }
    size_t count(const std::string& prefix) const {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    void addMediaRenderer(const DevicePtr& device) override {
        {
            std::lock_guard lock(mutex);
            added.push_back(device);
            calls.push_back("add " + device->uuid().value_or("nil") +
                            (withAlias ? " " + device->alias().value_or("nil") : std::string()));
        }
        if (next_) next_->addMediaRenderer(device);
    }
    void removeDeviceWithUUID(const std::string& uuid) override {
        note("remove " + uuid);
        if (next_) next_->removeDeviceWithUUID(uuid);
    }
    void removeDeviceFromPlt(const DevicePtr& device) override {
        note("forget " + device->uuid().value_or("nil"));
        if (next_) next_->removeDeviceFromPlt(device);
    }
    // Kept apart from `calls`: a family asks for these besides what it files.
    std::vector<std::string> lookUps;
    void lookUpRendererNow(const std::optional<std::string>& uuid, const std::optional<std::string>& location) override {
        {
            std::lock_guard lock(mutex);
            lookUps.push_back(uuid && location ? "describe " + *uuid + " " + *location : std::string("search"));
        }
        if (next_) next_->lookUpRendererNow(uuid, location);
    }
    DevicePtr currentDevice() const override {
        if (next_) return next_->currentDevice();
        std::lock_guard lock(mutex);
        return current;
    }
    bool setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit) override {
        note("current " + uuid);
        return next_ ? next_->setCurrentDeviceWithUUID(uuid, silentInit) : true;
    }
    void unsetCurrentDevice(bool unused) override {
        {
            std::lock_guard lock(mutex);
            calls.push_back("unset");
            current.reset();
        }
        if (next_) next_->unsetCurrentDevice(unused);
    }
    DevicePtr rendererDeviceWithHost(const std::string& host) const override {
        if (next_) return next_->rendererDeviceWithHost(host);
        std::lock_guard lock(mutex);
        auto it = byHost.find(host);
        return it == byHost.end() ? nullptr : it->second;
    }
    std::optional<std::string> currentRendererHost() const override {
        if (next_) return next_->currentRendererHost();
        std::lock_guard lock(mutex);
        return current ? current->host() : std::nullopt;
    }

private:
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    RegistryPort* next_;
};

}  // namespace orv::fakes
