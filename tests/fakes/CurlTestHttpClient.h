/*
 * Implements HttpClient with libcurl: each send starts a thread that performs one blocking
 * transfer and calls the completion on that thread. The threads are kept in threads_ under mutex_
 * and joined by waitForAll, which the destructor calls.
 */
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/HttpClient.h"

namespace orv::fakes {

// The least libcurl client behind the HttpClient interface: each request on a thread of its
// own, the completion on that thread, as the application's client does.
class CurlTestHttpClient final : public platform::HttpClient {
public:
    ~CurlTestHttpClient() override { waitForAll(); }

    void send(platform::HttpRequest request, Completion completion) override {
        std::lock_guard lock(mutex_);
        // The request and completion are moved into the thread, which owns them until it ends.
        threads_.emplace_back([request = std::move(request), completion = std::move(completion)] {
            completion(perform(request));
        });
    }

    void waitForAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // Swapping lets the joins run without the lock, so a completion may call send; threads
            // added meanwhile wait for the next call.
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
        // Returning less than size*count makes curl stop with a write error, so a body over the
        // limit fails instead of being cut: limit 1000, 900 held and 200 arriving aborts.
        if (body->bytes.size() + size * count > body->limit) return 0;
        body->bytes.insert(body->bytes.end(), data, data + size * count);
        return size * count;
    }

    static platform::HttpResponse perform(const platform::HttpRequest& request) {
        platform::HttpResponse response;
        CURL* curl = curl_easy_init();
        Body body{{}, request.maxResponseBytes};
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        // "*" bypasses any proxy set in the environment, so loopback servers are reached directly.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlTestHttpClient::write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(curl);
        if (code != CURLE_OK) {
            response.error = curl_easy_strerror(code);
        } else {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            response.status = static_cast<int>(status);
            char* effective = nullptr;
            curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
            // The URL after any redirects, or the requested one when curl reports none.
            response.effectiveUrl = effective ? effective : request.url;
            response.body = std::move(body.bytes);
        }
        // Runs on both the error and success paths.
        curl_easy_cleanup(curl);
        return response;
    }

    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace orv::fakes
