#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "OVLDLNA/Server/CMAFFragment.h"
#include "platform/RunLoop.h"

namespace orv {

class FFmpegMuxer;

// The mirroring engine's place for the session's muxer, with the CMAF pull that may come
// before the muxer exists. Such a pull waits for the muxer up to a limit instead of
// forever; as at the muxer, a later pull takes the waiting place and the earlier one is
// answered Superseded. Each session's pulls reach only the muxer set at the time.
class FFmpegMuxerSlot {
public:
    static constexpr std::chrono::seconds kDefaultMuxerWait{10};

    // Time-outs run on `timerLoop`.
    explicit FFmpegMuxerSlot(platform::RunLoop& timerLoop);
    ~FFmpegMuxerSlot();

    // Set by the frame pump when it creates the muxer, cleared by the engine at stop. A
    // pull waiting for a muxer is handed to the new one.
    void setFfmpegMuxer(std::shared_ptr<FFmpegMuxer> muxer);
    std::shared_ptr<FFmpegMuxer> ffmpegMuxer() const;

    // The session has ended: a waiting pull and every later one are answered Finished.
    void finish();

    // The CMAF pull: forwarded to the muxer, or kept until one is set; answered TimedOut
    // (on the timer loop) when none is set within `maxWait`.
    void readCMAFFragments(CMAFFragmentBlock block, std::chrono::milliseconds maxWait = kDefaultMuxerWait);

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<FFmpegMuxer> muxer;
        CMAFFragmentBlock waitingBlock;
        uint64_t waitingId = 0;
        bool finished = false;
        platform::TimerHandle waitTimer;
    };

    platform::RunLoop& timerLoop_;
    std::shared_ptr<State> state_;
};

}  // namespace orv
