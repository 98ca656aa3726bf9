/*
 * Keeps the state of one relayed media item behind a single mutex, and lets the token table hand
 * contexts out without owning them. initWithMediaItem fills a context from a media item's app type
 * and URI. Each accessor copies its field under the lock, so other threads can read it safely. The
 * table holds a raw pointer beside the weak pointer, so a dying context can still recognise its
 * own entry.
 */
#include "OVLDLNA/Proxy/OVLProxyContext.h"

#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererDevice.h"

namespace orv {

// Yields null both for an unknown token and for a context already destroyed or being destroyed,
// because lock() on an expired weak_ptr is empty.
std::shared_ptr<OVLProxyContext> OVLProxyTokenTable::find(const std::string& token) {
    std::lock_guard lock(mutex);
    auto it = entries.find(token);
    return it == entries.end() ? nullptr : it->second.second.lock();
}

std::shared_ptr<OVLProxyContext> OVLProxyContext::initWithMediaItem(const std::shared_ptr<OVLMediaItem>& item,
                                                                    std::string token) {
    // Built with new rather than make_shared because the constructor is private.
    std::shared_ptr<OVLProxyContext> context(new OVLProxyContext(std::move(token)));
    context->mediaItem_ = item;
    if (item) {
        context->applicationType_ = static_cast<int32_t>(item->appType());
        // An item with no URI leaves URL_ empty.
        context->URL_ = item->uri().value_or("");
    }
    return context;
}

OVLProxyContext::~OVLProxyContext() {
    // Fetched through mappingDict(), whose lock on mutex_ is released before the table's lock is
    // taken, so the two locks never nest.
    auto table = mappingDict();
    if (!table) return;
    std::lock_guard lock(table->mutex);
    auto it = table->entries.find(token_);
    // Compared by raw pointer, since the weak pointer has already expired here; a newer context
    // registered under the same token keeps its entry.
    if (it != table->entries.end() && it->second.first == this) table->entries.erase(it);
}

std::string OVLProxyContext::proxyURL() const {
    std::lock_guard lock(mutex_);
    return proxyURL_;
}
void OVLProxyContext::setProxyURL(std::string url) {
    std::lock_guard lock(mutex_);
    proxyURL_ = std::move(url);
}
std::string OVLProxyContext::URL() const {
    std::lock_guard lock(mutex_);
    return URL_;
}
void OVLProxyContext::setURL(std::string url) {
    std::lock_guard lock(mutex_);
    URL_ = std::move(url);
}
int32_t OVLProxyContext::applicationType() const {
    std::lock_guard lock(mutex_);
    return applicationType_;
}
void OVLProxyContext::setApplicationType(int32_t type) {
    std::lock_guard lock(mutex_);
    applicationType_ = type;
}
std::shared_ptr<OVLMediaItem> OVLProxyContext::mediaItem() const {
    std::lock_guard lock(mutex_);
    return mediaItem_;
}
void OVLProxyContext::setMediaItem(std::shared_ptr<OVLMediaItem> item) {
    std::lock_guard lock(mutex_);
    mediaItem_ = std::move(item);
}
std::shared_ptr<OVLProxyTokenTable> OVLProxyContext::mappingDict() const {
    std::lock_guard lock(mutex_);
    return mappingDict_;
}
void OVLProxyContext::setMappingDict(std::shared_ptr<OVLProxyTokenTable> table) {
    std::lock_guard lock(mutex_);
    mappingDict_ = std::move(table);
}
std::shared_ptr<OVLRendererDevice> OVLProxyContext::requestingRendererDevice() const {
    std::lock_guard lock(mutex_);
    return requestingRendererDevice_;
}
void OVLProxyContext::setRequestingRendererDevice(std::shared_ptr<OVLRendererDevice> device) {
    std::lock_guard lock(mutex_);
    requestingRendererDevice_ = std::move(device);
}

}  // namespace orv
