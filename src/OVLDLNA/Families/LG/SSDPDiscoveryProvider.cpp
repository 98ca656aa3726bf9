/*
 * Finds webOS second-screen TVs over SSDP and keeps them in three tables on the loop:
 * helloDevices_ holds a TV whose description is being fetched, foundServices_ holds the described
 * and reported ones, and lookedAt_ holds a TV a stop dropped while another host's answer for it is
 * checked. A new key starts a fetch, and the fetch's arrival lists the TV and tells the delegate.
 * An answer for a known TV from another host starts a look: the old address is fetched again, or
 * the delegate's own check is used, then the delegate checks the new address, and only then does
 * moveTo send the TV through a fresh fetch. Each fetch and look carries its own number from
 * nextFetch_, so an answer that arrives after a newer one was started, or after its entry was
 * dropped, changes nothing. Answers from the io_context, the HTTP client and the delegate are
 * posted to the loop before any table is touched.
 */
#include "OVLDLNA/Families/LG/SSDPDiscoveryProvider.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "OVLCommon/OVLLogger.h"
#include "platform/HttpClient.h"
#include "platform/PeerInput.h"
#include "platform/URLResolution.h"

namespace orv {

using namespace std::chrono_literals;

namespace {

// Keys longer than this are dropped in handleMessage, which bounds the size of every table key
// taken from the network.
constexpr size_t kMaxKeyLength = 256;

// ASCII case-insensitive comparison; each byte is cast to unsigned char because tolower is
// undefined for negative values. For example, "SSDP:BYEBYE" matches "ssdp:byebye".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns nullopt when the child is absent, an empty string when it holds only whitespace, and
// otherwise the text without leading or trailing spaces, tabs, CR or LF, passed through validUTF8.
std::optional<std::string> childText(const pugi::xml_node& node, const char* name) {
    const auto child = node.child(name);
    if (!child) return std::nullopt;
    std::string text = child.text().get();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    // The length is last minus first plus one. For "  ab \n", first is 2 and last is 3, which
    // gives "ab".
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    return platform::validUTF8(text);
}

// Each service element as a dictionary of its children's texts.
void appendServices(const pugi::xml_node& device, platform::ValueArray& out) {
    for (const auto& service : device.child("serviceList").children("service")) {
        platform::ValueDictionary entry;
        for (const auto& field : service.children())
            if (field.type() == pugi::node_element) entry.set(field.name(), childText(service, field.name()).value_or(""));
        out.push_back(platform::Value(std::move(entry)));
        // Stops once the shared array holds 64 entries.
        if (out.size() >= 64) return;
    }
}

// The description names the TV whose USN carries `key`, in its device or a direct sub-device.
bool describes(const platform::HttpResponse& response, const std::string& key) {
    // A failed status, an empty body or unparsable XML all count as not describing the TV.
    if (!response.isSuccess() || response.body.empty()) return false;
    pugi::xml_document document;
    if (!document.load_buffer(response.body.data(), response.body.size(), pugi::parse_default)) return false;
    const auto device = document.child("root").child("device");
    auto names = [&](const pugi::xml_node& node) {
        const auto udn = childText(node, "UDN");
        // The UDN matches either "uuid:" plus the key or the bare key, so the key abc matches both
        // "uuid:abc" and "abc".
        return udn && (*udn == "uuid:" + key || *udn == key);
    };
    if (!device) return false;
    if (names(device)) return true;
    // Only direct sub-devices are searched; deeper nesting is not.
    for (const auto& sub : device.child("deviceList").children("device"))
        if (names(sub)) return true;
    return false;
}

}  // namespace

std::shared_ptr<SSDPDiscoveryProvider> SSDPDiscoveryProvider::create(Config config,
                                                                     std::weak_ptr<DiscoveryProviderDelegate> delegate) {
    // Uses new because the constructor is private, which std::make_shared cannot reach.
    return std::shared_ptr<SSDPDiscoveryProvider>(new SSDPDiscoveryProvider(std::move(config), std::move(delegate)));
}

SSDPDiscoveryProvider::SSDPDiscoveryProvider(Config config, std::weak_ptr<DiscoveryProviderDelegate> delegate)
    : config_(std::move(config)), delegate_(std::move(delegate)) {
    config_.search.userAgent.clear();  // the search carries no USER-AGENT
    // answers_ is set only when a loop is given; startDiscovery refuses to run without one.
    if (config_.loop) answers_ = platform::LoopTargetOwner(*config_.loop);
}

SSDPDiscoveryProvider::~SSDPDiscoveryProvider() {
    refreshTimer_.cancel();
    for (auto& t : delayedSends_) t.cancel();
    if (search_) {
        // The stop is posted holding its own reference, so the search outlives this provider until
        // the io_context runs it.
        auto search = search_;
        boost::asio::post(*config_.io, [search] { search->stop(); });
    }
}

std::string SSDPDiscoveryProvider::searchDatagram() {
    return SSDPMessage::mSearch("239.255.255.250:1900", kServiceFilter, 5, "");
}

std::string SSDPDiscoveryProvider::keyFromUSN(const std::string& usn) {
    const auto start = usn.find("uuid:");
    if (start != std::string::npos) {
        const auto end = usn.rfind("::");
        // rfind takes the last "::". For "uuid:abc::urn:lge-com:service:webos-second-screen:1",
        // start is 0 and end is 8, which gives "abc". The end >= start + 5 test rejects a "::"
        // that comes before the key.
        if (end != std::string::npos && end >= start + 5) return usn.substr(start + 5, end - start - 5);
    }
    // Without "uuid:" the first five characters are skipped, so "abcdefg" gives "fg".
    if (usn.size() < 5) return {};
    return usn.substr(5);
}

void SSDPDiscoveryProvider::startDiscovery() {
    // A second start while running is a no-op, so no second socket is opened.
    if (running_ || !config_.io || !config_.loop) return;
    running_ = true;
    search_ = std::make_shared<SSDPSearch>(*config_.io, config_.search);
    std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
    // Runs on the io thread and forwards each message to the loop. There, a provider that was
    // destroyed or stopped meanwhile ignores it.
    auto deliver = [weak, target = answers_.target()](const SSDPMessage& message, const std::string& sender) {
        target->post([weak, message, sender] {
            if (auto self = weak.lock(); self && self->running_) self->handleMessage(message, sender);
        });
    };
    search_->setSearchResponseHandler(deliver);
    search_->setNotifyHandler(deliver);
    if (!search_->start()) OVLLogMessage(this, "SSDP: the search socket could not be opened");
    // A pass every searchInterval (10 s by default), plus the immediate pass below.
    refreshTimer_ = config_.loop->scheduleRepeating(config_.searchInterval, [weak] {
        if (auto self = weak.lock()) self->searchPass();
    });
    searchPass();
}

void SSDPDiscoveryProvider::stopDiscovery() {
    // The timers are cancelled before the search stops, so no later pass sends on it.
    for (auto& t : delayedSends_) t.cancel();
    delayedSends_.clear();
    refreshTimer_.cancel();
    if (search_) {
        auto search = search_;
        boost::asio::post(*config_.io, [search] { search->stop(); });
    }
    search_.reset();
    // Where each listed TV was: after a reload, whoever answers first must not take it.
    for (const auto& [key, entry] : foundServices_)
        if (!entry.record.address.value_or("").empty())
            foundAt_.remember(key, *entry.record.address, entry.record.commandURL.value_or(""));
    // Cleared without reportLost, so the delegate is not told these TVs were lost.
    foundServices_.clear();
    helloDevices_.clear();  // a fetch that still answers finds nothing to fill
    lookedAt_.clear();      // nor does a look
    foundAt_.forgetAll();
    // Cleared last; deliveries still queued on the loop check this flag and drop themselves.
    running_ = false;
}

void SSDPDiscoveryProvider::searchPass() {
    if (!running_) return;
    // Expiring first means a stale TV is reported lost before the new pass's answers arrive.
    expire();
    // Six datagrams a pass: two now, two after 1 s, two after 2 s.
    delayedSends_.clear();
    sendSearch();
    sendSearch();
    for (auto delay : {1s, 2s}) {
        delayedSends_.push_back(config_.loop->scheduleAfter(delay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->sendSearch();
                self->sendSearch();
            }
        }));
    }
}

void SSDPDiscoveryProvider::sendSearch() {
    if (!search_) return;
    // Posted to the io_context with its own copy of search_. After a stop, search_ is null and
    // nothing is sent.
    boost::asio::post(*config_.io, [search = search_] { search->search(kServiceFilter, 5); });
}

void SSDPDiscoveryProvider::expire() {
    // Only listed TVs expire. With the default of 60 s, a TV last seen 61 s ago is dropped here.
    const auto cutoff = config_.loop->clock().now() - config_.expiry;
    std::vector<ServiceDescription> lost;
    for (auto it = foundServices_.begin(); it != foundServices_.end();) {
        if (it->second.lastSeen < cutoff) {
            lost.push_back(it->second.record);
            foundAt_.forget(it->first);
            it = foundServices_.erase(it);
        } else {
            ++it;
        }
    }
    // Reports are made after the map walk, so the delegate's calls never run during the iteration.
    for (const auto& record : lost) reportLost(record);
}

void SSDPDiscoveryProvider::handleDatagram(std::string_view datagram, const std::string& sender) {
    if (const auto message = SSDPMessage::parse(datagram)) handleMessage(*message, sender);
}

void SSDPDiscoveryProvider::handleMessage(const SSDPMessage& message, const std::string& sender) {
    const bool notify = message.method() == "NOTIFY";
    // Keeps 200 responses and NOTIFY requests; a 404 response or another client's M-SEARCH is
    // dropped.
    if (message.isResponse() ? message.status() != 200 : !notify) return;
    // A NOTIFY names its target in NT and a response names it in ST; either must equal
    // kServiceFilter exactly.
    const auto target = message.header(notify ? "NT" : "ST");
    if (target != kServiceFilter) return;
    const auto usn = message.header("USN");
    if (!usn || usn->size() < 5) return;
    const std::string key = keyFromUSN(*usn);
    if (key.empty() || key.size() > kMaxKeyLength) return;

    // A goodbye is handled before the Location checks, since it needs no description.
    if (notify && equalsIgnoringCase(message.header("NTS").value_or(""), "ssdp:byebye")) {
        handleGoodbye(key, sender);
        return;
    }

    const auto location = message.header("Location");
    if (!location || location->empty()) return;
    // Only a description on the answering address is fetched, and only from it.
    if (!location->starts_with("http://") || !platform::isURLOnAddress(*location, sender)) return;

    const auto now = config_.loop->clock().now();
    // A known TV heard from its own address only refreshes its timestamps. Heard from elsewhere,
    // it starts a look, unless one is already under way (check is nonzero).
    if (auto found = foundServices_.find(key); found != foundServices_.end()) {
        Entry& entry = found->second;
        if (fromItsOwnAddress(key, entry, sender, "an announcement")) {
            entry.lastSeen = now;
            entry.record.lastDetection = ServiceDescription::nowSeconds();
            return;
        }
        if (!entry.check) checkStillThere(key, *location, sender);
        return;
    }
    // While a description is pending, repeated answers are ignored.
    if (helloDevices_.count(key)) return;
    // A TV a stop dropped counts only where it was listed, until our own look finds it gone.
    const auto verdict = foundAt_.judgeUnlisted(key, sender, "an announcement");
    verdict.log();
    if (!verdict) {
        // The verdict names where the TV was listed before the stop; that address is looked at
        // unless a look is already held.
        if (!lookedAt_.count(key)) lookWhereItLived(key, *verdict.former(), *location, sender);
        return;
    }
    lookedAt_.erase(key);  // it answered where it was: a look under way decides nothing now
    // Listed and pending TVs share maxServices; lookedAt_ has a cap of its own.
    if (foundServices_.size() + helloDevices_.size() >= config_.maxServices) return;
    // The fields are record, lastSeen, a new fetch number that descriptionArrived must match, no
    // look, no candidate, and no held check.
    Entry entry{ServiceDescription(sender, key), now, nextFetch_++, 0, {}, {}, false};
    entry.record.type = kServiceFilter;
    entry.record.port = kTVPort;
    entry.record.serviceId = kServiceId;
    helloDevices_[key] = entry;
    fetchDescription(key, *location, sender);
}

// Any host can repeat a TV's USN: only the TV's own address speaks for it.
bool SSDPDiscoveryProvider::fromItsOwnAddress(const std::string& key, const Entry& entry, const std::string& sender,
                                              const char* what) {
    // A pending entry's address is the sender that first answered, so its goodbye must come from
    // that host.
    return foundAt_.counts(key, entry.record.address.value_or(""), sender, what);
}

SSDPDiscoveryProvider::Entry* SSDPDiscoveryProvider::heldEntry(const std::string& key) {
    // A listed record wins over one held after a stop.
    if (auto found = foundServices_.find(key); found != foundServices_.end()) return &found->second;
    if (auto held = lookedAt_.find(key); held != lookedAt_.end()) return &held->second;
    return nullptr;
}

// Until listed again the TV is held where it was listed, by the same looks as a listed one.
void SSDPDiscoveryProvider::lookWhereItLived(const std::string& key, const DeviceAddressRule::Former& former,
                                             const std::string& location, const std::string& sender) {
    // Past the cap, the answer is ignored and no look is started.
    if (lookedAt_.size() >= config_.maxServices) return;
    // Fetch number 0 because no description is fetched for a held TV; the record sits at its
    // former address.
    Entry entry{ServiceDescription(former.address, key), config_.loop->clock().now(), 0, 0, {}, {}, false};
    entry.record.type = kServiceFilter;
    entry.record.port = kTVPort;
    entry.record.serviceId = kServiceId;
    // The former location becomes the URL checkStillThere fetches. Without one, the look ends at
    // once unless the delegate holds a check.
    if (!former.location.empty()) entry.record.commandURL = former.location;
    lookedAt_[key] = std::move(entry);
    checkStillThere(key, location, sender);
}

void SSDPDiscoveryProvider::lookEnded(const std::string& key) {
    // A held TV simply stops being held; a listed one has its look fields reset, so a later answer
    // can start a new look.
    if (lookedAt_.erase(key)) return;
    auto found = foundServices_.find(key);
    if (found == foundServices_.end()) return;
    Entry& entry = found->second;
    entry.check = 0;
    entry.checkHeld = false;
    entry.candidate.clear();
    entry.candidateLocation.clear();
}

void SSDPDiscoveryProvider::handleGoodbye(const std::string& key, const std::string& sender) {
    if (auto pending = helloDevices_.find(key); pending != helloDevices_.end()) {
        // A goodbye from the wrong host for a pending TV returns at once and leaves any listed
        // record alone as well.
        if (!fromItsOwnAddress(key, pending->second, sender, "a goodbye")) return;
        helloDevices_.erase(pending);
    }
    auto found = foundServices_.find(key);
    // A listed TV is dropped and reported lost only when the goodbye comes from its own address.
    if (found == foundServices_.end() || !fromItsOwnAddress(key, found->second, sender, "a goodbye")) return;
    const ServiceDescription record = found->second.record;
    foundServices_.erase(found);
    foundAt_.forget(key);
    reportLost(record);
}

void SSDPDiscoveryProvider::fetchDescription(const std::string& key, const std::string& location,
                                             const std::string& sender) {
    if (!config_.http || sender.empty()) return;
    // The fetch number is captured, so an answer to an older fetch for the same key is ignored.
    const uint64_t fetch = helloDevices_[key].fetch;
    requestDescription(location, sender, [key, fetch](SSDPDiscoveryProvider& self, const platform::HttpResponse& r) {
        self.descriptionArrived(key, fetch, r);
    });
}

void SSDPDiscoveryProvider::requestDescription(
    const std::string& url, const std::string& address,
    std::function<void(SSDPDiscoveryProvider&, const platform::HttpResponse&)> arrived) {
    platform::HttpRequest request;
    request.url = url;
    // Refusing redirects and pinning the request to `address` keeps the fetch on the host that
    // answered.
    request.followRedirects = false;
    request.connectTimeout = config_.descriptionTimeout;
    request.timeout = config_.descriptionTimeout;
    request.maxResponseBytes = config_.maxDescriptionBytes;
    request.onlyAddress = address;
    config_.http->send(request, [weak = weak_from_this(), target = answers_.target(),
                                 arrived = std::move(arrived)](platform::HttpResponse response) {
        // The HTTP callback may run on any thread; the answer is handed on only on the loop and
        // only while the provider lives.
        target->post([weak, arrived, response = std::move(response)] {
            if (auto self = weak.lock()) arrived(*self, response);
        });
    });
}

// Another host names a known TV: the TV has moved there only if its own address no longer
// answers with a description of it. Where the delegate holds a check of its own, that check
// decides instead: whoever first answered for a paired TV must not keep it from the TV. A look
// that cannot read there decides nothing.
void SSDPDiscoveryProvider::checkStillThere(const std::string& key, const std::string& location,
                                            const std::string& sender) {
    // Callers guarantee an entry: a listed one, or one just put in lookedAt_.
    Entry& entry = *heldEntry(key);
    const std::string url = entry.record.commandURL.value_or("");
    const std::string address = entry.record.address.value_or("");
    // A new look number and candidate replace any earlier look for this key.
    entry.check = nextFetch_++;
    entry.candidate = sender;
    entry.candidateLocation = location;
    const auto delegate = delegate_.lock();
    // With the delegate's own check, the old address is not fetched. The new address is checked
    // first, and checkHeld marks that the held address is still to be checked.
    entry.checkHeld = delegate && !address.empty() && delegate->holdsCheckFor(key);
    if (entry.checkHeld) {
        goneFromOldAddress(key);
        return;
    }
    // With nothing to fetch, the look ends and the record stays where it is.
    if (!config_.http || url.empty() || address.empty()) {
        lookEnded(key);
        return;
    }
    requestDescription(url, address, [key, check = entry.check](SSDPDiscoveryProvider& self,
                                                                const platform::HttpResponse& r) {
        self.checkArrived(key, check, r);
    });
}

void SSDPDiscoveryProvider::checkArrived(const std::string& key, uint64_t check, const platform::HttpResponse& response) {
    const Entry* entry = heldEntry(key);
    // The look ended or was replaced, so this answer decides nothing.
    if (!entry || entry->check != check) return;
    if (describes(response, key)) {
        lookEnded(key);
        OVLLogMessage(this, "SSDP: another host announced a TV that still answers where it is; ignored");
        return;
    }
    goneFromOldAddress(key);
}

// The record stays where it is, its look still under way, until the delegate's check at the
// announced address has passed.
void SSDPDiscoveryProvider::goneFromOldAddress(const std::string& key) {
    askDelegate(key, heldEntry(key)->candidate, false);
}

void SSDPDiscoveryProvider::askDelegate(const std::string& key, const std::string& address, bool held) {
    // The look number is captured, so a verdict for a replaced look is ignored.
    const uint64_t check = heldEntry(key)->check;
    auto checked = [key, check, held](SSDPDiscoveryProvider& self, bool passed) {
        if (held) self.heldAddressChecked(key, check, passed);
        else self.newAddressChecked(key, check, passed);
    };
    auto delegate = delegate_.lock();
    if (!delegate) {
        // Without a delegate, the address passes at once, inside this call.
        checked(*this, true);
        return;
    }
    auto done = [weak = weak_from_this(), target = answers_.target(), checked](bool passed) {
        // Never inside the delegate's own call.
        target->post([weak, checked, passed] {
            if (auto self = weak.lock()) checked(*self, passed);
        });
    };
    if (held) delegate->checkHeldAddress(key, address, std::move(done));
    else delegate->checkNewAddress(key, address, std::move(done));
}

void SSDPDiscoveryProvider::newAddressChecked(const std::string& key, uint64_t check, bool passed) {
    Entry* entry = heldEntry(key);
    if (!entry || entry->check != check) return;
    // Clearing checkHeld makes this a two-round check. If the new address passes, the held address
    // is checked next; moveTo follows only if it fails, and lookEnded if it passes.
    if (passed && std::exchange(entry->checkHeld, false)) {
        // Passed where it is announced: it moves only if the address it is held at fails.
        askDelegate(key, entry->record.address.value_or(""), true);
        return;
    }
    // The new address failed, so the TV stays where it is held.
    if (!passed) {
        lookEnded(key);
        return;
    }
    const std::string sender = entry->candidate;  // copies: the move drops the entry
    const std::string location = entry->candidateLocation;
    moveTo(key, location, sender);
}

void SSDPDiscoveryProvider::heldAddressChecked(const std::string& key, uint64_t check, bool passed) {
    const Entry* entry = heldEntry(key);
    if (!entry || entry->check != check) return;
    const std::string sender = entry->candidate;
    const std::string location = entry->candidateLocation;
    if (passed) {
        lookEnded(key);
        OVLLogMessage(this, "SSDP: a TV passes our check both where it is and at another host; kept where it is");
        return;
    }
    moveTo(key, location, sender);
}

// The TV moved: describe it again where it is now, and report it again.
void SSDPDiscoveryProvider::moveTo(const std::string& key, const std::string& location, const std::string& sender) {
    Entry moved;
    // A listed TV leaves foundServices_ here; a held one needs a free place among listed and
    // pending TVs.
    if (auto found = foundServices_.find(key); found != foundServices_.end()) {
        moved = found->second;
        foundServices_.erase(found);
    } else if (auto held = lookedAt_.find(key); held != lookedAt_.end()) {
        // Listed nowhere: it takes a place of its own.
        if (foundServices_.size() + helloDevices_.size() >= config_.maxServices) {
            lookEnded(key);
            return;
        }
        moved = held->second;
        lookedAt_.erase(held);
    } else {
        return;
    }
    // No loss is reported for the old address. The delegate hears of the TV again through
    // didFindWebOSService once the new fetch arrives.
    moved.record.address = sender;
    moved.lastSeen = config_.loop->clock().now();
    moved.record.lastDetection = ServiceDescription::nowSeconds();
    moved.fetch = nextFetch_++;
    moved.check = 0;
    moved.checkHeld = false;
    moved.candidate.clear();
    moved.candidateLocation.clear();
    // Both the current and the former binding are dropped, so the new address is the one the TV is
    // held to when it is listed again.
    foundAt_.forget(key);
    foundAt_.forgetFormer(key);
    helloDevices_[key] = moved;
    fetchDescription(key, location, sender);
}

void SSDPDiscoveryProvider::descriptionArrived(const std::string& key, uint64_t fetch,
                                               const platform::HttpResponse& response) {
    auto pending = helloDevices_.find(key);
    // An answer to a superseded fetch, or for a key no longer pending, is dropped.
    if (pending == helloDevices_.end() || pending->second.fetch != fetch) return;
    Entry entry = pending->second;
    // Whatever comes of it, the next answer may try again.
    helloDevices_.erase(pending);
    if (!response.isSuccess() || response.body.empty()) return;

    pugi::xml_document document;
    // No DTD, no entities: pugixml never expands them.
    const auto parsed = document.load_buffer(response.body.data(), response.body.size(), pugi::parse_default);
    if (!parsed) return;
    const auto device = document.child("root").child("device");
    if (!device) return;

    auto& record = entry.record;
    record.type = kServiceFilter;
    record.friendlyName = childText(device, "friendlyName");
    record.modelName = childText(device, "modelName");
    record.modelNumber = childText(device, "modelNumber");
    record.modelDescription = childText(device, "modelDescription");
    record.manufacturer = childText(device, "manufacturer");
    // The whole body is kept alongside the parsed fields.
    record.locationXML = platform::validUTF8(response.bodyText());
    record.serviceList.clear();
    appendServices(device, record.serviceList);
    // The services of direct sub-devices follow the root device's services.
    for (const auto& sub : device.child("deviceList").children("device")) appendServices(sub, record.serviceList);
    // The final URL becomes the address that checkStillThere fetches later.
    record.commandURL = response.effectiveUrl;
    record.locationResponseHeaders = response.headers;
    // lastSeen keeps the time the entry was created, not the time of this answer.
    foundServices_[key] = entry;
    foundAt_.forgetFormer(key);  // listed again: held where it is listed
    // The TV is listed before the delegate is told, so foundServices() already includes it during
    // the call.
    if (auto delegate = delegate_.lock()) delegate->didFindWebOSService(record);
}

void SSDPDiscoveryProvider::reportLost(const ServiceDescription& record) {
    // Records of another type are never reported.
    if (record.type != kServiceFilter) return;
    // The delegate gets a copy with serviceId set, never the stored record.
    ServiceDescription copy = record.copy();
    copy.serviceId = kServiceId;
    if (auto delegate = delegate_.lock()) delegate->didLoseWebOSService(copy);
}

std::vector<ServiceDescription> SSDPDiscoveryProvider::foundServices() const {
    std::vector<ServiceDescription> out;
    // A snapshot: later changes to the table do not reach the returned records.
    for (const auto& [key, entry] : foundServices_) out.push_back(entry.record);
    return out;
}

}  // namespace orv
