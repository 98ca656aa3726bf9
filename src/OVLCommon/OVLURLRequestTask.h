#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLCommon/OVLAsyncTask.h"
#include "platform/HttpClient.h"

namespace orv {

// The task of a URL request: its request method starts the request through startRequest(),
// the body is collected as the connection's call-backs arrive on the task's loop, and the
// response method receives it (none after a failure).
class OVLURLRequestTask : public OVLAsyncTask {
public:
    template <class Target, class... Params, class... Args>
    static std::shared_ptr<OVLURLRequestTask> TaskWithRequestSelector(
        void (Target::*request)(Params...), std::any (Target::*response)(std::optional<platform::Bytes>),
        const std::shared_ptr<Target>& target, Args... arguments) {
        return makeTask<OVLURLRequestTask>(request, response, target, std::move(arguments)...);
    }

    // Sends the request on `client` with this task as the delegate (without a client it
    // fails unsent); the call-backs run on runLoop(), so on the thread that proceeds.
    void startRequest(platform::HttpRequest request, std::shared_ptr<platform::HttpClient> client);

    void connectionDidReceiveData(const platform::Bytes& data);
    void connectionDidFinishLoading();
    void connectionDidFailWithError(const std::string& error);

    std::optional<platform::Bytes> connectionData() const;

private:
    friend class OVLAsyncTask;
    OVLURLRequestTask() = default;

    mutable std::mutex dataMutex_;
    std::optional<platform::Bytes> connectionData_;
};

}  // namespace orv
