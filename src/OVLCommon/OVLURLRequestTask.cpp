/*
 * Runs a URL request task. startRequest hands the request to an HTTP client, and each reply is
 * posted back onto the task's run loop. There the body is gathered under dataMutex_ and then
 * handed to finishWithData; after a failure, finishWithData receives an empty result.
 */
#include "OVLCommon/OVLURLRequestTask.h"

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"

namespace orv {

void OVLURLRequestTask::startRequest(platform::HttpRequest request, std::shared_ptr<platform::HttpClient> client) {
    if (!client) {
        // Even without a client, the failure is reported later on the run loop, not inside this
        // call, so callers see the same order as for a sent request.
        runLoop().post([self = std::static_pointer_cast<OVLURLRequestTask>(shared_from_this())] {
            self->connectionDidFailWithError("No HTTP client");
        });
        return;
    }
    // The client answers on its own thread; the call-backs belong to the waiting thread.
    client->send(std::move(request),
                 [self = std::static_pointer_cast<OVLURLRequestTask>(shared_from_this())](platform::HttpResponse response) {
                     // The captured shared pointer keeps the task alive until the posted call-back
                     // has run.
                     self->runLoop().post([self, response = std::move(response)] {
                         if (!response.transportOk()) {
                             self->connectionDidFailWithError(response.error);
                             return;
                         }
                         // An empty body leaves connectionData_ unset, so finishWithData receives
                         // an empty optional rather than empty bytes.
                         if (!response.body.empty()) self->connectionDidReceiveData(response.body);
                         self->connectionDidFinishLoading();
                     });
                 });
}

void OVLURLRequestTask::connectionDidReceiveData(const platform::Bytes& data) {
    std::lock_guard lock(dataMutex_);
    if (!connectionData_) {
        connectionData_.emplace();
        connectionData_->reserve(data.size());
    }
    connectionData_->insert(connectionData_->end(), data.begin(), data.end());
}

void OVLURLRequestTask::connectionDidFinishLoading() {
    std::optional<platform::Bytes> data;
    {
        std::lock_guard lock(dataMutex_);
        // The data is copied under the lock and finishWithData runs outside it, so nothing is held
        // while the task finishes.
        data = connectionData_;
    }
    finishWithData(std::move(data));
}

void OVLURLRequestTask::connectionDidFailWithError(const std::string& error) {
    OVLLogMessage(this, fmt::format("REQUEST ERROR: {}", error));
    {
        std::lock_guard lock(dataMutex_);
        // Dropping any partial body makes connectionData() report nothing after a failure.
        connectionData_.reset();
    }
    finishWithData(std::nullopt);
}

std::optional<platform::Bytes> OVLURLRequestTask::connectionData() const {
    std::lock_guard lock(dataMutex_);
    return connectionData_;
}

}  // namespace orv
