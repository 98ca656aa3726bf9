#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv::fakes {

// A media origin on 127.0.0.1 (a free port) that serves bodies the way real origins do,
// well and badly: with or without byte ranges, chunked, as a Shoutcast (ICY) stream, with
// a stall or a reset part-way, or as a chain of redirects. One thread per connection;
// every request is recorded.
class TestMediaOrigin {
public:
    struct Resource {
        std::string body = {};
        std::string contentType = "video/mp4";
        bool honoursRange = true;
        bool chunked = false;
        bool icy = false;            // answers "ICY 200 OK" instead of an HTTP status line
        size_t stallAfter = 0;       // 0: never; else sends that many body bytes, then waits for release()
        size_t resetAfter = 0;       // 0: never; else the first answer is cut with a reset after that many
        std::vector<std::pair<std::string, std::string>> headers = {};
        // A redirect instead of a body.
        int redirectStatus = 0;
        std::string location = {};
    };
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> header(const std::string& name) const;
    };

    explicit TestMediaOrigin(std::string address = "127.0.0.1");
    ~TestMediaOrigin();

    void serve(const std::string& path, Resource resource);
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

    // Lets every stalled answer go on.
    void release();
    std::vector<Request> requests() const;
    std::vector<Request> requestsFor(const std::string& path) const;
    // Connections whose answer is still being written.
    size_t activeAnswers() const;

private:
    void acceptLoop();
    void handle(int fd);
    bool sendAll(int fd, const char* data, size_t size);

    std::string address_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    uint64_t releaseGeneration_ = 0;
    size_t active_ = 0;
    std::map<std::string, Resource> resources_;
    std::map<std::string, int> resets_;  // answers cut so far, per path
    std::vector<Request> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
};

}  // namespace orv::fakes
