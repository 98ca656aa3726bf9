/*
 * Keeps the client contexts by identifier under one mutex. createContextWithPlaylistURL builds a
 * context on the shared HTTP client and settings. addContext then gives it an identifier not yet
 * in the map. closeContextWithID empties the whole map and closes the contexts after the lock is
 * released.
 */
#include "OVLDLNA/HLS/OVLHLSClient.h"

#include <fmt/format.h>

#include <cassert>
#include <chrono>
#include <exception>
#include <vector>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLSecurityUtils.h"

namespace orv {

namespace {
constexpr double kReferenceDateOffset = 978'307'200.0;  // 1970 -> 2001, the reference date
}

OVLHLSClient::OVLHLSClient(std::shared_ptr<platform::HttpClient> http, platform::UserDefaults* settings)
    : http_(std::move(http)), settings_(settings) {
    assert(http_ && "the HLS client needs an HTTP client");
}

std::string OVLHLSClient::generateIDForContext(const OVLHLSClientContext& context, long counter) {
    // Seconds since the 2001 reference date, formatted with "{:f}", so ids made from the same URL
    // differ over time.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        kReferenceDateOffset;
    return OVLSecurityUtils::stringToSha1(fmt::format("{}{:f}{}", context.playlistURL(), now, counter));
}

void OVLHLSClient::addContext(const std::shared_ptr<OVLHLSClientContext>& context) {
    std::lock_guard lock(mutex_);
    // If the id clashes with an existing one, the next counter is tried until the SHA-1 text is
    // unused.
    for (long counter = 0;; ++counter) {
        std::string id = generateIDForContext(*context, counter);
        if (contexts_.count(id)) continue;
        context->setContextID(id);
        contexts_.emplace(std::move(id), context);
        return;
    }
}

std::shared_ptr<OVLHLSClientContext> OVLHLSClient::createContextWithPlaylistURL(const std::string& playlistURL,
                                                                                const std::string& rendererAlias) {
    auto context = std::make_shared<OVLHLSClientContext>(playlistURL, http_, settings_);
    context->setRendererAlias(rendererAlias);
    addContext(context);
    return context;
}

std::shared_ptr<OVLHLSClientContext> OVLHLSClient::contextWithID(const std::string& contextID) const {
    std::lock_guard lock(mutex_);
    auto it = contexts_.find(contextID);
    return it == contexts_.end() ? nullptr : it->second;
}

void OVLHLSClient::closeContextWithID(const std::string&) {
    std::vector<std::shared_ptr<OVLHLSClientContext>> closing;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, context] : contexts_) closing.push_back(context);
        contexts_.clear();
    }
    // Closing runs after the lock is released, so registry calls from other threads are not held
    // up by it.
    for (auto& context : closing) {
        try {
            context->close();
        } catch (const std::exception& e) {
            OVLLogMessage(this, fmt::format("Exception : {}", e.what()));
            // An exception ends the loop. The contexts after it are already out of the map but are
            // not closed by this call.
            return;
        }
    }
}

}  // namespace orv
