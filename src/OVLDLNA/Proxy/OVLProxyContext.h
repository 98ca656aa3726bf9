#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orv {

class OVLMediaItem;
class OVLRendererDevice;
class OVLProxyContext;

// The relay's token table: token to the context registered under it, not owned.
struct OVLProxyTokenTable {
    std::mutex mutex;
    std::map<std::string, std::pair<const OVLProxyContext*, std::weak_ptr<OVLProxyContext>>> entries;

    std::shared_ptr<OVLProxyContext> find(const std::string& token);
};

// One relayed media item, found by the relay's connections under its token.
class OVLProxyContext {
public:
    static std::shared_ptr<OVLProxyContext> initWithMediaItem(const std::shared_ptr<OVLMediaItem>& item,
                                                              std::string token);
    // Leaves the token table, unless a newer context took its token over meanwhile.
    ~OVLProxyContext();

    const std::string& token() const { return token_; }
    std::string proxyURL() const;
    void setProxyURL(std::string url);
    std::string URL() const;
    void setURL(std::string url);
    int32_t applicationType() const;
    void setApplicationType(int32_t type);
    std::shared_ptr<OVLMediaItem> mediaItem() const;
    void setMediaItem(std::shared_ptr<OVLMediaItem> item);
    std::shared_ptr<OVLProxyTokenTable> mappingDict() const;
    void setMappingDict(std::shared_ptr<OVLProxyTokenTable> table);
    std::shared_ptr<OVLRendererDevice> requestingRendererDevice() const;
    void setRequestingRendererDevice(std::shared_ptr<OVLRendererDevice> device);

private:
    explicit OVLProxyContext(std::string token) : token_(std::move(token)) {}

    const std::string token_;
    mutable std::mutex mutex_;
    std::string proxyURL_;
    std::string URL_;
    int32_t applicationType_ = 0;
    std::shared_ptr<OVLMediaItem> mediaItem_;
    std::shared_ptr<OVLProxyTokenTable> mappingDict_;
    std::shared_ptr<OVLRendererDevice> requestingRendererDevice_;
};

}  // namespace orv
