/*
 * A fake HTTP origin for tests. The constructor binds a listening socket, and a background thread
 * accepts connections, giving each one its own worker thread that runs handle. A worker reads one
 * request head, records it, and writes the configured answer for its path before closing. One
 * mutex guards the shared state: resources, recorded requests, reset counts, open descriptors, the
 * active count and the release generation. A stalled answer waits on released_ until release()
 * bumps the generation or the destructor sets stopping_.
 */
#include "fakes/TestMediaOrigin.h"

#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

namespace orv::fakes {

// Names compare case-insensitively; when a header repeats, the first one wins.
std::optional<std::string> TestMediaOrigin::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

TestMediaOrigin::TestMediaOrigin(std::string address) : address_(std::move(address)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // sin_port stays 0, so bind takes a free port, which getsockname then reads back into port_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listenFd_, 64);
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so acceptLoop only ever sees listenFd_ and port_ already set.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestMediaOrigin::~TestMediaOrigin() {
    {
        // stopping_ is set before any socket is shut down, so a thread woken by the resulting
        // error sees the stop; shutdown (not close) unblocks recv and send without freeing
        // descriptors the workers still close themselves.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // acceptLoop is the only thread that appends to workers_, so once it has joined, the swapped
    // list is complete.
    acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

void TestMediaOrigin::serve(const std::string& path, Resource resource) {
    std::lock_guard lock(mutex_);
    resources_[path] = std::move(resource);
}

std::string TestMediaOrigin::url(const std::string& path) const {
    return fmt::format("http://{}:{}{}", address_, port_, path);
}

void TestMediaOrigin::release() {
    {
        std::lock_guard lock(mutex_);
        // A counter rather than a flag: one call frees every answer stalled at that moment, and
        // answers started later can stall again.
        ++releaseGeneration_;
    }
    released_.notify_all();
}

std::vector<TestMediaOrigin::Request> TestMediaOrigin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<TestMediaOrigin::Request> TestMediaOrigin::requestsFor(const std::string& path) const {
    std::vector<Request> out;
    // The query is cut off, so "/a?x=1" counts for "/a"; requests() copies under the lock, so
    // filtering needs none.
    for (auto& r : requests())
        if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
}

size_t TestMediaOrigin::activeAnswers() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void TestMediaOrigin::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard lock(mutex_);
            // Shutting down the listener makes accept fail; only stopping_ turns that failure into
            // a return, and other errors are retried.
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        // A connection accepted after the stop began gets no worker and is closed at once.
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

bool TestMediaOrigin::sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer yield an error instead of SIGPIPE; a short send
        // continues from where it stopped, and an error or zero returns false.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void TestMediaOrigin::handle(int fd) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line or about 64 KiB; any bytes past the head are ignored.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    // The descriptor leaves openFds_ under the lock before it is closed, so the destructor never
    // shuts down a reused number.
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        ::close(fd);
    };
    // A peer that closed early or an oversized head is dropped without being recorded.
    if (head.find("\r\n\r\n") == std::string::npos) return finish();

    Request request;
    std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    first >> request.method >> request.target;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    Resource resource;
    bool found = false;
    bool cut = false;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto it = resources_.find(path);
        if (it != resources_.end()) {
            resource = it->second;
            found = true;
            // resets_ counts per path, so only the first answer is cut: with resetAfter 1000, the
            // first GET gets 1000 bytes and a reset, and the second gets the whole body.
            if (resource.resetAfter && resets_[path]++ == 0) cut = true;
        }
        // Counted from here until done(), including 404 and redirect answers.
        ++active_;
    }
    auto done = [&] {
        {
            std::lock_guard lock(mutex_);
            --active_;
        }
        finish();
    };
    if (!found) {
        static constexpr std::string_view kNotFound =
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, kNotFound.data(), kNotFound.size());
        return done();
    }
    if (resource.redirectStatus) {
        std::string answer = fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                         resource.redirectStatus, resource.location);
        sendAll(fd, answer.data(), answer.size());
        return done();
    }

    const size_t total = resource.body.size();
    // to is inclusive; an empty body gives from = to = 0 and, below, a length of 0.
    size_t from = 0, to = total ? total - 1 : 0;
    bool partial = false;
    if (auto range = request.header("Range"); range && resource.honoursRange && !resource.icy) {
        unsigned long long a = 0, b = 0;
        // For a 1000-byte body, "bytes=100-5000" gives from 100 and to 999, so 900 bytes are sent
        // with "Content-Range: bytes 100-999/1000"; "bytes=500-" keeps to at 999, and a suffix
        // form "bytes=-N" matches neither pattern, so the whole body goes out with 200.
        if (std::sscanf(range->c_str(), "bytes=%llu-%llu", &a, &b) == 2) {
            from = a;
            to = std::min<size_t>(b, total - 1);
            partial = true;
        } else if (std::sscanf(range->c_str(), "bytes=%llu-", &a) == 1) {
            from = a;
            partial = true;
        }
        // Any range on an empty body lands here too, since from >= 0.
        if (partial && from >= total) {
            std::string answer = fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", total);
            sendAll(fd, answer.data(), answer.size());
            return done();
        }
    }
    const size_t length = total ? to - from + 1 : 0;
    std::string answer;
    if (resource.icy) {
        // No length header: the stream's body runs until the connection closes.
        answer = "ICY 200 OK\r\nicy-name:Test Radio\r\nicy-metaint:0\r\ncontent-type:" + resource.contentType + "\r\n\r\n";
    } else {
        answer = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\n", partial ? "206 Partial Content" : "200 OK",
                             resource.contentType);
        if (resource.honoursRange) answer += "Accept-Ranges: bytes\r\n";
        if (partial) answer += fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, to, total);
        if (resource.chunked) answer += "Transfer-Encoding: chunked\r\n";
        else answer += fmt::format("Content-Length: {}\r\n", length);
        answer += "ETag: \"origin-etag\"\r\n";
        for (const auto& [k, v] : resource.headers) answer += k + ": " + v + "\r\n";
        answer += "Connection: close\r\n\r\n";
    }
    // A HEAD request still gets the Content-Length of the chosen range.
    if (!sendAll(fd, answer.data(), answer.size()) || request.method == "HEAD") return done();

    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Read only after the head is sent, so a release() that comes earlier does not free this
        // answer's stall.
        generation = releaseGeneration_;
    }
    size_t sent = 0;
    const char* body = resource.body.data() + from;
    constexpr size_t kPiece = 64u << 10;
    while (sent < length) {
        size_t piece = std::min(kPiece, length - sent);
        // resetAfter and stallAfter count bytes from the start of the range, not of the body; with
        // stallAfter 100000, the first piece is 65536 and the second is trimmed to 34464, and then
        // the answer waits.
        if (cut && sent + piece > resource.resetAfter) piece = resource.resetAfter - sent;
        if (resource.stallAfter && sent < resource.stallAfter && sent + piece > resource.stallAfter)
            piece = resource.stallAfter - sent;
        // A zero-size piece is skipped, since in chunked coding an empty chunk would end the body.
        if (piece > 0) {
            if (resource.chunked) {
                std::string size = fmt::format("{:x}\r\n", piece);
                if (!sendAll(fd, size.data(), size.size())) return done();
            }
            if (!sendAll(fd, body + sent, piece)) return done();
            if (resource.chunked && !sendAll(fd, "\r\n", 2)) return done();
            sent += piece;
        }
        if (cut && sent >= resource.resetAfter) {
            // A zero linger timeout makes close send a reset rather than a normal close, so the
            // client sees the connection reset.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            return done();
        }
        // A stallAfter equal to the range length stalls before the chunked terminator; one beyond
        // it never stalls.
        if (resource.stallAfter && sent == resource.stallAfter) {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
            if (stopping_) {
                lock.unlock();
                return done();
            }
        }
    }
    if (resource.chunked) sendAll(fd, "0\r\n\r\n", 5);
    done();
}

}  // namespace orv::fakes
