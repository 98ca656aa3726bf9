#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// An HTTP/1.x message: a request filled line by line, or a response built from status
// and version. Header names compare case-insensitively; setting a header replaces the
// earlier value in place, so the serialised order is the order of first setting.
class OVLHTTPMessage {
public:
    static OVLHTTPMessage request() { return OVLHTTPMessage(); }
    static OVLHTTPMessage response(int status, std::string version = "HTTP/1.1");

    // One request line without its CRLF. Answers false when the line cannot belong to a
    // request (malformed request line or header field).
    bool appendLine(std::string_view line);
    bool isHeaderComplete() const { return headerComplete_; }

    const std::string& method() const { return method_; }
    const std::string& uri() const { return uri_; }
    const std::string& version() const { return version_; }
    int status() const { return status_; }

    std::optional<std::string> header(std::string_view name) const;
    void setHeader(std::string_view name, std::string value);
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

    // Status line, header fields and the empty line.
    std::string serializedHeader() const;
    static const char* reasonPhrase(int status);

private:
    std::string method_;
    std::string uri_;
    std::string version_;
    int status_ = 0;
    bool headerComplete_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace orv
