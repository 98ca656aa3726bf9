/*
 * Stands in for the HTTP client: it queues each request with its completion and sends nothing. The
 * test answers a request by its index, in any order, with respond or fail. Entries are never
 * removed, so indices stay stable.
 */
#pragma once

#include <mutex>
#include <vector>

#include "platform/HttpClient.h"

namespace orv::fakes {

// Records each request; the test answers it when it chooses, as a server would.
class FakeHttpClient final : public platform::HttpClient {
public:
    struct Pending {
        platform::HttpRequest request;
        Completion completion;
    };

    void send(platform::HttpRequest request, Completion completion) override {
        std::lock_guard lock(mutex_);
        pending_.push_back({std::move(request), std::move(completion)});
    }

    size_t requestCount() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    platform::HttpRequest request(size_t i) const {
        std::lock_guard lock(mutex_);
        return pending_.at(i).request;
    }
    void respond(size_t i, int status, std::string body = {}, std::string effectiveUrl = {}) {
        platform::HttpResponse response;
        response.status = status;
        response.body.assign(body.begin(), body.end());
        // With no effective URL given, the response reports the request's own URL, as a request
        // without redirects would.
        response.effectiveUrl = effectiveUrl.empty() ? request(i).url : effectiveUrl;
        complete(i, std::move(response));
    }
    void fail(size_t i, std::string error,
              platform::HttpResponse::Failure failure = platform::HttpResponse::Failure::Other) {
        platform::HttpResponse response;
        response.error = std::move(error);
        response.failure = failure;
        complete(i, std::move(response));
    }

private:
    // The completion is copied out under the lock and called after releasing it, so a completion
    // that sends a new request can take the mutex again.
    void complete(size_t i, platform::HttpResponse response) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            completion = pending_.at(i).completion;
        }
        completion(std::move(response));
    }

    mutable std::mutex mutex_;
    std::vector<Pending> pending_;
};

}  // namespace orv::fakes
