/*
 * Keeps a started flag under a mutex and writes each call it honours to a CallLog by name, so a
 * test reads the order back from calls(). start() logs "start" and then "searchForRenderers"; a
 * repeated start() logs nothing, while stop() logs even when already stopped.
 */
#include "fakes/FakeUPnPServiceWrapper.h"

namespace orv::fakes {

void FakeUPnPServiceWrapper::start() {
    {
        std::lock_guard lock(mutex_);
        // The early return is why a second start() records nothing, not even a search.
        if (started_) return;
        started_ = true;
    }
    record("start");
    // Runs after started_ is set, so this first search is recorded.
    searchForRenderers();
}

void FakeUPnPServiceWrapper::stop() {
    {
        std::lock_guard lock(mutex_);
        started_ = false;
    }
    record("stop");
}

void FakeUPnPServiceWrapper::searchForRenderers() {
    if (!isStarted()) return;
    record("searchForRenderers");
}

void FakeUPnPServiceWrapper::lookForKnownDevices() { record("lookForKnownDevices"); }

void FakeUPnPServiceWrapper::stopLookingForRenderers() { record("stopLookingForRenderers"); }

void FakeUPnPServiceWrapper::inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) {
    // Any empty argument or a stopped control point drops the call without a log entry.
    if (uuid.empty() || url.empty() || !isStarted()) return;
    record("inspect " + uuid + " " + url);
}

bool FakeUPnPServiceWrapper::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::vector<std::string> FakeUPnPServiceWrapper::calls() const { return log_.calls(); }

void FakeUPnPServiceWrapper::record(std::string call) { log_.add(std::move(call)); }

}  // namespace orv::fakes
