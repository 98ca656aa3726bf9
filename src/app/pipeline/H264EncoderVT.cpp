/*
 * Drives an H.264 compression session and turns what it returns into the encoder's delivered
 * frames. initWithVideoSettings builds the session through a SessionMaker, then configures and
 * prepares it. encodeFrameWithPixelBuffer feeds pixel buffers in, and the session calls back into
 * compressionOutput with each coded sample. With a muxer the sample goes on unchanged; without
 * one, each sample is rewritten as an Annex B access unit and padded with filler NAL units, so the
 * stream keeps at least the configured minimum byte rate in each one-second period. Session access
 * goes through sessionMutex_, rate state goes through rateMutex_, and stop() detaches the session
 * for good.
 */
#include "app/pipeline/H264EncoderVT.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "OVLCommon/OVLLogger.h"
#include "app/pipeline/FFmpegCompressionSession.h"
#include "app/pipeline/H264NALUnits.h"

namespace orv {

namespace {

constexpr uint64_t kNSecPerSec = 1'000'000'000;
// These apply when maxBytesPerSecond is 0: an average of 750,000 bytes/s (6,000,000 bit/s) and a
// 1,500,000 bytes/s limit.
constexpr uint64_t kDefaultAverageBytesPerSecond = 750'000;
constexpr uint64_t kDefaultDataRateLimit = 1'500'000;
// A frame gets this status when no session is attached, as after stop(), so it counts as a failed
// frame.
constexpr int kStatusNoSession = -1;
// Room for the delimiter and the start codes written in front of the units.
constexpr size_t kAnnexBHeadroom = 410;

// Access-unit delimiter behind a 3-byte start code, as H.264 has it: no reference
// indicator, any picture type, then its stop bit (strict decoders refuse anything else).
constexpr uint8_t kAccessUnitDelimiter[] = {0x00, 0x00, 0x01, 0x09, 0xF0};
// Filler NAL unit header behind a 3-byte start code; writeH264FillerDataBytes follows it with the
// 0xFF payload and kRBSPTrailingBits.
constexpr uint8_t kFillerHeader[] = {0x00, 0x00, 0x01, 0x0C};
constexpr uint8_t kRBSPTrailingBits = 0x80;

// The encoder is captured as a raw pointer, so callbacks must not arrive after it is destroyed;
// the destructor calls stop(), which detaches the session and calls its completeFrames.
H264CompressionSession::OutputCallback callbackFor(H264EncoderVT* encoder) {
    return [encoder](int status, uint32_t infoFlags, const H264SampleBuffer* sample,
                     const H264CompressionSession::FrameContext& frameContext) {
        encoder->compressionOutput(status, infoFlags, sample, frameContext);
    };
}

}  // namespace

void H264EncoderVT::logSupportedEncoders() {
    OVLLogMessage(nullptr, fmt::format("Supported VT encoders: {}",
                                       fmt::join(FFmpegCompressionSession::h264EncoderNames(), ", ")));
}

// Probes with a throwaway 1920x1080 hardware session that has no output callback. It is true only
// when that session both prepares and reports hardware use; an unknown answer counts as false.
bool H264EncoderVT::isHWAcceleratedEncoderAvailable() {
    bool available = false;
    if (auto session = FFmpegCompressionSession::create(1920, 1080, true, nullptr)) {
        available = session->prepareToEncodeFrames() &&
                    session->usingHardwareAcceleratedVideoEncoder().value_or(false);
    }
    OVLLogMessage(nullptr, fmt::format("isHWAcceleratedEncoderAvailable = {}", available ? 1 : 0));
    return available;
}

H264EncoderVT::H264EncoderVT(const VideoSettings& videoSettings, bool hwAccelerated,
                             H264EncoderContext context)
    : H264Encoder(std::move(context)),
      videoSettings_(videoSettings),
      isHWAccelerated_(hwAccelerated),
      currentDataRateSettings_(videoSettings.dataRateVT) {}

// new is used instead of make_shared because the constructor is private. Returns null when the
// session cannot be made or prepared; isHWAccelerated_ ends up as what the session reports, not
// what was requested.
std::shared_ptr<H264EncoderVT> H264EncoderVT::initWithVideoSettings(
    const VideoSettings& videoSettings, bool hwAccelerated, H264EncoderContext context,
    SessionMaker sessionMaker) {
    std::shared_ptr<H264EncoderVT> encoder(
        new H264EncoderVT(videoSettings, hwAccelerated, std::move(context)));
    if (!sessionMaker) {
        sessionMaker =
            [](uint32_t w, uint32_t h, bool hw,
               H264CompressionSession::OutputCallback cb) -> std::unique_ptr<H264CompressionSession> {
            return FFmpegCompressionSession::create(w, h, hw, cb);
        };
    }
    auto session =
        sessionMaker(videoSettings.width, videoSettings.height, hwAccelerated, callbackFor(encoder.get()));
    if (!session) {
        OVLLogMessage(encoder.get(), "H264EncoderVT ERROR: Unable to create a compression session");
        logSupportedEncoders();
        return nullptr;
    }
    H264CompressionSession::Properties properties;
    properties.realTime = true;
    properties.allowFrameReordering = false;
    properties.expectedFrameRate = videoSettings.framesPerSecond;
    properties.maxKeyFrameInterval = videoSettings.maxKeyFrameInterval;
    session->setProperties(properties);

    if (auto usingHardware = session->usingHardwareAcceleratedVideoEncoder()) {
        encoder->isHWAccelerated_ = *usingHardware;
    } else {
        encoder->isHWAccelerated_ = false;
        OVLLogMessage(encoder.get(),
                      "WARNING: failed to detect if actually using a HW or SW H264 encoder, assume it is SW");
    }
    OVLLogMessage(
        encoder.get(),
        fmt::format("Created a {} VT H264 encoder for width = {}, height = {} maxKeyFrameInterval = {}",
                    encoder->isHWAccelerated_ ? "HW" : "SW", videoSettings.width, videoSettings.height,
                    videoSettings.maxKeyFrameInterval));
    // The session is published under the lock before updateEncodingSessionDataRate runs, because
    // that method reads encodingSession_ and would otherwise skip setDataRate; preparing comes
    // after the rate is set.
    std::shared_ptr<H264CompressionSession> shared = std::move(session);
    {
        std::lock_guard lock(encoder->sessionMutex_);
        encoder->encodingSession_ = shared;
    }
    encoder->updateEncodingSessionDataRate();
    const bool prepared = shared->prepareToEncodeFrames();
    if (!prepared) {
        // An encoder that cannot open would fail every frame: report it as not created.
        OVLLogMessage(encoder.get(), "H264EncoderVT ERROR: Unable to create a compression session");
        logSupportedEncoders();
        return nullptr;
    }
    return encoder;
}

H264EncoderVT::~H264EncoderVT() { stop(); }

bool H264EncoderVT::hasSession() const {
    std::lock_guard lock(sessionMutex_);
    return encodingSession_ != nullptr;
}

DataRateSettings H264EncoderVT::currentDataRateSettings() const {
    std::lock_guard lock(rateMutex_);
    return currentDataRateSettings_;
}

DataRateControlPeriod H264EncoderVT::currentPeriod() const {
    std::lock_guard lock(rateMutex_);
    return currentPeriod_;
}

void H264EncoderVT::setDataRateSettings(const DataRateSettings& settings) {
    {
        std::lock_guard lock(rateMutex_);
        currentDataRateSettings_ = settings;
    }
    updateEncodingSessionDataRate();
}

// Derives the session target from the settings. Example: max 2,000,000 and min 1,000,000 bytes/s
// give an average of 1,500,000 bytes/s, sent as 12,000,000 bit/s, with a 2,000,000 bytes/s limit.
// A min of 0, or a min not below max, gives max/2, and a max of 0 falls back to the defaults. The
// average goes in bits, the limit in bytes.
void H264EncoderVT::updateEncodingSessionDataRate() {
    const DataRateSettings rates = currentDataRateSettings();
    uint64_t average = 0;
    if (rates.maxBytesPerSecond == 0) {
        average = kDefaultAverageBytesPerSecond;
    } else if (rates.minBytesPerSecond != 0 && rates.minBytesPerSecond < rates.maxBytesPerSecond) {
        average = rates.minBytesPerSecond + (rates.maxBytesPerSecond - rates.minBytesPerSecond) / 2;
    } else {
        average = rates.maxBytesPerSecond / 2;
    }
    const uint64_t averageBits = average * 8;
    const uint64_t limit = rates.maxBytesPerSecond ? rates.maxBytesPerSecond : kDefaultDataRateLimit;
    // The session is copied out under the lock and used after the lock is released, so setDataRate
    // never runs with sessionMutex_ held.
    std::shared_ptr<H264CompressionSession> session;
    {
        std::lock_guard lock(sessionMutex_);
        session = encodingSession_;
    }
    if (session) session->setDataRate(averageBits, limit);
    OVLLogMessage(
        this, fmt::format("Update the H264 encoder data rate: MAX {} Byte/sec ({:.2f} MB/sec), AVERAGE = {} "
                          "Bit/sec ({:.2f} MB/sec), MIN = {} Byte/sec ({:.2f} MB/sec), MIN WhenNotPlaying = "
                          "{} Byte/sec ({:.2f} MB/sec)",
                          limit, double(limit) / 1000000.0, averageBits,
                          double(averageBits) * 0.125 / 1000000.0, rates.minBytesPerSecond,
                          double(rates.minBytesPerSecond) / 1000000.0, rates.minBytesPerSecondWhenNotPlaying,
                          double(rates.minBytesPerSecondWhenNotPlaying) / 1000000.0));
}

void H264EncoderVT::encodeFrameWithPixelBuffer(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                                               uint64_t captureTimeNSec, uint64_t ptsNSec, bool isNewHLSSegment) {
    if (terminateOperation() || !pixelBuffer) return;
    const Outputs out = outputs();
    uint64_t inputPts = ptsNSec;
    // Without a muxer the input time is moved forward by kTSPresentationShiftNSec;
    // compressionOutput subtracts the same amount from the sample's PTS, so the delivered times
    // equal the caller's ptsNSec.
    if (!out.muxer) inputPts += kTSPresentationShiftNSec;
    const bool forceKeyFrame = takeForcedKeyFrame(isNewHLSSegment, out);
    const H264CompressionSession::FrameContext frameContext{captureTimeNSec, isNewHLSSegment};

    int status = kStatusNoSession;
    uint32_t infoFlags = 0;
    std::shared_ptr<H264CompressionSession> session;
    {
        std::lock_guard lock(sessionMutex_);
        session = encodingSession_;
    }
    // A missing session leaves status at kStatusNoSession, so every frame after stop() counts as a
    // failure.
    if (session) {
        const uint32_t pending = session->numberOfPendingFrames();
        // A backlog of three or more pending frames is logged only for the hardware encoder.
        if (pending >= 3 && isHWAccelerated_)
            OVLLogMessage(this, fmt::format("Multiple frames pending with the HW H264 encoder: {}", pending));
        status = session->encodeFrame(*pixelBuffer, inputPts, forceKeyFrame, frameContext, &infoFlags);
    }
    if (status != 0) {
        OVLLogMessage(
            this,
            fmt::format("H264EncoderVT ERROR: Frame encoding failed with code {}, skip a frame", status));
        // Pre-increment with an equality test stops the encoder once, on the 11th failure in a row
        // (kMaxFailedFramesInRow is 10); any success resets the count.
        if (++nFailedFramesInRow_ == kMaxFailedFramesInRow + 1) {
            OVLLogMessage(this, fmt::format("H264 frame encoding failed {} times in a row, stop the encoder",
                                            nFailedFramesInRow_));
            stop();
        }
    } else {
        nFailedFramesInRow_ = 0;
    }
    if (infoFlags & H264CompressionSession::kInfoFrameDropped)
        OVLLogMessage(this, "H264 encoder dropped a frame");
}

// Failed, dropped and empty samples are discarded with nothing delivered.
void H264EncoderVT::compressionOutput(int status, uint32_t infoFlags, const H264SampleBuffer* sample,
                                      const H264CompressionSession::FrameContext& frameContext) {
    if (status != 0) {
        OVLLogMessage(this, "ERROR: H264 encoding failed");
        return;
    }
    if (infoFlags & H264CompressionSession::kInfoFrameDropped) {
        OVLLogMessage(this, "H264 encoder dropped a frame");
        return;
    }
    if (!sample || sample->data.empty()) return;
    // On the muxer path the sample goes on as it is, in its own NAL format and with its own times.
    if (outputs().muxer) {
        didCompressFrame(*sample);
        return;
    }

    const bool isKeyFrame = sample->isKeyFrame();
    // Parameter sets go in front only on key frames, and only when both the SPS and the PPS are
    // non-empty.
    const H264ParameterSets* sets = isKeyFrame ? sample->parameterSets.get() : nullptr;
    const bool withSets = sets && !sets->sps.empty() && !sets->pps.empty();
    const size_t parameterSize = withSets ? sets->sps.size() + sets->pps.size() : 0;
    const std::vector<uint8_t>& coded = sample->data;
    // Undoes the shift added in encodeFrameWithPixelBuffer.
    const uint64_t pts = sample->ptsNSec - kTSPresentationShiftNSec;
    // The filler owed is computed from the payload sizes of the parameter sets and coded units,
    // without counting the delimiter or the start codes.
    const uint64_t filler = fillerBytesForFrameOfSize(parameterSize + coded.size(), pts);

    std::vector<uint8_t> accessUnit;
    accessUnit.reserve(parameterSize + coded.size() + filler + kAnnexBHeadroom);
    accessUnit.insert(accessUnit.end(), std::begin(kAccessUnitDelimiter), std::end(kAccessUnitDelimiter));
    if (withSets) {
        H264NALUnits::appendAnnexB(sets->sps, accessUnit);
        H264NALUnits::appendAnnexB(sets->pps, accessUnit);
    }
    // A unit that overruns the sample ends it; the units before it are kept.
    H264NALUnits::appendAnnexBFromLengthPrefixed(coded, H264NALUnits::kLengthCodeSize, accessUnit);
    // The filler NAL unit, when one is owed, closes the access unit after the coded slices.
    if (filler != 0) writeH264FillerDataBytes(filler, accessUnit);
    didCompressFrame(std::move(accessUnit), frameContext.captureTimeNSec, pts, frameContext.isNewHLSSegment);
}

// Starts a fresh period at pts with nothing delivered. A pts of 0 reads as no period, so the next
// fillerBytesForFrameOfSize call starts a new one.
void H264EncoderVT::resetDataRateControlForPTS(uint64_t pts) {
    std::lock_guard lock(rateMutex_);
    currentPeriod_ = DataRateControlPeriod{pts, 0};
}

// The receiver's playing state is read before rateMutex_ is taken; without a receiverPlaying
// callback, the receiver counts as playing.
uint64_t H264EncoderVT::fillerBytesForFrameOfSize(uint64_t size, uint64_t pts) {
    const auto& receiverPlaying = context().receiverPlaying;
    const bool playing = !receiverPlaying || receiverPlaying();
    std::lock_guard lock(rateMutex_);
    // A new period begins on the first frame, or once a full second of PTS has passed since the
    // period began.
    if (currentPeriod_.startTime == 0 || pts - currentPeriod_.startTime >= kNSecPerSec)
        currentPeriod_ = DataRateControlPeriod{pts, 0};
    const uint64_t target = playing ? currentDataRateSettings_.minBytesPerSecond
                                    : currentDataRateSettings_.minBytesPerSecondWhenNotPlaying;
    uint64_t filler = 0;
    const uint64_t delivered = currentPeriod_.deliveredBytes;
    // Pads each frame up to one frame's share of the per-second target, capped by what the period
    // still owes. Example: a target of 1,000,000 bytes/s at 25 fps gives a share of 40,000. A
    // 30,000-byte frame with nothing delivered gets 10,000 filler bytes, and delivered becomes
    // 40,000; a 50,000-byte frame gets none. Once delivered plus size reaches the target, no
    // filler is added.
    if (delivered + size < target) {
        const uint64_t share = std::min<uint64_t>(
            target / std::max<uint32_t>(1, videoSettings_.framesPerSecond), target - delivered);
        filler = share >= size ? share - size : 0;
    }
    // The frame and its filler are both counted, so later frames in the same period owe less.
    currentPeriod_.deliveredBytes += size + filler;
    return filler;
}

uint64_t H264EncoderVT::writeH264FillerDataBytes(uint64_t n, std::vector<uint8_t>& destination) {
    // Filler NAL unit (type 12): n bytes 0xFF, then the stop bit every unit ends with.
    destination.insert(destination.end(), std::begin(kFillerHeader), std::end(kFillerHeader));
    destination.insert(destination.end(), n, 0xFF);
    destination.push_back(kRBSPTrailingBits);
    // Bytes written: 4 header bytes, n payload bytes and 1 trailing byte.
    return n + 5;
}

// Delivers a filler NAL unit as a frame of its own, never marked as starting an HLS segment.
void H264EncoderVT::deliverH264FillerDataBytes(uint64_t n, uint64_t captureTimeNSec, uint64_t ptsNSec) {
    std::vector<uint8_t> unit;
    unit.reserve(n + 5);
    writeH264FillerDataBytes(n, unit);
    didCompressFrame(std::move(unit), captureTimeNSec, ptsNSec, false);
}

// Moves the session out under the lock, so later calls see no session, then calls completeFrames
// outside the lock, because the session's output comes back into this encoder. A second call, such
// as the destructor's, finds no session and does nothing.
void H264EncoderVT::stop() {
    std::shared_ptr<H264CompressionSession> session;
    {
        std::lock_guard lock(sessionMutex_);
        session = std::move(encodingSession_);
    }
    if (session) session->completeFrames();
}

}  // namespace orv
