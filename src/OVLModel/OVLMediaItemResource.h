#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace platform

class OVLCodec;
struct OVLDidlResource;

// One way to fetch a media item: a URI with its duration, size, technical properties,
// codec and the four parts of a UPnP protocolInfo. Fields are guarded: renderer control
// writes the content type while the HTTP server reads it.
class OVLMediaItemResource {
public:
    static constexpr const char* kArchiveClassName = "OVLMediaItemResource";

    // Every field zero, false or null; no codec.
    OVLMediaItemResource() = default;
    OVLMediaItemResource(const OVLMediaItemResource&) = delete;
    OVLMediaItemResource& operator=(const OVLMediaItemResource&) = delete;

    // A copy of every field except `formatID`, which is 0 in the copy.
    static std::shared_ptr<OVLMediaItemResource> initWithMediaItemResource(
        const OVLMediaItemResource& source);

    // From a DIDL-Lite res element: "unknown" numeric fields become 4294967295.
    static std::shared_ptr<OVLMediaItemResource> initWithDidlResource(const OVLDidlResource& source);

    void encodeWithCoder(platform::KeyedArchiver& coder) const;
    // Null when the coder fails (a value of the wrong kind, a damaged nested codec).
    static std::shared_ptr<OVLMediaItemResource> initWithCoder(platform::KeyedUnarchiver& coder);

    std::optional<std::string> uri() const { return get(uri_); }
    void setUri(std::optional<std::string> v) { put(uri_, std::move(v)); }
    int64_t duration() const { return get(duration_); }
    void setDuration(int64_t v) { put(duration_, v); }
    int64_t size() const { return get(size_); }
    void setSize(int64_t v) { put(size_, v); }
    int64_t resourceSize() const { return size(); }
    std::optional<std::string> protection() const { return get(protection_); }
    void setProtection(std::optional<std::string> v) { put(protection_, std::move(v)); }
    int64_t bitrate() const { return get(bitrate_); }
    void setBitrate(int64_t v) { put(bitrate_, v); }
    int64_t bitsPerSample() const { return get(bitsPerSample_); }
    void setBitsPerSample(int64_t v) { put(bitsPerSample_, v); }
    int64_t sampleFrequency() const { return get(sampleFrequency_); }
    void setSampleFrequency(int64_t v) { put(sampleFrequency_, v); }
    int64_t nbAudioChannels() const { return get(nbAudioChannels_); }
    void setNbAudioChannels(int64_t v) { put(nbAudioChannels_, v); }
    std::optional<std::string> resolution() const { return get(resolution_); }
    void setResolution(std::optional<std::string> v) { put(resolution_, std::move(v)); }
    int64_t width() const { return get(width_); }
    void setWidth(int64_t v) { put(width_, v); }
    int64_t height() const { return get(height_); }
    void setHeight(int64_t v) { put(height_, v); }
    int64_t colorDepth() const { return get(colorDepth_); }
    void setColorDepth(int64_t v) { put(colorDepth_, v); }
    const OVLCodec* codec() const { return get(codec_); }
    void setCodec(const OVLCodec* codec) { put(codec_, codec); }
    // The interned codec of the server string; no codec when it does not parse.
    void setCodec(std::string_view serverString);
    std::optional<std::string> mimeType() const { return get(mimeType_); }
    void setMimeType(std::optional<std::string> v) { put(mimeType_, std::move(v)); }
    std::optional<std::string> protocol() const { return get(protocol_); }
    void setProtocol(std::optional<std::string> v) { put(protocol_, std::move(v)); }
    std::optional<std::string> mask() const { return get(mask_); }
    void setMask(std::optional<std::string> v) { put(mask_, std::move(v)); }
    std::optional<std::string> contentType() const { return get(contentType_); }
    void setContentType(std::optional<std::string> v) { put(contentType_, std::move(v)); }
    std::optional<std::string> extra() const { return get(extra_); }
    void setExtra(std::optional<std::string> v) { put(extra_, std::move(v)); }
    std::optional<std::string> DLNA_PN() const { return get(DLNA_PN_); }
    void setDLNA_PN(std::optional<std::string> v) { put(DLNA_PN_, std::move(v)); }
    uint64_t formatID() const { return get(formatID_); }
    void setFormatID(uint64_t v) { put(formatID_, v); }
    bool isHLSProxy() const { return get(isHLSProxy_); }
    void setIsHLSProxy(bool v) { put(isHLSProxy_, v); }

private:
    template <class T>
    T get(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <class T, class V>
    void put(T& field, V&& value) {
        std::lock_guard lock(mutex_);
        field = std::forward<V>(value);
    }

    mutable std::mutex mutex_;
    std::optional<std::string> uri_;
    int64_t duration_ = 0;
    int64_t size_ = 0;
    std::optional<std::string> protection_;
    int64_t bitrate_ = 0;
    int64_t bitsPerSample_ = 0;
    int64_t sampleFrequency_ = 0;
    int64_t nbAudioChannels_ = 0;
    std::optional<std::string> resolution_;
    int64_t width_ = 0;
    int64_t height_ = 0;
    int64_t colorDepth_ = 0;
    const OVLCodec* codec_ = nullptr;
    std::optional<std::string> mimeType_;
    std::optional<std::string> protocol_;
    std::optional<std::string> mask_;
    std::optional<std::string> contentType_;
    std::optional<std::string> extra_;
    std::optional<std::string> DLNA_PN_;
    uint64_t formatID_ = 0;
    bool isHLSProxy_ = false;
};

}  // namespace orv
