/*
 * Maps a player-state string onto OCMediaPlayerState; the match is exact and case-sensitive, so
 * "playing" or an absent value yields Unknown.
 */
#include "OVLDLNA/Cast/OCMediaStatus.h"

namespace orv {

OCMediaPlayerState OCMediaPlayerStateFromString(const std::optional<std::string>& state) {
    if (!state) return OCMediaPlayerState::Unknown;
    if (*state == "PLAYING") return OCMediaPlayerState::Playing;
    if (*state == "BUFFERING") return OCMediaPlayerState::Buffering;
    if (*state == "IDLE") return OCMediaPlayerState::Idle;
    if (*state == "PAUSED") return OCMediaPlayerState::Paused;
    return OCMediaPlayerState::Unknown;
}

}  // namespace orv
