/*
 * Runs SSDP discovery over two UDP sockets. The search socket, bound to a system-chosen port on
 * the configured interface, sends M-SEARCH datagrams to the group and hears the unicast answers.
 * The optional notify socket is bound to notifyPort and joins the group to hear announcements.
 * Each socket keeps one receive pending, re-armed with the same buffer after every datagram, until
 * stop closes the sockets or running_ is cleared. Datagrams that parse go to the response handler
 * (responses heard on the search socket) or the notify handler (NOTIFY requests heard on the
 * notify socket); every other datagram is dropped.
 */
#include "OVLDLNA/UPnP/SSDPSearch.h"

#include <boost/asio/ip/multicast.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "OVLCommon/OVLLogger.h"

namespace orv {

namespace asio = boost::asio;
using asio::ip::udp;

SSDPSearch::SSDPSearch(asio::io_context& io, Config config)
    : config_(std::move(config)), searchSocket_(io), notifySocket_(io) {}

SSDPSearch::~SSDPSearch() = default;

bool SSDPSearch::start() {
    // A second start is a no-op; after stop, running_ is false again and the sockets are reopened.
    if (running_) return true;
    boost::system::error_code ec;
    const auto group = asio::ip::make_address_v4(config_.groupAddress, ec);
    if (ec) {
        OVLLogMessage(this, fmt::format("SSDP: bad group address {}", config_.groupAddress));
        return false;
    }
    asio::ip::address_v4 interfaceAddress = asio::ip::address_v4::any();
    if (!config_.interfaceAddress.empty()) {
        interfaceAddress = asio::ip::make_address_v4(config_.interfaceAddress, ec);
        if (ec) {
            OVLLogMessage(this, fmt::format("SSDP: bad interface address {}", config_.interfaceAddress));
            return false;
        }
    }

    searchSocket_.open(udp::v4(), ec);
    // Port 0 lets the system pick the port that M-SEARCH answers come back to.
    if (!ec) searchSocket_.bind(udp::endpoint(interfaceAddress, 0), ec);
    if (!ec && group.is_multicast()) {
        if (!interfaceAddress.is_unspecified()) searchSocket_.set_option(asio::ip::multicast::outbound_interface(interfaceAddress), ec);
        // A hop limit of 2 lets searches pass at most one router beyond the local link.
        if (!ec) searchSocket_.set_option(asio::ip::multicast::hops(2), ec);
    }
    // Any failed step closes the socket and returns false with running_ still false, so no receive
    // is pending.
    if (ec) {
        OVLLogMessage(this, fmt::format("SSDP: cannot open the search socket: {}", ec.message()));
        searchSocket_.close(ec);
        return false;
    }
    // Set before the receive is armed, since its handler gives up when running_ is false.
    running_ = true;
    receive(searchSocket_, std::make_shared<Buffer>(), false);

    if (config_.listenForNotify) {
        notifySocket_.open(udp::v4(), ec);
        // Reusing the address lets this socket share port 1900 with other SSDP listeners on the
        // host.
        if (!ec) notifySocket_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) notifySocket_.bind(udp::endpoint(asio::ip::address_v4::any(), config_.notifyPort), ec);
        if (!ec && group.is_multicast()) {
            notifySocket_.set_option(asio::ip::multicast::join_group(group, interfaceAddress), ec);
            // Hear the group only where we joined it, not where other sockets of this host did.
            const int all = 0;
            if (!ec) ::setsockopt(notifySocket_.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
        }
        if (ec) {
            // Searching still works; only announcements are missed.
            OVLLogMessage(this, fmt::format("SSDP: not listening for announcements: {}", ec.message()));
            notifySocket_.close(ec);
        } else {
            // start still returns true when only the notify socket failed; notifyPort then reports
            // 0.
            receive(notifySocket_, std::make_shared<Buffer>(), true);
        }
    }
    return true;
}

// Closing cancels the pending receives with operation_aborted, so their handlers return without
// re-arming.
void SSDPSearch::stop() {
    running_ = false;
    boost::system::error_code ec;
    searchSocket_.close(ec);
    notifySocket_.close(ec);
}

uint16_t SSDPSearch::notifyPort() const {
    boost::system::error_code ec;
    const auto endpoint = notifySocket_.local_endpoint(ec);
    // A closed socket fails local_endpoint and gives 0; with a configured notifyPort of 0 this
    // reports the port the system chose.
    return ec ? 0 : endpoint.port();
}

void SSDPSearch::search(const std::string& searchTarget, int mx) {
    if (!running_) return;
    const std::string host = fmt::format("{}:{}", config_.groupAddress, config_.port);
    // The datagram is held by a shared pointer that the send handler captures, so the buffer
    // outlives the call until the send completes.
    auto datagram = std::make_shared<std::string>(SSDPMessage::mSearch(host, searchTarget, mx, config_.userAgent));
    boost::system::error_code ec;
    const udp::endpoint target(asio::ip::make_address_v4(config_.groupAddress, ec), config_.port);
    // A group address that does not parse sends nothing and logs nothing.
    if (ec) return;
    searchSocket_.async_send_to(asio::buffer(*datagram), target,
                                [self = shared_from_this(), datagram](boost::system::error_code error, size_t) {
                                    if (error && error != asio::error::operation_aborted) {
                                        OVLLogMessage(self.get(),
                                                      fmt::format("SSDP: M-SEARCH not sent: {}", error.message()));
                                    }
                                });
}

void SSDPSearch::receive(udp::socket& socket, std::shared_ptr<Buffer> buffer, bool notify) {
    // async_receive_from writes the sender's endpoint here when a datagram arrives; each socket
    // has its own member and only one receive pending at a time.
    auto& from = notify ? notifySender_ : sender_;
    socket.async_receive_from(
        asio::buffer(*buffer), from,
        [weak = weak_from_this(), &socket, buffer, notify](boost::system::error_code ec, size_t size) {
            auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted || !self->running_ || !socket.is_open()) return;
            // An error other than cancellation skips that datagram but still re-arms the receive.
            if (!ec) {
                const auto& from = notify ? self->notifySender_ : self->sender_;
                self->handleDatagram(std::string_view(buffer->data(), size), from.address().to_string(), notify);
            }
            self->receive(socket, buffer, notify);
        });
}

void SSDPSearch::handleDatagram(std::string_view datagram, const std::string& sender, bool notify) {
    const auto message = SSDPMessage::parse(datagram);
    if (!message) {
        OVLLogMessage(this, fmt::format("SSDP: dropped a malformed datagram of {} bytes from {}", datagram.size(), sender));
        return;
    }
    // Each socket passes on one kind only: an M-SEARCH heard on the notify socket, or a request
    // arriving on the search socket, is dropped.
    if (notify) {
        if (message->method() == "NOTIFY" && onNotify_) onNotify_(*message, sender);
    } else if (message->isResponse() && onResponse_) {
        onResponse_(*message, sender);
    }
}

}  // namespace orv
