#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// One SSDP datagram: an HTTP-like start line and headers, no body.
class SSDPMessage {
public:
    static constexpr size_t kMaxHeaders = 64;

    // Null for a datagram that is not a well-formed SSDP request or response.
    static std::optional<SSDPMessage> parse(std::string_view datagram);
    static std::string mSearch(const std::string& host, const std::string& searchTarget, int mx,
                               const std::string& userAgent);

    bool isResponse() const { return status_ != 0; }
    int status() const { return status_; }
    const std::string& method() const { return method_; }  // "NOTIFY", "M-SEARCH"; empty for responses
    // Case-insensitive; null when absent.
    std::optional<std::string> header(std::string_view name) const;

private:
    int status_ = 0;
    std::string method_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace orv
