/*
 * Runs a UDP endpoint on a loopback address with a port the kernel chooses, served by one
 * background thread. The thread polls the socket and a stop pipe. It records each datagram under
 * `mutex_`, wakes `waitForReceived`, then passes the datagram's ST value to the current script and
 * sends each answer back to the sender's address. The destructor writes to the pipe, joins the
 * thread, and only then closes the descriptors.
 */
#include "fakes/ScriptedSSDPPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <strings.h>

namespace orv::fakes {

namespace {
// Checks only lines after a newline, so the request line itself is never taken. For "M-SEARCH *
// HTTP/1.1\r\nSt:  ssdp:all\r\n" the match is case-insensitive, leading spaces are skipped, and
// the result is "ssdp:all". With no ST line the result is empty.
std::string searchTargetOf(const std::string& datagram) {
    size_t pos = 0;
    while ((pos = datagram.find('\n', pos)) != std::string::npos) {
        ++pos;
        if (strncasecmp(datagram.c_str() + pos, "ST:", 3) == 0) {
            size_t start = pos + 3;
            while (start < datagram.size() && datagram[start] == ' ') ++start;
            // With no line end after the value, `end` is npos and substr takes the rest.
            const size_t end = datagram.find_first_of("\r\n", start);
            return datagram.substr(start, end - start);
        }
    }
    return {};
}
}  // namespace

ScriptedSSDPPeer::ScriptedSSDPPeer(const std::string& bindTo) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bindTo.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error("ScriptedSSDPPeer: not a loopback address: " + bindTo);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::pipe(stopPipe_) != 0) {
        throw std::runtime_error("ScriptedSSDPPeer: no socket");
    }
    // Reads back the port the kernel assigned.
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, once the socket, the pipe and the port are all set.
    thread_ = std::thread([this] { run(); });
}

ScriptedSSDPPeer::~ScriptedSSDPPeer() {
    (void)!::write(stopPipe_[1], "x", 1);
    thread_.join();
    ::close(socket_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void ScriptedSSDPPeer::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<std::string> ScriptedSSDPPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool ScriptedSSDPPeer::waitForReceived(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Gives false if fewer than `n` datagrams have arrived when the timeout ends. The predicate
    // also covers spurious wakeups.
    return wake_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void ScriptedSSDPPeer::sendTo(uint16_t port, const std::string& datagram) const {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(port);
    ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

void ScriptedSSDPPeer::run() {
    std::vector<char> buffer(65536);
    while (true) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is retried.
        if (::poll(fds, 2, -1) < 0) continue;
        // The stop pipe wins over a pending datagram, which is then dropped.
        if (fds[1].revents) return;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        const std::string datagram(buffer.data(), size_t(n));
        Script script;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(datagram);
            // The script is copied under the lock and called outside it, so `setScript` can swap
            // it while an answer is running.
            script = script_;
        }
        wake_.notify_all();
        // With no script the datagram is still recorded, but nothing is sent back.
        if (!script) continue;
        for (const auto& answer : script(searchTargetOf(datagram))) {
            ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
}

}  // namespace orv::fakes
