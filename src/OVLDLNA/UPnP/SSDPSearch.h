#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "OVLDLNA/UPnP/SSDPMessage.h"

namespace orv {

// The search job of the control point: sends M-SEARCH requests and hears their unicast
// answers and the NOTIFY announcements of the group. Runs on its io_context's thread, where
// the handlers are called too. Addresses and ports are settings, so tests keep the traffic
// on a network of their own.
class SSDPSearch : public std::enable_shared_from_this<SSDPSearch> {
public:
    struct Config {
        std::string groupAddress = "239.255.255.250";
        uint16_t port = 1900;
        // Address of the interface searches leave by and the group is joined on; empty lets
        // the system choose.
        std::string interfaceAddress;
        std::string userAgent = "Orvanelle";
        bool listenForNotify = true;
        uint16_t notifyPort = 1900;  // where announcements arrive; the group's port in the field (0: any)
    };
    // (message, sender address)
    using Handler = std::function<void(const SSDPMessage&, const std::string&)>;

    SSDPSearch(boost::asio::io_context& io, Config config);
    virtual ~SSDPSearch();

    // Handlers are set before start.
    void setSearchResponseHandler(Handler handler) { onResponse_ = std::move(handler); }
    void setNotifyHandler(Handler handler) { onNotify_ = std::move(handler); }

    // Call on the io_context's thread. False when no search socket could be opened.
    virtual bool start();
    virtual void stop();
    virtual void search(const std::string& searchTarget, int mx);
    const Config& config() const { return config_; }
    // The port announcements are heard on; 0 when not listening.
    uint16_t notifyPort() const;

private:
    using Buffer = std::array<char, 65536>;
    void receive(boost::asio::ip::udp::socket& socket, std::shared_ptr<Buffer> buffer, bool notify);
    void handleDatagram(std::string_view datagram, const std::string& sender, bool notify);

    Config config_;
    Handler onResponse_;
    Handler onNotify_;
    boost::asio::ip::udp::socket searchSocket_;
    boost::asio::ip::udp::socket notifySocket_;
    boost::asio::ip::udp::endpoint sender_;
    boost::asio::ip::udp::endpoint notifySender_;
    bool running_ = false;
};

}  // namespace orv
