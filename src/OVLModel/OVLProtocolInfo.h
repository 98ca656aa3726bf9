#pragma once

#include <optional>
#include <string>

namespace orv {

// A UPnP protocolInfo ("protocol:network:contentFormat:additionalInfo") with the DLNA
// profile tables our renderers expect: the MIME type of a file name and the DLNA fourth
// field of a MIME type.
class OVLProtocolInfo {
public:
    static constexpr const char* kOctetStream = "application/octet-stream";

    OVLProtocolInfo() = default;
    // Empty fields when the text does not have exactly four parts.
    static OVLProtocolInfo fromString(const std::string& text);
    // "http-get:*:" + MIME type + the DLNA fourth field for it.
    static OVLProtocolInfo forMimeType(const std::string& mimeType, bool samsungSignature = false);
    static OVLProtocolInfo forFilename(const std::string& filename, bool samsungSignature = false);

    // By the text after the last "."; "application/octet-stream" when unknown.
    static std::string mimeTypeForFilename(const std::string& filename);
    // "*" for MIME types without a DLNA profile.
    static std::string dlnaFourthField(const std::string& mimeType, bool samsungSignature);

    const std::string& protocol() const { return protocol_; }
    const std::string& mask() const { return mask_; }
    const std::string& contentType() const { return contentType_; }
    const std::string& extra() const { return extra_; }
    // The DLNA.ORG_PN value alone; empty without one.
    std::string DLNA_PN() const;

    // The DLNA parameters in their canonical order (PN, OP, PS, CI, FLAGS, MAXSP, others);
    // a fourth field that is not a list of name=value pairs is kept as it is.
    std::string toString() const;

private:
    std::string protocol_;
    std::string mask_;
    std::string contentType_;
    std::string extra_;
};

}  // namespace orv
