// A receiver-app connection to the websocket server, on loopback: an upgrade request in one of
// the forms a client may use, then bytes and frames written in pieces, with the server's
// main-loop clock moved between them. The first byte picks the form; then a line of up to 63
// bytes (length, bytes) goes among the request's headers; then each step is one byte and what
// it takes:
//   00xxxxxx  the next x+1 bytes, as they are
//   01xxxxxx  the clock moves x * 250 ms
//   10xxxxxx  a masked frame: head byte (FIN, opcode) next, payload length x, filled with 'a'
//   11xxxxxx  x + 1 empty frames, a head byte next
// Whatever comes, the server must close a connection whose frame or message has been
// unfinished for its whole deadline, or whose frames in one instant pass twice the budget, and
// must never upgrade a request that carries a body. What came after the request's blank line
// is read here, independently of the server, as the frames it must be.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Server/WSServer.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace {

using Clock = orv::platform::Clock;

using namespace std::string_view_literals;

struct Form {
    std::string_view end;  // what follows the header lines, blank line and body included
    bool body;             // the request carries a body: the server must refuse it
};

const Form kForms[] = {
    {"\r\n"sv, false},
    {"Content-Length: 0\r\n\r\n"sv, false},
    {"X-Note: one\r\n two\r\n\r\n"sv, false},
    {"\r\n\x82\x85\0\0\0\0early"sv, false},
    {"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"sv, true},
    {"Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n"sv, true},
    {"Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n\x82\x80\0\0\0\0"sv, true},
    {"Content-Length: 6\r\n\r\n\x89\x80\0\0\0\0"sv, true},
    {"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"sv, true},
};

class Harness {
public:
    Harness() : work_(boost::asio::make_work_guard(io_)) {
        orv::OVLLogger::instance().setStderrLoggingEnabled(std::getenv("WSFUZZ_LOG") != nullptr);
        orv::WSServer::Config config;
        config.ioContext = &io_;
        config.mainLoop = &loop_;
        config.center = &center_;
        config.minPort = config.maxPort = 0;
        config.wifiIPAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        server_ = orv::WSServer::create(std::move(config));
        for (int i = 0; i < 1000 && !server_->started(); ++i) pump();
        if (!server_->started()) abort();
    }

    orv::platform::ManualRunLoop& loop() { return loop_; }
    orv::WSServer& server() { return *server_; }

    // Runs the network and the main loop until neither has anything left.
    void pump() {
        for (int i = 0; i < 10000; ++i) {
            size_t ran = io_.poll();
            ran += loop_.runUntilIdle();
            if (ran == 0) return;
        }
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    orv::platform::ManualRunLoop loop_;
    orv::platform::NotificationCenter center_;
    std::shared_ptr<orv::WSServer> server_;
};

// What the server must make of the bytes after the request's blank line: each byte with the
// time it was written.
class Frames {
public:
    void add(const std::string& bytes, Clock::time_point at) {
        for (char c : bytes) bytes_.push_back({static_cast<uint8_t>(c), at});
    }

    struct State {
        std::optional<Clock::time_point> unfinishedSince;
        size_t framesAt = 0;  // whole frames whose last byte came at the given time
    };
    State state(Clock::time_point now) const {
        State state;
        size_t at = 0;
        std::optional<Clock::time_point> messageSince;
        while (at < bytes_.size()) {
            const size_t begin = at;
            const auto byteAt = [&](size_t i) -> std::optional<uint8_t> {
                if (i >= bytes_.size()) return std::nullopt;
                return bytes_[i].byte;
            };
            const auto first = byteAt(at);
            const auto second = byteAt(at + 1);
            std::optional<uint64_t> length;
            size_t headSize = 2;
            if (second) {
                const uint8_t shortLength = *second & 0x7f;
                const size_t extra = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
                headSize += extra + ((*second & 0x80) ? 4 : 0);
                if (at + headSize <= bytes_.size()) {
                    uint64_t value = extra ? 0 : shortLength;
                    for (size_t i = 0; i < extra; ++i) value = (value << 8) | bytes_[at + 2 + i].byte;
                    length = value;
                }
            }
            if (!length || bytes_.size() - at - headSize < *length) {
                // The last frame, not whole.
                state.unfinishedSince = messageSince ? messageSince : bytes_[begin].at;
                return state;
            }
            at += headSize + static_cast<size_t>(*length);
            const bool fin = *first & 0x80;
            const bool control = *first & 0x08;
            if (!control) {
                if (!fin && !messageSince) messageSince = bytes_[begin].at;
                if (fin) messageSince.reset();
            }
            if (bytes_[at - 1].at == now) ++state.framesAt;
        }
        state.unfinishedSince = messageSince;
        return state;
    }

private:
    struct Byte {
        uint8_t byte;
        Clock::time_point at;
    };
    std::vector<Byte> bytes_;
};

class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) abort();
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        // Each piece goes at once, as the steps write it.
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Client() { ::close(fd_); }

    // False once the server ended the connection.
    bool write(std::string_view bytes, Harness& harness) {
        for (int stalls = 0; !bytes.empty();) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN && ++stalls < 100) {
                settle(harness);
                continue;
            }
            if (n < 0 && errno == EAGAIN) return true;  // the server reads no more: what it has counts
            return false;
        }
        settle(harness);
        return true;
    }

    // Loopback hands bytes over in the kernel's own time: once the server's side has taken
    // them (nothing of ours waits for its acknowledgement), its socket is readable and a pump
    // reads them.
    void settle(Harness& harness) {
        for (int i = 0; i < 1000; ++i) {
            harness.pump();
            int unsent = 0;
            if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
            ::usleep(100);
        }
        harness.pump();
    }

    // The status of the answer to the request; 0 when there is none.
    int status(Harness& harness) {
        // A server that waits for more of the request answers nothing: no upgrade either.
        for (int i = 0; i < 50 && !ended_ && inbox_.find("\r\n\r\n") == std::string::npos; ++i) {
            harness.pump();
            read();
            if (inbox_.find("\r\n\r\n") == std::string::npos) ::usleep(1000);
        }
        const size_t end = inbox_.find("\r\n\r\n");
        if (end == std::string::npos || inbox_.size() < 12 || inbox_.compare(0, 5, "HTTP/") != 0) return 0;
        const int status = std::atoi(inbox_.substr(9, 3).c_str());
        inbox_.erase(0, end + 4);
        return status;
    }

    // The server ended the connection or began to close it; what it sent may take the
    // kernel a moment.
    bool closed(Harness& harness) {
        for (int i = 0; i < 1000; ++i) {
            if (closing()) return true;
            harness.pump();
            ::usleep(1000);
        }
        return closing();
    }

private:
    bool closing() {
        read();
        if (ended_) return true;
        // Frames from the server are never masked.
        size_t at = 0;
        while (inbox_.size() >= at + 2) {
            const uint8_t opcode = static_cast<uint8_t>(inbox_[at]) & 0x0f;
            if (opcode == 0x8) return true;
            size_t length = static_cast<uint8_t>(inbox_[at + 1]) & 0x7f;
            size_t head = 2;
            const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (inbox_.size() < at + head + extra) break;
            if (extra) {
                length = 0;
                for (size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<uint8_t>(inbox_[at + 2 + i]);
            }
            head += extra;
            at += head + length;
        }
        return false;
    }

    void read() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                inbox_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) ended_ = true;
            return;
        }
    }

    int fd_ = -1;
    std::string inbox_;
    bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    if (size < 2) return 0;
    auto& loop = harness.loop();
    const size_t formIndex = data[0] % (sizeof kForms / sizeof kForms[0]);
    const Form& form = kForms[formIndex];
    const size_t lineSize = std::min<size_t>(data[1] & 0x3f, size - 2);
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (lineSize > 0) request.append(reinterpret_cast<const char*>(data + 2), lineSize).append("\r\n");
    const size_t head = request.size();
    request.append(form.end);
    data += 2 + lineSize;
    size -= 2 + lineSize;

    {
        Client client(harness.server().port());
        client.write(request, harness);
        const int status = client.status(harness);
        // A line of our own may end the request early, or make it one the server refuses.
        const size_t blank = request.find("\r\n\r\n");
        if (status == 101 && form.body && blank + 4 > head) abort();
        if (status == 101) {
            Frames frames;
            frames.add(request.substr(blank + 4), loop.clock().now());
            bool ended = false;
            // After each step: a deadline passed or a flood means the connection is closing.
            const auto check = [&] {
                const auto now = loop.clock().now();
                const auto state = frames.state(now);
                const bool late = state.unfinishedSince && now - *state.unfinishedSince >= orv::WSServer::kMaxMessageTime;
                const bool flood = state.framesAt > 2 * orv::WSServer::kMaxFramesPerSecond;
                if ((late || flood) && !client.closed(harness)) abort();
            };
            const auto send = [&](const std::string& bytes) {
                frames.add(bytes, loop.clock().now());
                ended = !client.write(bytes, harness);
                check();
            };
            while (size > 0 && !ended) {
                const uint8_t step = *data++;
                --size;
                const size_t x = step & 0x3f;
                switch (step >> 6) {
                case 0: {
                    const size_t n = std::min(x + 1, size);
                    send(std::string(reinterpret_cast<const char*>(data), n));
                    data += n;
                    size -= n;
                    break;
                }
                case 1:
                    loop.advance(std::chrono::milliseconds(250) * x);
                    harness.pump();
                    check();
                    break;
                default: {
                    if (size == 0) break;
                    const char first = static_cast<char>(*data++);
                    --size;
                    std::string bytes;
                    const size_t count = (step >> 6) == 2 ? 1 : x + 1;
                    const size_t payload = (step >> 6) == 2 ? x : 0;
                    for (size_t i = 0; i < count; ++i) {
                        bytes += first;
                        bytes += static_cast<char>(0x80 | payload);
                        bytes.append(4, '\0');
                        bytes.append(payload, 'a');
                    }
                    send(bytes);
                    break;
                }
                }
            }
            if (!ended) {
                loop.advance(orv::WSServer::kMaxMessageTime);
                harness.pump();
                check();
            }
        }
    }
    // The connection ends before the next input, however it was left.
    harness.pump();
    loop.advance(orv::WSServer::kCloseGrace);
    harness.pump();
    for (int i = 0; i < 100 && harness.server().connectionEstablished(); ++i) harness.pump();
    return 0;
}
