/*
 * TestServer is built first and starts its network thread; a test may then change its config
 * before start() creates the server. port() and url() need a started server. RawClient reads
 * responses byte by byte into RawResponse. curl() runs the command-line tool and parses its header
 * file into CurlResult. Both keep header names in lower case.
 */
#pragma once

// Loopback fixtures for the HTTP server tests: a server on a free port of 127.0.0.1 with
// its own network thread and a manual clock for time-outs, a raw socket client, and curl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/HLS/HLSm3u8Proxy.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Server/OVLHTTPServer.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"
#include "fakes/WaitUntil.h"

namespace orv::fakes {

// The base is ORVANELLE_HOME if set, else the system temporary folder. mkdtemp replaces XXXXXX
// with unique characters; if it fails, the base itself is returned.
inline std::filesystem::path makeTempDir(const std::string& leaf) {
    const char* home = std::getenv("ORVANELLE_HOME");
    std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::temp_directory_path();
    std::string pattern = (base / (leaf + "-XXXXXX")).string();
    std::filesystem::create_directories(base);
    char* dir = mkdtemp(pattern.data());
    return dir ? std::filesystem::path(dir) : base;
}

// Missing parent folders are created; binary mode keeps the bytes unchanged.
inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A missing file reads as an empty string.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}


// The object must stay where it was built, because the document root lambda captures `this`.
struct TestServer {
    platform::AsioRunLoop net{"test-net"};
    platform::ManualRunLoop timers;
    std::shared_ptr<platform::HttpClient> http = std::make_shared<platform::CurlHttpClient>();
    // The playbacks the server's HLS and screen routes serve.
    std::shared_ptr<OVLHLSClient> hlsClient = std::make_shared<OVLHLSClient>(http);
    // Signs the "/hlswrapper/" URLs the server honours.
    std::shared_ptr<HLSm3u8Proxy> hlsProxy = std::make_shared<HLSm3u8Proxy>(http);
    OVLHTTPServerConfig config;
    std::shared_ptr<OVLHTTPServer> server;
    std::filesystem::path root;

    TestServer() {
        // Logging goes to standard error only when ORV_TEST_LOG is set.
        OVLLogger::instance().setStderrLoggingEnabled(std::getenv("ORV_TEST_LOG") != nullptr);
        root = makeTempDir("docroot");
        config.ioContext = &net.ioContext();
        config.timerLoop = &timers;
        config.center = &platform::NotificationCenter::defaultCenter();
        config.firstPort = 0;
        config.lastPort = 0;
        config.listenAddress = "127.0.0.1";
        config.wifiIPAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        config.sdkDocumentRoot = [this] { return root.string(); };
        config.chromecastSupport = [] { return true; };
        config.rokuSupport = [] { return false; };
        config.servedFiles = std::make_shared<OVLServedFiles>();
        config.hlsClient = hlsClient;
        config.hlsProxy = hlsProxy;
        // Started here, so the network loop is already running when start() creates the server on
        // its ioContext.
        net.start();
    }
    ~TestServer() {
        // The server is stopped and released before its network loop stops.
        if (server) server->stop();
        server.reset();
        net.stop();
    }

    void start() {
        server = OVLHTTPServer::create(config);
        std::string error;
        // A failed ASSERT returns only from start(); the calling test goes on unless it checks for
        // a fatal failure.
        ASSERT_TRUE(server->start(&error)) << error;
    }
    uint16_t port() const { return server->port(); }
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }
    std::string spiegelPath(const std::string& query = "") const {
        // An extra query follows the token after "&": query "a=1" gives
        // "/spiegel?token=<token>&a=1".
        return "/spiegel?token=" + server->liveStreamToken() + (query.empty() ? "" : "&" + query);
    }
    // A file inside the document root that the server was told to hand out.
    std::filesystem::path serve(const std::string& relative, const std::string& content) {
        auto path = root / relative;
        writeFile(path, content);
        // A non-fatal check that the server hands out a URL for the file.
        EXPECT_TRUE(server->URLForLocalPath(path.string()).has_value());
        return path;
    }
};

struct RawResponse {
    // Status stays 0 when no status line arrived.
    int status = 0;  // 0: the connection closed without an answer
    std::string statusLine;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string rawBody;  // as on the wire, chunk framing included

    // The name is lower-cased to match the stored keys, so "Content-Length" finds
    // "content-length".
    std::optional<std::string> header(std::string name) const {
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto it = headers.find(name);
        return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// A blocking loopback client that sees exactly what the server writes.
class RawClient {
public:
    explicit RawClient(uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connect so it applies to this connection; a small buffer makes the server's
        // writes back up sooner.
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is only recorded; later sends and reads on the socket then fail.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // Safe to call twice: fd_ is set to -1 after closing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends our sending side while the response can still be read.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset, as a receiver that goes away abruptly does.
    void abort() {
        // A zero linger time makes close() send a reset instead of a normal close.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

    bool send(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test.
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Up to `max` bytes, waiting at most `timeout`; empty on time-out, nullopt on close.
    std::optional<std::string> receiveSome(size_t max = 65536,
                                           std::chrono::milliseconds timeout = kPatience) {
        pollfd p{fd_, POLLIN, 0};
        // A poll error is treated like a time-out.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::string();
        std::string out(max, '\0');
        ssize_t n = ::recv(fd_, out.data(), max, 0);
        // recv gives 0 on an orderly close and -1 on an error; both mean closed.
        if (n <= 0) return std::nullopt;
        out.resize(static_cast<size_t>(n));
        return out;
    }

    // A time-out counts as failure like a close, and the bytes read so far are dropped.
    std::optional<std::string> receiveExactly(size_t n) {
        std::string out;
        while (out.size() < n) {
            auto piece = receiveSome(n - out.size());
            if (!piece || piece->empty()) return std::nullopt;
            out += *piece;
        }
        return out;
    }

    // Reads one byte at a time so it never takes bytes past the CRLF. A bare LF does not end a
    // line, and the CRLF is stripped.
    std::optional<std::string> receiveLine() {
        std::string line;
        while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
            auto c = receiveExactly(1);
            if (!c) return std::nullopt;
            line += *c;
        }
        return line.substr(0, line.size() - 2);
    }

    // Stops at a close or at kPatience of silence.
    std::string receiveUntilClose() {
        std::string out;
        for (;;) {
            auto piece = receiveSome();
            if (!piece || piece->empty()) return out;
            out += *piece;
        }
    }

    // True when the server has closed the connection (within `timeout`).
    bool closedByServer(std::chrono::milliseconds timeout = kPatience) {
        // Nothing to read within the time-out counts as still open.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char c;
        // MSG_PEEK leaves waiting data in place for later reads; readable data means the
        // connection is open.
        ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
        return n <= 0;
    }

    // With `head` set the body is not read, as a response to HEAD has none.
    RawResponse readResponse(bool head = false) {
        RawResponse r;
        auto statusLine = receiveLine();
        if (!statusLine) return r;
        r.statusLine = *statusLine;
        // The three characters after "HTTP/1.1 " are the status: "HTTP/1.1 206 Partial Content"
        // gives 206.
        if (statusLine->size() >= 12) r.status = std::atoi(statusLine->substr(9, 3).c_str());
        for (;;) {
            auto line = receiveLine();
            if (!line || line->empty()) break;
            auto colon = line->find(':');
            std::string name = line->substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? "" : line->substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[name] = value;
        }
        if (head) return r;
        // Only the exact value "chunked" selects chunked decoding.
        if (r.header("Transfer-Encoding") == std::optional<std::string>("chunked")) {
            for (;;) {
                auto sizeLine = receiveLine();
                if (!sizeLine) break;
                r.rawBody += *sizeLine + "\r\n";
                // The size line is hex: "1a" is 26, so 28 bytes are read, the chunk and its CRLF.
                size_t size = std::stoul(*sizeLine, nullptr, 16);
                auto data = receiveExactly(size + 2);
                if (!data) break;
                r.rawBody += *data;
                // The zero-size chunk ends the body; its CRLF is kept in rawBody only.
                if (size == 0) break;
                r.body += data->substr(0, size);
            }
        } else if (auto length = r.header("Content-Length")) {
            auto data = receiveExactly(std::stoull(*length));
            if (data) r.body = *data;
            r.rawBody = r.body;
        } else {
            // With neither framing header, the body runs until the server closes or stays silent
            // for kPatience.
            r.body = receiveUntilClose();
            r.rawBody = r.body;
        }
        return r;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct CurlResult {
    // -1 when curl did not exit normally.
    int exitCode = -1;
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Unlike RawResponse::header, the name is not lower-cased here, so callers pass it in lower
    // case.
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// Runs the real curl client; `args` are extra command-line options.
inline CurlResult curl(const std::string& url, const std::string& args = "") {
    static int counter = 0;
    // Each call gets its own folder, so results of calls in a row never mix.
    auto dir = makeTempDir("curl" + std::to_string(++counter));
    auto headerFile = dir / "headers";
    auto bodyFile = dir / "body";
    // `args` is inserted unquoted, so it may hold several options; headers, body and curl's errors
    // each go to their own file.
    std::string command = fmt::format("curl -s -S --max-time 20 -D '{}' -o '{}' {} '{}' 2>'{}'", headerFile.string(),
                                      bodyFile.string(), args, url, (dir / "stderr").string());
    CurlResult result;
    int rc = std::system(command.c_str());
    result.exitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    result.body = readFile(bodyFile);
    std::istringstream headers(readFile(headerFile));
    std::string line;
    while (std::getline(headers, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Each status line starts a new header set, so after interim responses or followed
        // redirects only the final response's status and headers remain.
        if (line.rfind("HTTP/", 0) == 0) {
            result.headers.clear();
            result.status = std::atoi(line.substr(9, 3).c_str());
            continue;
        }
        auto colon = line.find(':');
        // Lines without a colon, such as the blank line after each header block, are skipped.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        result.headers[name] = value;
    }
    return result;
}

}  // namespace orv::fakes
