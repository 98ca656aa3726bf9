/*
 * Discovers UPnP root devices over SSDP, reads their device and service descriptions, keeps the
 * list of ready devices and tells listeners as devices arrive and leave. Search answers and NOTIFY
 * messages go through handleSsdpDevice, then heldElsewhere, then fetchDescription; every HTTP read
 * waits in one queue (fetchInTurn/fetchNext). A device description then fans out into one SCPD
 * read per service, and the device is added and reported through reportReady once those reads
 * succeed. Loop-only state (pending_, waiting_, fetching_, moveChecks_, running_) is touched only
 * inside loop posts or callbacks. rootDevices_ and listeners_ sit behind mutex_ so other threads
 * can read them, and listener calls are made without that lock held.
 */
#include "OVLDLNA/UPnP/UPnPControlPoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "OVLCommon/OVLLogger.h"
#include "platform/AsioRunLoop.h"
#include "platform/URLResolution.h"

namespace orv {

namespace {

// The size check comes first, so strings of different lengths never reach strcasecmp.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Only these three kinds are reported as removed by forgetAllRenderers; other kinds leave
// silently.
bool isAcceptedKind(const UPnPDeviceData& device) {
    return device.typeStartsWith(UPnPControlPoint::kMediaRendererPrefix) || device.typeStartsWith(UPnPControlPoint::kRokuPrefix) ||
           device.typeStartsWith(UPnPControlPoint::kDialPrefix);
}

// Searches the root and then its embedded devices depth first, so a uuid held only by a nested
// device still matches its root.
bool holdsUUID(const UPnPDeviceData& device, const std::string& uuid) {
    if (device.uuid == uuid) return true;
    for (const auto& embedded : device.embeddedDevices) {
        if (holdsUUID(*embedded, uuid)) return true;
    }
    return false;
}

}  // namespace

// The user agent is copied out of config.ssdp before that config is given to SSDPSearch, and both
// HTTP clients get the same agent.
std::shared_ptr<UPnPControlPoint> UPnPControlPoint::create(platform::AsioRunLoop& loop, Config config) {
    const std::string userAgent = config.ssdp.userAgent;
    auto search = std::make_shared<SSDPSearch>(loop.ioContext(), config.ssdp);
    auto descriptions = std::make_shared<UPnPDescriptionClient>(config.http, loop, userAgent);
    auto actions = std::make_shared<UPnPActionClient>(config.http, loop, userAgent);
    return std::make_shared<UPnPControlPoint>(loop, std::move(search), std::move(descriptions), std::move(actions));
}

UPnPControlPoint::UPnPControlPoint(platform::RunLoop& loop, std::shared_ptr<SSDPSearch> search,
                                   std::shared_ptr<UPnPDescriptionClient> descriptions,
                                   std::shared_ptr<UPnPActionClient> actions)
    : loop_(loop), search_(std::move(search)), descriptions_(std::move(descriptions)), actions_(std::move(actions)) {}

// Stops the search directly instead of posting, since no shared_ptr to this can be made once
// destruction has begun.
UPnPControlPoint::~UPnPControlPoint() {
    if (search_) search_->stop();
}

void UPnPControlPoint::addListener(std::weak_ptr<UPnPControlPointListener> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

// Takes a snapshot under the lock so callbacks run without mutex_ held. Expired listeners are
// skipped here but stay in listeners_.
std::vector<std::shared_ptr<UPnPControlPointListener>> UPnPControlPoint::listeners() const {
    std::vector<std::shared_ptr<UPnPControlPointListener>> live;
    std::lock_guard lock(mutex_);
    for (const auto& weak : listeners_) {
        if (auto listener = weak.lock()) live.push_back(std::move(listener));
    }
    return live;
}

void UPnPControlPoint::start() {
    // A second start is a no-op because running_ is checked on the loop. running_ is set even when
    // there is no search job, so inspectDevice still works without SSDP.
    loop_.post([self = shared_from_this()] {
        if (self->running_) return;
        self->running_ = true;
        if (!self->search_) return;
        std::weak_ptr<UPnPControlPoint> weak = self;
        // The handlers capture a weak pointer, so the search job never keeps the control point
        // alive, and messages that arrive after it is gone are dropped.
        self->search_->setSearchResponseHandler([weak](const SSDPMessage& message, const std::string& sender) {
            if (auto cp = weak.lock()) cp->handleSearchResponse(message, sender);
        });
        self->search_->setNotifyHandler([weak](const SSDPMessage& message, const std::string& sender) {
            if (auto cp = weak.lock()) cp->handleNotify(message, sender);
        });
        if (!self->search_->start()) OVLLogMessage(self.get(), "UPnP control point: SSDP unavailable");
    });
}

void UPnPControlPoint::stop() {
    // fetching_ is not reset here. Reads already in flight still decrement it when they end, while
    // clearing waiting_ means queued completions never run.
    loop_.post([self = shared_from_this()] {
        self->running_ = false;
        if (self->search_) self->search_->stop();
        self->pending_.clear();
        // Fetches under way end on their own (their answers are ignored); none starts again.
        self->waiting_.clear();
    });
}

void UPnPControlPoint::search(const std::string& searchTarget, int mx) {
    loop_.post([self = shared_from_this(), searchTarget, mx] {
        // Searches asked for while stopped are dropped, not queued.
        if (self->running_ && self->search_) self->search_->search(searchTarget, mx);
    });
}

void UPnPControlPoint::inspectDevice(const std::string& url, const std::string& uuid) {
    loop_.post([self = shared_from_this(), url, uuid] {
        // A uuid already in the root list is not read again; embedded uuids are not checked here.
        if (!self->running_ || self->findRootDevice(uuid)) return;
        self->fetchDescription(url, uuid);
    });
}

// Worked example: st "urn:x" with usn "uuid:abc::urn:x" takes the first branch only if st equals
// usn. Otherwise scan(5) reads "abc" into uuid, matches the literal "::" and reads "urn:x" into
// type, and iequals accepts it, giving "abc".
std::optional<std::string> UPnPControlPoint::uuidFromSearchResponse(const std::string& st, const std::string& usn) {
    if (iequals(st, kRokuSearchTarget) || iequals(st, kDialSearchTarget) || iequals(usn, st)) {
        // These peers' USNs are taken whole as the uuid, whatever follows it.
        return usn.size() > 5 ? usn.substr(5) : std::string();
    }
    // Each buffer holds up to 199 characters plus the terminator, matching the %199 widths, so a
    // long USN is cut rather than overrunning.
    char uuid[200] = {};
    char type[200] = {};
    const auto scan = [&](size_t from) {
        return usn.size() > from && std::sscanf(usn.c_str() + from, "%199[^:]::%199s", uuid, type) == 2;
    };
    // The scan is tried at offset 5 and then at offset 10. A USN without "::" between the two
    // parts, or too short for either offset, is dropped.
    if (!scan(5) && !scan(10)) return std::nullopt;
    if (!iequals(type, st)) return std::nullopt;
    return std::string(uuid);
}

void UPnPControlPoint::handleSearchResponse(const SSDPMessage& message, const std::string& sender) {
    // Only 2xx answers that carry ST, USN and EXT are taken; anything else is silently ignored.
    if (message.status() < 200 || message.status() > 299) return;
    const auto st = message.header("st");
    const auto usn = message.header("usn");
    if (!st || !usn || !message.header("ext")) return;
    const auto uuid = uuidFromSearchResponse(*st, *usn);
    if (!uuid || uuid->empty()) return;
    handleSsdpDevice(*uuid, message.header("location"), sender);
}

void UPnPControlPoint::handleNotify(const SSDPMessage& message, const std::string& sender) {
    const auto nts = message.header("nts");
    const auto usn = message.header("usn");
    if (!nts || !usn || usn->rfind("uuid:", 0) != 0) return;
    // The uuid runs from after "uuid:" up to the first "::", or to the end. For example,
    // "uuid:abc::urn:x" gives find=8 and substr(5, 3) = "abc".
    const std::string uuid = usn->substr(5, usn->find("::") == std::string::npos ? std::string::npos : usn->find("::") - 5);
    if (uuid.empty()) return;
    if (*nts == "ssdp:alive") {
        handleSsdpDevice(uuid, message.header("location"), sender);
    } else if (*nts == "ssdp:byebye") {
        handleGoodbye(uuid, sender);
    }
}

void UPnPControlPoint::handleGoodbye(const std::string& uuid, const std::string& sender) {
    // The sender is put in canonical form so it can be compared with the host taken from the
    // stored description URL.
    const std::string from = platform::canonicalAddress(sender).value_or(sender);
    std::shared_ptr<UPnPDeviceData> gone;
    std::optional<DeviceAddressRule::Verdict> verdict;
    {
        std::lock_guard lock(mutex_);
        for (auto it = rootDevices_.begin(); it != rootDevices_.end(); ++it) {
            if ((*it)->uuid != uuid) continue;
            // Only the first root with this uuid is judged. It is erased only when the verdict
            // allows a goodbye from this sender, so a goodbye from another host leaves the device
            // listed.
            verdict = foundAt_.judge(uuid, platform::addressOfURL((*it)->descriptionURL).value_or(""), from, "a goodbye");
            if (*verdict) {
                gone = *it;
                rootDevices_.erase(it);
            }
            break;
        }
    }
    if (!verdict) {
        // Not known now: a goodbye where a refresh remembers it ends that memory.
        const auto unlisted = foundAt_.judgeUnlisted(uuid, from, "a goodbye");
        unlisted.log();
        if (unlisted && unlisted.former()) {
            foundAt_.forgetFormer(uuid);
            foundAt_.forget(uuid);
        }
        return;
    }
    verdict->log();
    // Listeners are told after the lock is released, because they may call back into rootDevices()
    // or findRootDevice().
    if (gone) reportRemoved({gone});
}

void UPnPControlPoint::handleSsdpDevice(const std::string& uuid, const std::optional<std::string>& location,
                                        const std::string& sender) {
    // Notices without a LOCATION, and any that arrive while stopped, are ignored.
    if (!running_ || !location || location->empty()) return;
    // A LOCATION is read only from the peer that gave it, so that no answer can make us
    // fetch from a third host.
    if (!platform::isURLOnAddress(*location, sender)) {
        OVLLogMessage(this, fmt::format("UPnP control point: ignored a location on another host than {}", sender));
        return;
    }
    // A device already known or remembered is not fetched here; heldElsewhere may start a move
    // check instead.
    if (heldElsewhere(uuid, *location)) return;
    fetchDescription(*location, uuid);
}

bool UPnPControlPoint::heldElsewhere(const std::string& uuid, const std::string& location) {
    // The sender is taken from the location's host, which handleSsdpDevice has already tied to the
    // real peer.
    const std::string sender = platform::addressOfURL(location).value_or("");
    if (const auto known = findRootDevice(uuid)) {
        // A known device announced from a host that does not count is checked at its stored URL.
        // The function returns true either way, so the new location is never read directly.
        if (!foundAt_.counts(uuid, platform::addressOfURL(known->descriptionURL).value_or(""), sender,
                             "an announcement"))
            checkGone(uuid, known->descriptionURL, location);
        return true;
    }
    const auto verdict = foundAt_.judgeUnlisted(uuid, sender, "an announcement");
    verdict.log();
    // An unlisted device the rule accepts is fetched normally; otherwise the check goes to the
    // address remembered for it.
    if (verdict) return false;
    checkGone(uuid, verdict.former()->location, location);
    return true;
}

// Another host names a device: it has moved there only if where it was found no longer
// describes it. Until then nothing is read from the other host.
void UPnPControlPoint::checkGone(const std::string& uuid, const std::string& foundAt, const std::string& location) {
    // At most one check runs per uuid; repeated announcements during a check are dropped until its
    // completion erases the uuid.
    if (!moveChecks_.insert(uuid).second) return;
    fetchInTurn(foundAt, [weak = weak_from_this(), uuid, foundAt, location](platform::HttpResponse response) {
        auto self = weak.lock();
        if (!self) return;
        self->moveChecks_.erase(uuid);
        if (!self->running_) return;
        // If the old address still serves a description holding this uuid, as root or embedded,
        // the device stays where it is and the new location is ignored.
        if (response.transportOk() && response.status == 200) {
            const auto root = UPnPDescriptionClient::parseDeviceDescription(
                std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()), foundAt);
            if (root && holdsUUID(*root, uuid)) return;
        }
        OVLLogMessage(self.get(), "UPnP control point: a device no longer answers where it was found; reading it "
                                  "where it was announced");
        std::shared_ptr<UPnPDeviceData> gone;
        {
            std::lock_guard lock(self->mutex_);
            // The entry must match both uuid and old URL, so a device already re-read under
            // another URL is left alone.
            const auto it = std::find_if(self->rootDevices_.begin(), self->rootDevices_.end(), [&](const auto& d) {
                return d->uuid == uuid && d->descriptionURL == foundAt;
            });
            if (it != self->rootDevices_.end()) {
                gone = *it;
                self->rootDevices_.erase(it);
            }
        }
        // The memory of the old address is dropped before the new location is read, and forget
        // runs again after the report. The new description then starts from a clean record.
        self->foundAt_.forgetFormer(uuid);
        if (gone) self->reportRemoved({gone});
        self->foundAt_.forget(uuid);
        self->fetchDescription(location, uuid);
    });
}

bool UPnPControlPoint::atDeviceCap() {
    size_t known = 0;
    {
        std::lock_guard lock(mutex_);
        known = rootDevices_.size();
    }
    // Devices known and descriptions pending count together. For example, 250 known plus 6 pending
    // reaches the cap of 256.
    if (known + pending_.size() < kMaxRootDevices) {
        // Resetting the flag once below the cap means the warning is logged again the next time
        // the cap is reached.
        capLogged_ = false;
        return false;
    }
    if (!capLogged_) {
        capLogged_ = true;
        OVLLogMessage(this, fmt::format("UPnP control point: {} devices known, ignoring further ones",
                                        kMaxRootDevices));
    }
    return true;
}

void UPnPControlPoint::fetchDescription(const std::string& url, const std::string& uuid) {
    // pending_ is keyed by URL, so two announcements of the same location read it only once.
    if (url.empty() || uuid.empty() || pending_.count(url)) return;
    if (atDeviceCap()) return;
    // A null entry marks the URL as being read; handleDescription later replaces it with the
    // parsed root.
    pending_[url] = nullptr;
    fetchInTurn(url, [weak = weak_from_this(), url](platform::HttpResponse response) {
        if (auto self = weak.lock()) self->handleDescription(url, response);
    });
}

void UPnPControlPoint::fetchInTurn(const std::string& url, UPnPDescriptionClient::Completion completion) {
    waiting_.emplace_back(url, std::move(completion));
    fetchNext();
}

void UPnPControlPoint::fetchNext() {
    // Each pass fills free slots up to kMaxParallelFetches. While stopped nothing more leaves the
    // queue.
    while (running_ && fetching_ < kMaxParallelFetches && !waiting_.empty()) {
        auto [url, completion] = std::move(waiting_.front());
        waiting_.pop_front();
        ++fetching_;
        descriptions_->fetch(url, [weak = weak_from_this(), completion = std::move(completion)](
                                      platform::HttpResponse response) mutable {
            auto self = weak.lock();
            if (!self) return;
            // The slot is freed before the completion runs, and fetchNext afterwards starts the
            // next waiting read, including any the completion itself queued.
            --self->fetching_;
            completion(std::move(response));
            self->fetchNext();
        });
    }
}

void UPnPControlPoint::dropPending(const std::string& url) { pending_.erase(url); }

void UPnPControlPoint::handleDescription(const std::string& url, const platform::HttpResponse& response) {
    // An answer for a URL no longer pending, for example after stop cleared pending_, is thrown
    // away.
    if (!running_ || !pending_.count(url)) return;
    if (!response.transportOk() || response.status != 200) {
        OVLLogMessage(this, fmt::format("UPnP control point: no description at {} ({})", url,
                                        response.transportOk() ? std::to_string(response.status) : response.error));
        dropPending(url);
        return;
    }
    auto root = UPnPDescriptionClient::parseDeviceDescription(
        std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()), url);
    if (!root) {
        OVLLogMessage(this, fmt::format("UPnP control point: dropped an unreadable description from {}", url));
        dropPending(url);
        return;
    }
    // The Application-URL header is kept only when it points at the address that served the
    // description; otherwise it is only logged.
    if (const auto applicationURL = response.header("Application-URL")) {
        // Launches go to the device that answered, never to a host it names.
        const std::string address = platform::addressOfURL(url).value_or("");
        if (platform::isURLOnAddress(*applicationURL, address))
            root->setApplicationUrl(*applicationURL);
        else
            OVLLogMessage(this, fmt::format("UPnP control point: ignored an application URL on another host than {}",
                                            address));
    }
    // The check runs again on the uuid from the description itself, which may differ from the uuid
    // in the announcement.
    if (heldElsewhere(root->uuid, url)) {
        dropPending(url);
        return;
    }
    const auto services = root->allServices();
    if (services.size() > kMaxServicesPerDevice) {
        OVLLogMessage(this, fmt::format("UPnP control point: dropped a description with {} services from {}",
                                        services.size(), url));
        dropPending(url);
        return;
    }
    // The pending entry now holds this exact root; handleServiceDescription compares pointers
    // against it to tell current reads from stale ones.
    pending_[url] = root;
    // A device with no services is ready at once, with no further reads.
    if (services.empty()) {
        dropPending(url);
        reportReady(root);
        return;
    }
    // Each SCPD read goes through the same queue, and each completion holds the root and its
    // service alive.
    for (const auto& service : services) {
        fetchInTurn(service->scpdURL,
                    [weak = weak_from_this(), root, service](platform::HttpResponse answer) {
                        if (auto self = weak.lock()) self->handleServiceDescription(root, service, answer);
                    });
    }
}

void UPnPControlPoint::handleServiceDescription(const std::shared_ptr<UPnPDeviceData>& root,
                                                const std::shared_ptr<UPnPService>& service,
                                                const platform::HttpResponse& response) {
    const auto it = pending_.find(root->descriptionURL);
    // The entry is current only if it still holds this same root object; after a re-read, stop or
    // failure it does not.
    const bool stillPending = it != pending_.end() && it->second == root;
    const bool dial = root->typeStartsWith(kDialPrefix);
    // DIAL and Roku devices may be reported ready more than once; the listeners ignore repeats.
    if (!stillPending && !(dial || root->typeStartsWith(kRokuPrefix))) return;
    if (!running_) return;
    const bool fetched = response.transportOk() && response.status == 200;
    bool parsed = false;
    if (fetched) {
        parsed = UPnPDescriptionClient::parseServiceDescription(
            std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()), *service);
        // service->ready is set only when the body was fetched, so a failed fetch leaves the
        // service's earlier state untouched.
        service->ready = parsed;
    }
    // Only a DIAL device whose description arrived but does not parse is taken all the same.
    if (!fetched || (!parsed && !dial)) {
        OVLLogMessage(this, fmt::format("UPnP control point: dropped \"{}\", its service description {} failed",
                                        root->friendlyName, service->scpdURL));
        if (stillPending) pending_.erase(it);
        // removeDevice posts and acts only if the root was already listed, so a device never
        // reported ready is dropped without a removal report.
        removeDevice(root);
        return;
    }
    // A root waits until every service has parsed. DIAL devices and that Roku player type are
    // reported after each answer, so they show up before all services are done.
    if (root->allServicesReady()) {
        if (stillPending) pending_.erase(it);
        reportReady(root);
    } else if (dial || root->typeStartsWith("urn:roku-com:device:player:1-0")) {
        reportReady(root);
    }
}

void UPnPControlPoint::reportReady(const std::shared_ptr<UPnPDeviceData>& root) {
    {
        std::lock_guard lock(mutex_);
        bool known = false;
        // The same object reported again is not added twice but does notify listeners again.
        for (const auto& device : rootDevices_) known = known || device == root;
        if (!known) {
            for (const auto& device : rootDevices_) {
                // A different object with the same uuid, such as one read from a second location,
                // is neither added nor reported.
                if (device->uuid == root->uuid) return;  // found twice under two locations
            }
            rootDevices_.push_back(root);
        }
    }
    // Once ready, the remembered former address for this uuid is dropped.
    foundAt_.forgetFormer(root->uuid);
    for (const auto& listener : listeners()) listener->onDeviceReady(root);
}

void UPnPControlPoint::reportRemoved(const std::vector<std::shared_ptr<UPnPDeviceData>>& devices) {
    // Listeners are taken once, and every device is announced to each of them.
    const auto all = listeners();
    for (const auto& device : devices) {
        // forget runs before the listeners are called, so they see the device already gone from
        // foundAt_.
        foundAt_.forget(device->uuid);
        for (const auto& listener : all) listener->onDeviceRemoved(device);
    }
}

void UPnPControlPoint::removeDevice(const std::shared_ptr<UPnPDeviceData>& device) {
    if (!device) return;
    // The device is matched by pointer, not uuid, so a newer object for the same device is not
    // touched.
    loop_.post([self = shared_from_this(), device] {
        bool removed = false;
        {
            std::lock_guard lock(self->mutex_);
            const auto it = std::find(self->rootDevices_.begin(), self->rootDevices_.end(), device);
            if (it != self->rootDevices_.end()) {
                self->rootDevices_.erase(it);
                removed = true;
            }
        }
        if (removed) self->reportRemoved({device});
    });
}

void UPnPControlPoint::removeDeviceWithUUID(const std::string& uuid) {
    loop_.post([self = shared_from_this(), uuid] {
        std::shared_ptr<UPnPDeviceData> gone;
        {
            std::lock_guard lock(self->mutex_);
            for (auto it = self->rootDevices_.begin(); it != self->rootDevices_.end(); ++it) {
                // Only the first matching root is removed, whether the uuid belongs to it or to an
                // embedded device.
                if (holdsUUID(**it, uuid)) {
                    gone = *it;
                    self->rootDevices_.erase(it);
                    break;
                }
            }
        }
        if (gone) self->reportRemoved({gone});
    });
}

void UPnPControlPoint::forgetAllRenderers() {
    loop_.post([self = shared_from_this()] {
        std::vector<std::shared_ptr<UPnPDeviceData>> known;
        {
            std::lock_guard lock(self->mutex_);
            // The list is emptied in one swap under the lock, so readers on other threads see
            // either the full list or none.
            known = std::exchange(self->rootDevices_, {});
        }
        std::vector<std::shared_ptr<UPnPDeviceData>> setAside;
        for (const auto& device : known) {
            // Each device's address and description URL go into foundAt_ before forgetAll runs;
            // devices of other kinds are dropped without any report.
            self->foundAt_.remember(device->uuid, platform::addressOfURL(device->descriptionURL).value_or(""),
                                    device->descriptionURL);
            if (isAcceptedKind(*device)) setAside.push_back(device);
        }
        self->foundAt_.forgetAll();
        self->reportRemoved(setAside);
    });
}

std::vector<std::shared_ptr<UPnPDeviceData>> UPnPControlPoint::rootDevices() const {
    std::lock_guard lock(mutex_);
    return rootDevices_;
}

// Matches root uuids only; use removeDeviceWithUUID's search for embedded ones.
std::shared_ptr<UPnPDeviceData> UPnPControlPoint::findRootDevice(const std::string& uuid) const {
    std::lock_guard lock(mutex_);
    for (const auto& device : rootDevices_) {
        if (device->uuid == uuid) return device;
    }
    return nullptr;
}

bool UPnPControlPoint::invokeAction(const std::shared_ptr<UPnPDeviceData>& device, const std::string& serviceType,
                                    const std::string& action, const UPnPArguments& arguments,
                                    UPnPActionClient::Completion completion) {
    if (!device) return false;
    const auto service = device->findServiceByType(serviceType);
    // The action is refused when the device lacks the service or when no action client was given.
    if (!service || !actions_) return false;
    actions_->invoke(service->controlURL, service->serviceType, action, arguments, std::move(completion));
    return true;
}

}  // namespace orv
