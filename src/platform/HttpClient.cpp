#include "platform/HttpClient.h"

#include <strings.h>

#include <mutex>

#include "platform/CurlHttpClient.h"

namespace orv::platform {

namespace {
std::mutex gSharedMutex;
std::shared_ptr<HttpClient> gShared;
}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

std::shared_ptr<HttpClient> HttpClient::shared() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) gShared = std::make_shared<CurlHttpClient>();
    return gShared;
}

void HttpClient::setShared(std::shared_ptr<HttpClient> client) {
    std::lock_guard lock(gSharedMutex);
    gShared = std::move(client);
}

}  // namespace orv::platform
