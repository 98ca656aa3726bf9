/*
 * Browses one DNS-SD service type over multicast DNS and tells a delegate when services are found,
 * resolved and lost. A socket on an asio strand receives packets and posts them to the run loop,
 * where instance, address and timer state is handled; the mutex guards only the stopped flag and
 * the delegate. A PTR answer starts or refreshes an instance with expiry and refresh timers. SRV
 * and A/AAAA records then fill in its targets and addresses, and an instance resolves only on the
 * address it was found from. searchForServicesOfType must come first; stop clears everything on
 * the loop.
 */
#include "OVLDLNA/mDNS/MDNSServiceBrowser.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include "OVLCommon/OVLLogger.h"
#include "platform/NetworkFacts.h"
#include "platform/PeerInput.h"

namespace orv {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// Browse queries go out again after 1 s, then at doubling intervals up to an hour
// (RFC 6762, section 5.2).
constexpr auto kFirstRequery = 1s;
// Each requery doubles the wait (1, 2, 4 … 2048 s), and the next one after 2048 s is held at 3600
// s.
constexpr auto kMaxRequery = std::chrono::hours(1);
// A goodbye takes effect one second later, so a correcting announcement can keep the
// record (RFC 6762, section 10.1).
constexpr auto kGoodbyeDelay = 1s;
constexpr auto kResolveRetry = 1s;
// These caps keep a flood of distinct records from growing the lists; further new entries are
// ignored.
constexpr size_t kMaxAddressesPerHost = 16;
constexpr size_t kMaxTargetsPerInstance = 16;

// Lowercases ASCII only, as MDNSMessage::sameName does, so map keys compare the way names do.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string hostKey(const MDNSMessage::Name& name) { return lower(MDNSMessage::nameToString(name)); }

// An SRV target is keyed by host and port, e.g. "tv.local.:8009"; priority and weight play no
// part.
std::string srvKey(const MDNSMessage::Record& srv) { return fmt::format("{}:{}", hostKey(srv.target), srv.port); }

}  // namespace

// Construction goes through create so the object is always owned by a shared_ptr, which
// shared_from_this and weak_from_this below need.
std::shared_ptr<MDNSServiceBrowser> MDNSServiceBrowser::create(Config config) {
    return std::shared_ptr<MDNSServiceBrowser>(new MDNSServiceBrowser(std::move(config)));
}

// The receive buffer is one byte larger than the largest accepted message, so an oversized
// datagram still reaches parse and is rejected there instead of being cut down to a size that
// passes. Without a rule in the config, a DeviceAddressRule tagged "mDNS" is made.
MDNSServiceBrowser::MDNSServiceBrowser(Config config)
    : config_(std::move(config)),
      strand_(asio::make_strand(*config_.ioContext)),
      socket_(strand_),
      receiveBuffer_(MDNSMessage::kMaxMessageSize + 1),
      foundAt_(config_.foundAt ? config_.foundAt : std::make_shared<DeviceAddressRule>(this, "mDNS")) {}

MDNSServiceBrowser::~MDNSServiceBrowser() {
    boost::system::error_code ec;
    socket_.close(ec);
}

void MDNSServiceBrowser::setDelegate(std::weak_ptr<Delegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<MDNSServiceBrowser::Delegate> MDNSServiceBrowser::delegate() const {
    std::lock_guard lock(mutex_);
    return stopped_ ? nullptr : delegate_.lock();
}

bool MDNSServiceBrowser::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// Fixes the type name, picks the interfaces, opens and binds the socket and joins the group. Only
// then does it clear stopped_ and start receiving and querying. On any failure it closes the
// socket and returns false with the reason.
bool MDNSServiceBrowser::searchForServicesOfType(const std::string& type, const std::string& domain,
                                                 std::string* error) {
    auto failed = [&](const std::string& why) {
        OVLLogMessage(this, fmt::format("mDNS browse not started: {}", why));
        if (error) *error = why;
        boost::system::error_code ignored;
        socket_.close(ignored);
        return false;
    };
    type_ = type;
    // The type is expected to end in a dot: "_http._tcp." + "local." gives three labels.
    domain_ = domain.empty() ? "local." : domain;
    typeName_ = MDNSMessage::nameFromString(type_ + domain_);

    boost::system::error_code ec;
    const auto groupAddress = asio::ip::make_address_v4(config_.groupAddress, ec);
    if (ec) return failed("bad group address " + config_.groupAddress);
    group_ = udp::endpoint(groupAddress, config_.port);

    interfaces_.clear();
    // Configured addresses that do not parse as IPv4 are skipped without a message.
    for (const auto& text : config_.interfaceAddresses) {
        const auto address = asio::ip::make_address_v4(text, ec);
        if (!ec) interfaces_.push_back(address);
    }
    // The system's up, non-loopback IPv4 interfaces are used only when none are configured. If
    // none are found, interfaces_ stays empty and the group is joined and sent to on the default
    // interface.
    if (config_.interfaceAddresses.empty()) {
        if (auto all = platform::NetworkFacts::system().interfaces()) {
            for (const auto& i : *all) {
                if (!i.up || i.loopback || i.family != platform::NetworkInterface::Family::IPv4) continue;
                const auto address = asio::ip::make_address_v4(i.address, ec);
                if (!ec) interfaces_.push_back(address);
            }
        }
    }

    socket_.open(udp::v4(), ec);
    if (ec) return failed(ec.message());
    socket_.set_option(asio::socket_base::reuse_address(true), ec);
    // Port reuse is asked for along with address reuse, so that another socket that also allows
    // sharing can hold the same port; its result is not checked.
    const int one = 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket_.bind(udp::endpoint(asio::ip::address_v4::any(), config_.port), ec);
    if (ec) {
        // Another responder holds the port without sharing it: ask from any port. Answers
        // then come back by unicast, announcements and goodbyes are missed.
        OVLLogMessage(this, fmt::format("mDNS port {} busy ({}); querying from another port", config_.port,
                                        ec.message()));
        socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
        if (ec) return failed(ec.message());
    }
    // Loopback also brings our own queries back, and handlePacket drops them as non-responses.
    socket_.set_option(asio::ip::multicast::hops(255), ec);
    socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (interfaces_.empty()) {
        socket_.set_option(asio::ip::multicast::join_group(groupAddress), ec);
        if (ec) return failed("cannot join " + config_.groupAddress + ": " + ec.message());
    } else {
        size_t joined = 0;
        for (const auto& i : interfaces_) {
            socket_.set_option(asio::ip::multicast::join_group(groupAddress, i), ec);
            if (!ec) ++joined;
        }
        // The join counts as done when at least one interface accepts it, yet sends still go out
        // on every listed interface.
        if (!joined) return failed("cannot join " + config_.groupAddress + " on any interface");
    }
    {
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }
    // Receiving starts on the strand. The first query and the requery schedule run on the loop,
    // holding only a weak reference, so a browser released before then sends nothing.
    asio::post(strand_, [self = shared_from_this()] { self->receive(); });
    config_.loop->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->sendBrowseQuery();
            self->scheduleBrowseQuery(kFirstRequery);
        }
    });
    return true;
}

// Only the first call acts. The socket is closed on the strand, which ends the receive chain. On
// the loop, timers, instances and pending looks are cleared, each instance's key and found-at
// address go to remember before forgetAll, and the delegate captured under the lock gets
// didStopSearch, although delegate() already returns null.
void MDNSServiceBrowser::stop() {
    std::weak_ptr<Delegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        delegate = delegate_;
    }
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket_.close(ec);
    });
    config_.loop->post([self = shared_from_this(), delegate] {
        self->browseTimer_.cancel();
        for (auto& [key, instance] : self->instances_) {
            instance.resolveTimer.cancel();
            instance.expiryTimer.cancel();
            instance.refreshTimer.cancel();
            instance.goodbyeTimer.cancel();
            self->foundAt_->remember(key, instance.foundAt.to_string());
        }
        self->instances_.clear();
        for (auto& [key, look] : self->looks_) look.cancel();
        self->looks_.clear();
        self->foundAt_->forgetAll();
        if (auto d = delegate.lock()) d->didStopSearch();
    });
}

// Each completion copies the bytes into a fresh vector before posting them, because the next
// receive, started at once, reuses receiveBuffer_. Errors other than cancellation skip the packet
// and keep receiving.
void MDNSServiceBrowser::receive() {
    socket_.async_receive_from(
        asio::buffer(receiveBuffer_), sender_,
        [weak = weak_from_this()](const boost::system::error_code& ec, size_t size) {
            auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
            if (!ec) {
                auto packet = std::make_shared<std::vector<uint8_t>>(self->receiveBuffer_.begin(),
                                                                     self->receiveBuffer_.begin() + long(size));
                self->config_.loop->post([weak, packet, sender = self->sender_.address()] {
                    if (auto s = weak.lock()) s->handlePacket(packet->data(), packet->size(), sender);
                });
            }
            self->receive();
        });
}

// Sends run on the strand, like every other socket use. With listed interfaces, the packet goes
// out once per interface with the outbound interface switched first, and the last send's error
// decides whether anything is logged.
void MDNSServiceBrowser::send(std::vector<uint8_t> packet) {
    asio::post(strand_, [self = shared_from_this(), packet = std::move(packet)] {
        if (!self->socket_.is_open() || self->isStopped()) return;
        boost::system::error_code ec;
        if (self->interfaces_.empty()) {
            self->socket_.send_to(asio::buffer(packet), self->group_, 0, ec);
        } else {
            for (const auto& i : self->interfaces_) {
                self->socket_.set_option(asio::ip::multicast::outbound_interface(i), ec);
                self->socket_.send_to(asio::buffer(packet), self->group_, 0, ec);
            }
        }
        if (ec) OVLLogMessage(self.get(), fmt::format("mDNS query not sent: {}", ec.message()));
    });
}

// Asks one question: the PTR for the type name, with replies asked for by multicast.
void MDNSServiceBrowser::sendBrowseQuery() {
    if (isStopped()) return;
    MDNSMessage query;
    query.questions.push_back({typeName_, MDNSMessage::PTR, false});
    send(query.serialize());
}

// Replaces browseTimer_ each time, so stop cancels only the latest scheduled requery.
void MDNSServiceBrowser::scheduleBrowseQuery(std::chrono::nanoseconds interval) {
    browseTimer_ = config_.loop->scheduleAfter(interval, [weak = weak_from_this(), interval] {
        auto self = weak.lock();
        if (!self || self->isStopped()) return;
        self->sendBrowseQuery();
        self->scheduleBrowseQuery(std::min<std::chrono::nanoseconds>(interval * 2, kMaxRequery));
    });
}

void MDNSServiceBrowser::handlePacket(const uint8_t* data, size_t size,
                                      const boost::asio::ip::address& sender) {
    if (isStopped()) return;
    std::string error;
    auto message = MDNSMessage::parse(data, size, &error);
    if (!message) {
        OVLLogMessage(this, fmt::format("mDNS packet of {} bytes dropped: {}", size, error));
        return;
    }
    if (!message->isResponse) return;  // queries, our own included

    // Instances first, then their SRV records, then addresses, so that additional
    // records are taken in whatever order they come.
    for (const auto& rec : message->records) {
        if (rec.type == MDNSMessage::PTR && MDNSMessage::sameName(rec.name, typeName_)) foundInstance(rec, sender);
    }
    for (const auto& rec : message->records) {
        // An SRV owner must be exactly one instance label in front of the type name, e.g. ["Living
        // Room", "_http", "_tcp", "local"].
        if (rec.type != MDNSMessage::SRV || rec.name.size() != typeName_.size() + 1) continue;
        const MDNSMessage::Name parent(rec.name.begin() + 1, rec.name.end());
        if (!MDNSMessage::sameName(parent, typeName_)) continue;
        // Only instances already made from a PTR are filled; an SRV for any other instance is
        // dropped.
        auto it = instances_.find(lower(rec.name.front()));
        if (it == instances_.end() || !counts(it->second, sender, "an SRV record")) continue;
        auto& srv = it->second.srv;
        auto known = std::find_if(srv.begin(), srv.end(), [&](const auto& s) { return srvKey(s) == srvKey(rec); });
        // TTL 0 removes the matching host:port at once, without the delay that instance goodbyes
        // get.
        if (rec.ttl == 0) {
            if (known != srv.end()) srv.erase(known);
        } else if (known == srv.end() && srv.size() < kMaxTargetsPerInstance) {
            srv.push_back(rec);
        }
    }
    for (const auto& rec : message->records) {
        if (rec.type != MDNSMessage::A && rec.type != MDNSMessage::AAAA) continue;
        // Any host on the link may answer; it speaks only for its own address, and only for
        // the targets of instances it announced itself.
        if (!DeviceAddressRule::addressRecordCounts(rec.address.to_string(), sender.to_string())) continue;
        const std::string host = hostKey(rec.name);
        bool wanted = false;
        for (const auto& [key, instance] : instances_) {
            const auto& srv = instance.srv;
            if (std::none_of(srv.begin(), srv.end(), [&](const auto& s) { return hostKey(s.target) == host; })) continue;
            // counts runs for every instance that targets this host, not only until one accepts,
            // so each instance gets its own check of the sender.
            wanted = counts(instance, sender, "an address record") || wanted;
        }
        if (!wanted) continue;
        // Addresses are kept per lowercased host name and shared by every instance that targets
        // it.
        auto& list = addresses_[host];
        auto known = std::find(list.begin(), list.end(), rec.address);
        if (rec.ttl == 0) {
            if (known != list.end()) list.erase(known);
        } else if (known == list.end() && list.size() < kMaxAddressesPerHost) {
            list.push_back(rec.address);
        }
    }
    // After each response, every instance still resolving looks for an SRV target that now has its
    // found-at address.
    for (auto& [key, instance] : instances_) {
        if (instance.resolving) resolveReady(instance);
    }
}

void MDNSServiceBrowser::foundInstance(const MDNSMessage::Record& ptr, const boost::asio::ip::address& sender) {
    // The PTR's target must be one label followed by the type name, and its lowercased label keys
    // instances_.
    if (ptr.target.size() != typeName_.size() + 1) return;
    const MDNSMessage::Name parent(ptr.target.begin() + 1, ptr.target.end());
    if (!MDNSMessage::sameName(parent, typeName_)) return;
    const std::string key = lower(ptr.target.front());
    auto it = instances_.find(key);

    // A renewal or a goodbye from another host neither keeps nor ends the instance.
    if (it != instances_.end() && !counts(it->second, sender, ptr.ttl == 0 ? "a goodbye" : "a renewal")) return;
    if (it == instances_.end()) {
        // Found by an earlier browse: only its old host speaks for it, until it is found gone there.
        const auto verdict =
            foundAt_->judgeUnlisted(key, sender.to_string(), ptr.ttl == 0 ? "a goodbye" : "an announcement");
        verdict.log();
        // When judgeUnlisted says no, an announcement for a key not already being looked up starts
        // a look where it lived, lasting until resolveTimeout from now.
        if (!verdict) {
            if (ptr.ttl != 0 && !looks_.count(key))
                lookWhereItLived(key, config_.loop->clock().now() + config_.resolveTimeout);
            return;
        }
        if (verdict.former()) {
            // Answered where it lived, or said goodbye there.
            foundAt_->forgetFormer(key);
            if (ptr.ttl == 0) foundAt_->forget(key);
            if (auto look = looks_.find(key); look != looks_.end()) {
                look->second.cancel();
                looks_.erase(look);
            }
        }
    }
    // A goodbye for an unknown instance, or for one whose goodbye is already pending, changes
    // nothing. Otherwise lostInstance runs after kGoodbyeDelay unless a renewal cancels the timer
    // first.
    if (ptr.ttl == 0) {
        if (it == instances_.end() || it->second.goodbyeTimer) return;
        it->second.goodbyeTimer = config_.loop->scheduleAfter(kGoodbyeDelay, [weak = weak_from_this(), key] {
            if (auto self = weak.lock()) self->lostInstance(key);
        });
        return;
    }

    const bool isNew = it == instances_.end();
    // At kMaxInstances further new instances are ignored. This is logged once, until lostInstance
    // clears capLogged_.
    if (isNew && instances_.size() >= kMaxInstances) {
        if (!capLogged_) {
            capLogged_ = true;
            OVLLogMessage(this, fmt::format("mDNS: {} services known, ignoring further ones", kMaxInstances));
        }
        return;
    }
    if (isNew) {
        it = instances_.emplace(key, Instance{}).first;
        it->second.fullName = ptr.target;
        it->second.label = ptr.target.front();
        it->second.foundAt = sender;
    }
    Instance& instance = it->second;
    instance.goodbyeTimer.cancel();
    instance.goodbyeTimer = {};
    // Expires with its record; asked for again at 80% of its lifetime (RFC 6762, 5.2).
    const auto ttl = std::chrono::seconds(ptr.ttl);
    instance.expiryTimer.cancel();
    instance.expiryTimer = config_.loop->scheduleAfter(ttl, [weak = weak_from_this(), key] {
        if (auto self = weak.lock()) self->lostInstance(key);
    });
    instance.refreshTimer.cancel();
    // With a TTL of 120 s, the instance expires at 120 s and is asked for again at 120 × 8 / 10 =
    // 96 s. A renewal restarts both timers.
    instance.refreshTimer = config_.loop->scheduleAfter(ttl * 8 / 10, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sendBrowseQuery();
    });
    // A renewal stops here. Only a new instance gets a resolve deadline, a didFindService call and
    // a resolve timer.
    if (!isNew) return;

    instance.resolveDeadline = config_.loop->clock().now() + config_.resolveTimeout;
    if (auto d = delegate()) d->didFindService(serviceFor(instance));
    armResolveTimer(key);
}

// Sends a browse query every kResolveRetry until the deadline. The entry in looks_ marks the look
// as pending. When the deadline passes, the former record is forgotten and one more query goes
// out, so the next announcement is taken from its new host.
void MDNSServiceBrowser::lookWhereItLived(const std::string& key, platform::Clock::time_point deadline) {
    // Its old host answers our browse query if it is still there.
    sendBrowseQuery();
    looks_[key] = config_.loop->scheduleAfter(kResolveRetry, [weak = weak_from_this(), key, deadline] {
        auto self = weak.lock();
        if (!self || self->isStopped() || !self->looks_.count(key)) return;
        if (self->config_.loop->clock().now() < deadline) {
            self->lookWhereItLived(key, deadline);
            return;
        }
        self->looks_.erase(key);
        self->foundAt_->forgetFormer(key);
        self->foundAt_->forget(key);
        OVLLogMessage(self.get(), "mDNS: a service no longer answers where it was found; taking it where it is "
                                  "announced");
        self->sendBrowseQuery();
    });
}

// Keyed by the lowercased label, which equals the instances_ key set in foundInstance.
bool MDNSServiceBrowser::counts(const Instance& instance, const boost::asio::ip::address& sender, const char* what) {
    return foundAt_->counts(lower(instance.label), instance.foundAt.to_string(), sender.to_string(), what);
}

// Retries every kResolveRetry until resolveDeadline. At the deadline, resolving is cleared, and a
// failure is logged if nothing was reported. Each retry reassigns resolveTimer, so only the latest
// timer is held.
void MDNSServiceBrowser::armResolveTimer(const std::string& key) {
    auto it = instances_.find(key);
    if (it == instances_.end()) return;
    it->second.resolveTimer = config_.loop->scheduleAfter(kResolveRetry, [weak = weak_from_this(), key] {
        auto self = weak.lock();
        if (!self || self->isStopped()) return;
        auto found = self->instances_.find(key);
        if (found == self->instances_.end() || !found->second.resolving) return;
        if (self->config_.loop->clock().now() >= found->second.resolveDeadline) {
            // Not resolved in time: never reported, as with the platform's resolver.
            found->second.resolving = false;
            if (found->second.reported.empty())
                OVLLogMessage(self.get(), fmt::format("mDNS service {} did not resolve",
                                                      platform::validUTF8(found->second.label)));
            return;
        }
        self->sendResolveQueries(found->second);
        self->armResolveTimer(key);
    });
    // The first questions go out at once, unless the answers came with the PTR.
    config_.loop->post([weak = weak_from_this(), key] {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->instances_.find(key);
        if (found != self->instances_.end() && found->second.resolving && found->second.reported.empty())
            self->sendResolveQueries(found->second);
    });
}

// Asks for SRV while no target is known. Otherwise it asks for A and AAAA only for targets whose
// address list lacks the found-at address, so a fully resolved instance sends nothing.
void MDNSServiceBrowser::sendResolveQueries(Instance& instance) {
    if (isStopped()) return;
    MDNSMessage query;
    if (instance.srv.empty()) {
        query.questions.push_back({instance.fullName, MDNSMessage::SRV, false});
    }
    for (const auto& srv : instance.srv) {
        const auto& addresses = addresses_[hostKey(srv.target)];
        if (std::find(addresses.begin(), addresses.end(), instance.foundAt) != addresses.end()) continue;
        query.questions.push_back({srv.target, MDNSMessage::A, false});
        query.questions.push_back({srv.target, MDNSMessage::AAAA, false});
    }
    if (!query.questions.empty()) send(query.serialize());
}

// Each host:port is reported once, with only the found-at address and the SRV port, even when the
// host has other addresses on file.
void MDNSServiceBrowser::resolveReady(Instance& instance) {
    for (const auto& srv : instance.srv) {
        const std::string key = srvKey(srv);
        if (std::find(instance.reported.begin(), instance.reported.end(), key) != instance.reported.end()) continue;
        // The host name may be shared with another instance's host: only this one's address.
        const auto& addresses = addresses_[hostKey(srv.target)];
        if (std::find(addresses.begin(), addresses.end(), instance.foundAt) == addresses.end()) continue;
        instance.reported.push_back(key);
        Service service = serviceFor(instance);
        service.hostName = MDNSMessage::nameToString(srv.target);
        service.addresses.push_back({instance.foundAt, srv.port});
        if (auto d = delegate()) d->didResolveService(service);
    }
}

// Moves the instance out before erasing it, so its timers can still be cancelled and its name
// passed to didRemoveService. Clearing capLogged_ lets a later cap be logged again.
void MDNSServiceBrowser::lostInstance(const std::string& key) {
    auto it = instances_.find(key);
    if (it == instances_.end()) return;
    Instance instance = std::move(it->second);
    instances_.erase(it);
    foundAt_->forget(key);
    capLogged_ = false;
    instance.resolveTimer.cancel();
    instance.expiryTimer.cancel();
    instance.refreshTimer.cancel();
    instance.goodbyeTimer.cancel();
    if (auto d = delegate()) d->didRemoveService(serviceFor(instance));
}

MDNSServiceBrowser::Service MDNSServiceBrowser::serviceFor(const Instance& instance) const {
    Service service;
    // The label stays as sent for matching records; the name shown and logged is UTF-8.
    service.name = platform::validUTF8(instance.label);
    service.type = type_;
    service.domain = domain_;
    return service;
}

}  // namespace orv
