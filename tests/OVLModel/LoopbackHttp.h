/*
 * Two test doubles for network code. LoopbackHttpServer serves one fixed body and status on a
 * loopback port from its own io_context thread and counts the requests it answers.
 * CurlTestHttpClient performs each request with libcurl on a new thread and calls the completion
 * there. A test points the client at server.url(path), so the server must outlive the requests;
 * waitForAll() or the client's destructor joins the request threads.
 */
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpClient.h"

namespace orv::testing {

// An HTTP server on 127.0.0.1 (a free port) that answers every request with one body.
class LoopbackHttpServer {
public:
    // Port 0 lets the system choose a free port, and url() reads the chosen one back. The accept
    // is queued before the thread calls run(), so run() has work and does not return at once.
    explicit LoopbackHttpServer(std::string body, int status = 200)
        : body_(std::move(body)),
          status_(status),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackHttpServer() {
        // Stopping the context ends run() even while an accept is still pending, so the join
        // returns.
        io_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    int requests() const { return requests_; }

private:
    struct Connection {
        boost::asio::ip::tcp::socket socket;
        std::string request;
        std::string response;
    };

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            // Each handler captures the shared_ptr, which keeps the socket and both buffers alive
            // until the write handler has finished.
            auto connection = std::make_shared<Connection>(Connection{std::move(socket), {}, {}});
            // Only the headers are read, up to the blank line; any request body is ignored, and
            // the same answer goes out whatever the path or method.
            boost::asio::async_read_until(
                connection->socket, boost::asio::dynamic_buffer(connection->request), "\r\n\r\n",
                [this, connection](boost::system::error_code readError, size_t) {
                    if (readError) return;
                    ++requests_;
                    connection->response = "HTTP/1.1 " + std::to_string(status_) +
                                           " Answer\r\nContent-Type: application/xml\r\nContent-Length: " +
                                           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                           body_;
                    boost::asio::async_write(connection->socket, boost::asio::buffer(connection->response),
                                             [connection](boost::system::error_code, size_t) {
                                                 boost::system::error_code ignored;
                                                 connection->socket.shutdown(
                                                     boost::asio::ip::tcp::socket::shutdown_both, ignored);
                                             });
                });
            // The next accept is queued after each connection; an accept error, as when the
            // context stops, ends the loop.
            accept();
        });
    }

    std::string body_;
    int status_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    // Atomic because the server thread increments it while the test thread reads it.
    std::atomic<int> requests_{0};
};

// The least libcurl client behind the HttpClient interface: each request on a thread of its
// own, the completion on that thread, as the application's client does.
class CurlTestHttpClient final : public platform::HttpClient {
public:
    ~CurlTestHttpClient() override { waitForAll(); }

    void send(platform::HttpRequest request, Completion completion) override {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([request = std::move(request), completion = std::move(completion)] {
            completion(perform(request));
        });
    }

    void waitForAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // Swapping under the lock and joining outside it lets a completion call send() without
            // deadlocking; threads started after the swap are not joined by this call.
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }

private:
    struct Body {
        platform::Bytes bytes;
        size_t limit;
    };

    static size_t write(char* data, size_t size, size_t count, void* context) {
        auto* body = static_cast<Body*>(context);
        // Returning a count other than the size handed in makes libcurl abort with a write error,
        // which perform() reports in response.error. For example, with a limit of 10 and 8 bytes
        // held, a 4-byte chunk gives 12 > 10 and stops the transfer.
        if (body->bytes.size() + size * count > body->limit) return 0;
        body->bytes.insert(body->bytes.end(), data, data + size * count);
        return size * count;
    }

    static platform::HttpResponse perform(const platform::HttpRequest& request) {
        platform::HttpResponse response;
        CURL* curl = curl_easy_init();
        Body body{{}, request.maxResponseBytes};
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        // No proxy is used for any host, so a proxy set in the environment does not catch loopback
        // requests.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlTestHttpClient::write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(curl);
        // On failure only error is set; status, effectiveUrl and body keep their default values.
        if (code != CURLE_OK) {
            response.error = curl_easy_strerror(code);
        } else {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            response.status = static_cast<int>(status);
            char* effective = nullptr;
            curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
            // Falls back to the requested URL when libcurl reports none.
            response.effectiveUrl = effective ? effective : request.url;
            response.body = std::move(body.bytes);
        }
        curl_easy_cleanup(curl);
        return response;
    }

    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace orv::testing
