#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/LoopTarget.h"

namespace orv {

namespace platform {
class RunLoop;
}

using UPnPArguments = std::vector<std::pair<std::string, std::string>>;

// The outcome of one SOAP action.
struct UPnPActionResult {
    static constexpr int kSuccess = 0;
    static constexpr int kFailure = -20000;  // no usable answer, or a fault
    static constexpr int kTimeout = -20014;  // the peer did not answer in time

    int code = kSuccess;
    int64_t errorCode = 0;  // the UPnP error code of a fault; 0 without one
    std::string errorDescription;
    UPnPArguments outputs;

    std::optional<std::string> output(const std::string& name) const;
    void setOutput(const std::string& name, std::string value);
    static const char* codeName(int code);
};

// The action job of the control point: sends SOAP actions and reads their answers or faults.
class UPnPActionClient {
public:
    static constexpr size_t kMaxBodyBytes = 1u << 20;
    using Completion = std::function<void(UPnPActionResult)>;

    UPnPActionClient(std::shared_ptr<platform::HttpClient> http, platform::RunLoop& loop, std::string userAgent);
    virtual ~UPnPActionClient() = default;

    // The completion runs on `loop`.
    virtual void invoke(const std::string& controlURL, const std::string& serviceType, const std::string& action,
                        const UPnPArguments& arguments, Completion completion);

    static std::string envelope(const std::string& serviceType, const std::string& action,
                                const UPnPArguments& arguments);
    static UPnPActionResult readAnswer(int httpStatus, std::string_view body, const std::string& action);

    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds timeout{30000};

private:
    std::shared_ptr<platform::HttpClient> http_;
    platform::RunLoop& loop_;
    std::string userAgent_;
    // An answer still on its way when the client (and the loop it was given) has gone is dropped.
    platform::LoopTargetOwner target_;
};

}  // namespace orv
