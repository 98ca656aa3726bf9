// An HTTP client for the fuzz targets: every request is answered at once with the status and
// body the input gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/HttpClient.h"

namespace orv::fuzz {

class AnsweringHttpClient final : public platform::HttpClient {
public:
    // The first input byte picks the status (0 means no answer at all); the rest is the body.
    AnsweringHttpClient(const uint8_t* data, size_t size) {
        static const int kStatuses[] = {0, 200, 201, 401, 404, 500};
        if (size > 0) {
            status_ = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
            body_.assign(data + 1, data + size);
        }
    }
    void send(platform::HttpRequest, Completion completion) override {
        platform::HttpResponse response;
        if (status_ == 0) {
            response.error = "The request timed out.";
            response.failure = platform::HttpResponse::Failure::TimedOut;
        } else {
            response.status = status_;
            response.body = body_;
        }
        completion(std::move(response));
    }

private:
    int status_ = 200;
    platform::Bytes body_;
};

}  // namespace orv::fuzz
