/*
 * Builds, copies and archives media resources. A resource comes from a DIDL-Lite res element, from
 * another resource or from a keyed archive, and encodeWithCoder writes the keys that initWithCoder
 * reads back. The factories write the new object's fields directly because no other thread can see
 * it yet, while the source of a copy is read under its own lock.
 */
#include "OVLModel/OVLMediaItemResource.h"

#include "OVLModel/OVLCodec.h"
#include "OVLModel/OVLDidlLite.h"
#include "OVLModel/OVLProtocolInfo.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"

namespace orv {

void OVLMediaItemResource::setCodec(std::string_view serverString) {
    // codecWithServerString takes a std::string, so the view is copied first; its result, null or
    // not, goes through the locking pointer setter.
    setCodec(OVLCodec::codecWithServerString(std::string(serverString)));
}

std::shared_ptr<OVLMediaItemResource> OVLMediaItemResource::initWithMediaItemResource(
    const OVLMediaItemResource& source) {
    auto copy = std::make_shared<OVLMediaItemResource>();
    // One lock held over the whole copy gives a consistent snapshot even while another thread
    // writes the source; the new object needs no lock because no other thread holds it yet. The
    // codec pointer is copied, so both resources refer to the same codec object.
    std::lock_guard lock(source.mutex_);
    copy->uri_ = source.uri_;
    copy->duration_ = source.duration_;
    copy->size_ = source.size_;
    copy->protection_ = source.protection_;
    copy->bitrate_ = source.bitrate_;
    copy->bitsPerSample_ = source.bitsPerSample_;
    copy->sampleFrequency_ = source.sampleFrequency_;
    copy->nbAudioChannels_ = source.nbAudioChannels_;
    copy->resolution_ = source.resolution_;
    copy->width_ = source.width_;
    copy->height_ = source.height_;
    copy->colorDepth_ = source.colorDepth_;
    copy->codec_ = source.codec_;
    copy->mimeType_ = source.mimeType_;
    copy->protocol_ = source.protocol_;
    copy->mask_ = source.mask_;
    copy->contentType_ = source.contentType_;
    copy->extra_ = source.extra_;
    copy->DLNA_PN_ = source.DLNA_PN_;
    copy->isHLSProxy_ = source.isHLSProxy_;
    return copy;
}

std::shared_ptr<OVLMediaItemResource> OVLMediaItemResource::initWithDidlResource(const OVLDidlResource& source) {
    auto r = std::make_shared<OVLMediaItemResource>();
    // The protocolInfo string is parsed once and split below into protocol, mask, content type,
    // extra and DLNA_PN. Width, height, MIME type, the HLS flag and formatID are not taken from
    // the DIDL element and keep their defaults.
    const OVLProtocolInfo info = OVLProtocolInfo::fromString(source.protocolInfo);
    r->uri_ = source.uri;
    r->duration_ = int64_t(source.duration);
    r->bitrate_ = int64_t(source.bitrate);
    r->bitsPerSample_ = int64_t(source.bitsPerSample);
    r->sampleFrequency_ = int64_t(source.sampleFrequency);
    r->nbAudioChannels_ = int64_t(source.nbAudioChannels);
    r->colorDepth_ = int64_t(source.colorDepth);
    r->size_ = static_cast<int64_t>(source.size);
    r->protection_ = source.protection;
    r->resolution_ = source.resolution;
    r->protocol_ = info.protocol();
    r->mask_ = info.mask();
    r->contentType_ = info.contentType();
    r->extra_ = info.extra();
    r->DLNA_PN_ = info.DLNA_PN();
    // The DIDL element carries no codec, so every resource built on this path gets the codec of
    // the server string "0/0/0".
    r->codec_ = OVLCodec::codecWithServerString("0/0/0");
    return r;
}

void OVLMediaItemResource::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // Held for the whole encode so the archive is one consistent snapshot. Each key must match the
    // one initWithCoder reads letter for letter, including "_bitsPerSampleKey" and
    // "contentTypehKey". formatID is not written, so it is 0 after a round trip.
    std::lock_guard lock(mutex_);
    coder.encodeString(uri_, "uriKey");
    coder.encodeInt64(duration_, "durationKey");
    coder.encodeInt64(size_, "sizeKey");
    coder.encodeString(protection_, "protectionKey");
    coder.encodeInt64(bitrate_, "bitrateKey");
    coder.encodeInt64(bitsPerSample_, "_bitsPerSampleKey");
    coder.encodeInt64(sampleFrequency_, "sampleFrequencyKey");
    coder.encodeInt64(nbAudioChannels_, "nbAudioChannelsKey");
    coder.encodeString(resolution_, "resolutionKey");
    coder.encodeInt64(width_, "widthKey");
    coder.encodeInt64(height_, "heightKey");
    coder.encodeInt64(colorDepth_, "colorDepthKey");
    coder.encodeBool(isHLSProxy_, "isHLSProxyKey");
    coder.encodeArchivable(codec_, "codecKey");
    coder.encodeString(mimeType_, "mimeTypeKey");
    coder.encodeString(protocol_, "protocolKey");
    coder.encodeString(mask_, "maskKey");
    coder.encodeString(contentType_, "contentTypehKey");
    coder.encodeString(extra_, "extraKey");
    coder.encodeString(DLNA_PN_, "DLNA_PNKey");
}

std::shared_ptr<OVLMediaItemResource> OVLMediaItemResource::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto r = std::make_shared<OVLMediaItemResource>();
    r->setUri(coder.decodeString("uriKey"));
    r->setDuration(coder.decodeInt64("durationKey"));
    r->setSize(coder.decodeInt64("sizeKey"));
    r->setProtection(coder.decodeString("protectionKey"));
    r->setBitrate(coder.decodeInt64("bitrateKey"));
    r->setBitsPerSample(coder.decodeInt64("_bitsPerSampleKey"));
    r->setSampleFrequency(coder.decodeInt64("sampleFrequencyKey"));
    r->setNbAudioChannels(coder.decodeInt64("nbAudioChannelsKey"));
    r->setResolution(coder.decodeString("resolutionKey"));
    r->setWidth(coder.decodeInt64("widthKey"));
    r->setHeight(coder.decodeInt64("heightKey"));
    r->setColorDepth(coder.decodeInt64("colorDepthKey"));
    r->setIsHLSProxy(coder.decodeBool("isHLSProxyKey"));
    // A missing codec key leaves the codec null rather than asking the coder for it.
    if (coder.containsValueForKey("codecKey"))
        r->setCodec(coder.decodeArchivableForKey<OVLCodec>("codecKey"));
    r->setMimeType(coder.decodeString("mimeTypeKey"));
    r->setProtocol(coder.decodeString("protocolKey"));
    r->setMask(coder.decodeString("maskKey"));
    r->setContentType(coder.decodeString("contentTypehKey"));
    r->setExtra(coder.decodeString("extraKey"));
    r->setDLNA_PN(coder.decodeString("DLNA_PNKey"));
    // Decoding runs to the end even after an error; the coder's failure state is checked once
    // here, and any failure discards the whole resource.
    return coder.failed() ? nullptr : r;
}

}  // namespace orv
