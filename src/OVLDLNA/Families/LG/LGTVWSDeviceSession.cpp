/*
 * Runs a playback session with the maker's receiver app on the TV. playMedia relaunches the app on
 * a LAN TV, while a relay TV goes straight on. playMediaOnReceiverApp then resends LOAD until a
 * "ready" report arrives, and processMessage answers that report with play. Every report from the
 * app refreshes liveness, updates playbackState_ and the latency figures, and is forwarded as
 * progress. A once-a-second heartbeat ends active playback when the app goes quiet, unless a
 * failed websocket server has left the session waiting for a new address. Timers capture only weak
 * references, so a device that is gone is never called back.
 */
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/LG/LGTVWSDevice.h"

namespace orv {

namespace {

// A value that is not a string counts as absent.
std::optional<std::string> stringIn(const platform::ValueDictionary& message, const char* key) {
    const platform::Value* v = message.find(key);
    if (!v || !v->string()) return std::nullopt;
    return *v->string();
}

// Numbers may arrive as numbers or as strings. Anything missing or unreadable gives 0, which
// notePosition treats as nothing reported.
double numberIn(const platform::ValueDictionary& message, const char* key) {
    const platform::Value* v = message.find(key);
    if (!v) return 0;
    if (v->isNumber()) return v->doubleValue();
    if (v->string()) return std::strtod(v->string()->c_str(), nullptr);
    return 0;
}

}  // namespace

int64_t LGTVWSDevice::nowNanos() const {
    // Without a main loop every time reads 0, so no elapsed-time limit is ever reached.
    if (!services_.mainLoop) return 0;
    return static_cast<int64_t>(services_.mainLoop->clock().nowNanos());
}

bool LGTVWSDevice::appConnectionEstablished() const {
    // Asking for the server makes and starts it on first use. When no server is configured, this
    // reports false.
    const auto server = appServer();
    return server && server->connectionEstablished();
}

bool LGTVWSDevice::sendTextToApp(const std::string& text) {
    const auto server = appServer();
    return server && server->send(receiverAppHost(), text);
}

bool LGTVWSDevice::sendToApp(const platform::ValueDictionary& message) {
    // Nothing is sent before the app has connected to the server. A message that cannot be turned
    // into JSON also returns false.
    if (!appConnectionEstablished()) return false;
    auto text = ReceiverAppMessages::toJSon(message);
    return text && sendTextToApp(*text);
}

bool LGTVWSDevice::sendAppInformationUpdate(const platform::ValueDictionary& information) {
    return sendToApp(ReceiverAppMessages::update(information));
}

void LGTVWSDevice::failPlayback(const std::string& why) {
    OVLLogMessage(this, why);
    // Both retry loops stop and their start times reset, so a later attempt gets a fresh 60 s or
    // 20 s window.
    shouldPlayOnReady_ = false;
    loadRepeatTimer_.cancel();
    relayRetryTimer_.cancel();
    loadStartedAt_ = relayWaitStartedAt_ = -1;
    playbackState_ = ReceiverPlaybackState::Error;
    if (services_.postProgress) services_.postProgress(shared_from_this(), {{"status", "error"}});
}

void LGTVWSDevice::playMedia(const std::optional<std::string>& url, const std::optional<std::string>& contentType) {
    // Does nothing unless the TV is paired and the app is installed.
    if (conectionState_ != LGTVConnectionState::Registered || installationState_ != LGTVInstallationState::Installed)
        return;
    // Kept so that the app's "init" report can send LOAD once the relaunched app connects.
    pStringUrl_ = url;
    pType_ = contentType;
    OVLLogMessage(this, "playMedia " + url.value_or("(null)"));
    if (isZUZ_) {
        sendHeartBeat();
        playMediaOnReceiverApp(url, contentType);
        return;
    }
    // On a LAN TV the app is closed and launched again. The session id is cleared so the new app's
    // first report supplies it.
    closeAppWithCompletion([weak = weak_from_this()](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        OVLLogMessage(self.get(),
                      fmt::format("closeAppWithCompletion to play media result = {}", ok ? "success" : "fail"));
        self->sessionId_.reset();
        self->launchAppWithCompletion([](bool) {});
    });
}

void LGTVWSDevice::playMediaOnReceiverApp(const std::optional<std::string>& url,
                                          const std::optional<std::string>& contentType) {
    // An app that was never launched goes back through playMedia, which launches it.
    if (launchState_ == LGTVLaunchState::NotLaunched) {
        playMedia(url, contentType);
        return;
    }
    OVLLogMessage(this, "playMediaOnReceiverApp mediaURL " + url.value_or("(null)"));
    if (!appConnectionEstablished()) {
        // A LAN TV that has lost its app connection goes through a relaunch instead of waiting.
        if (!isZUZ_) {
            playMedia(url, contentType);
            return;
        }
        // A relay TV connects when it likes: wait for it instead of asking again at once.
        const int64_t now = nowNanos();
        if (relayWaitStartedAt_ < 0) relayWaitStartedAt_ = now;
        // Retrying every 500 ms, a relay TV gets about 40 attempts before the 20 s limit fails
        // playback.
        if (now - relayWaitStartedAt_ >= std::chrono::nanoseconds(kRelayGiveUp).count()) {
            failPlayback("the relay TV's receiver app did not connect; playback failed");
            return;
        }
        relayRetryTimer_.cancel();
        if (services_.mainLoop)
            relayRetryTimer_ = services_.mainLoop->scheduleAfter(kRelayRetry, [weak = weak_from_this(), url, contentType] {
                if (auto self = weak.lock()) self->playMediaOnReceiverApp(url, contentType);
            });
        return;
    }
    relayWaitStartedAt_ = -1;
    sendAppInformationUpdate(services_.appInformation ? services_.appInformation() : platform::ValueDictionary{});
    OVLLogMessage(this, "Sending LOAD commands");
    std::optional<std::string> loadURL = url;
    std::string type = "video/mp4";
    bool cmafMirror = false;
    // A missing URL or one containing "mirror" is a mirror stream. A CMAF-capable TV gets our
    // /spiegel route; otherwise the type is "TS", and a missing URL then stops at the check below.
    // Any other URL is sent with type "file".
    if (!url || url->find("mirror") != std::string::npos) {
        if (doesSupportCMAF()) {
            loadURL = spiegelURL();
            cmafMirror = true;
        } else {
            type = "TS";
        }
    } else {
        type = "file";
    }
    if (!loadURL) {
        OVLLogMessage(this, "ERROR: Unable to play! Either MediaURL or contentType was nil!!!");
        return;
    }
    const int64_t now = nowNanos();
    // The first LOAD marks the start. LOAD repeats every 4 s until "ready", so about 15 are sent
    // before the 60 s limit.
    if (loadStartedAt_ < 0) loadStartedAt_ = now;
    if (now - loadStartedAt_ >= std::chrono::nanoseconds(kLoadGiveUp).count()) {
        failPlayback("the receiver app never reported ready; playback failed");
        return;
    }
    // processMessage's "ready" branch reads this flag to stop the repeats and call play.
    shouldPlayOnReady_ = true;
    loadIsCMAFMirror_ = cmafMirror;
    sendToApp({{"instruction", "LOAD"}, {"url", *loadURL}, {"type", type}});
    loadRepeatTimer_.cancel();
    if (services_.mainLoop)
        loadRepeatTimer_ = services_.mainLoop->scheduleAfter(kLoadRepeat, [weak = weak_from_this(), url, contentType] {
            auto self = weak.lock();
            if (self && self->shouldPlayOnReady_) self->playMediaOnReceiverApp(url, contentType);
        });
}

void LGTVWSDevice::play() {
    // Each play watches for a fresh first segment. If a CMAF mirror reports none within 10 s, the
    // device asks for mirroring to restart.
    gotFirstSegment_ = false;
    noDataTimer_.cancel();
    if (!appConnectionEstablished()) return;
    latencyAtPlay(nowNanos());
    sendToApp(ReceiverAppMessages::play());
    played_ = true;
    if (doesSupportCMAF() && loadIsCMAFMirror_ && services_.mainLoop) {
        OVLLogMessage(this, "waiting for first segment for nodata");
        noDataTimer_ = services_.mainLoop->scheduleAfter(kNoDataWatch, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->gotFirstSegment_) return;
            if (self->services_.noDataRestartMirroring) self->services_.noDataRestartMirroring(self);
        });
    }
}

void LGTVWSDevice::pauseMedia() {
    // Acts as a toggle: a paused app is told to play, and any other state is told to pause.
    sendToApp(playbackState_ == ReceiverPlaybackState::Paused ? ReceiverAppMessages::play()
                                                              : ReceiverAppMessages::pause());
}

void LGTVWSDevice::seekMedia(uint64_t seconds) { sendToApp(ReceiverAppMessages::seek(seconds)); }

void LGTVWSDevice::stopMedia() {
    OVLLogMessage(this, "stopMedia");
    shouldPlayOnReady_ = false;
    loadRepeatTimer_.cancel();
    relayRetryTimer_.cancel();
    noDataTimer_.cancel();
    loadStartedAt_ = relayWaitStartedAt_ = -1;
    // Cleared so that socketServerReady no longer sends a new server address to an ended session.
    played_ = false;
    sendToApp(ReceiverAppMessages::stop());
}

std::string LGTVWSDevice::spiegelURL() const {
    std::string base = services_.httpServerURL ? services_.httpServerURL() : std::string();
    // A trailing slash is dropped, so "base/" with token T gives "base/spiegel?token=T". An empty
    // token adds no query.
    if (!base.empty() && base.back() == '/') base.pop_back();
    const std::string token = services_.liveStreamToken ? services_.liveStreamToken() : std::string();
    return base + "/spiegel" + (token.empty() ? "" : "?token=" + token);
}

void LGTVWSDevice::loadMedia(const std::optional<std::string>& url) {
    if (!url) return;
    const std::string target = url->find("mirror") != std::string::npos ? spiegelURL() : *url;
    sendToApp({{"instruction", "load"}, {"url", target}});
}

void LGTVWSDevice::handleWebsocketServerFail(const std::string& error) {
    OVLLogMessage(this, "handleWebsocketServerFail " + error);
    platform::ValueDictionary params;
    params.set(kServerFailParameter, "fail");
    params.set("action", "wait");
    // Set before the relaunch, so sendHeartBeat stops without ending playback until
    // socketServerReady clears it.
    sendNewWebSocketDetail_ = true;
    launchAppWithCompletion(nullptr, params);
}

void LGTVWSDevice::processMessage(const platform::ValueDictionary& message) {
    const int64_t messageTime = nowNanos();
    // Any message, even one not understood, counts as hearing from the app for isAlive.
    lastHearingTime_ = messageTime;
    const auto oldState = playbackState_;
    const auto msg = stringIn(message, "msg");
    // A heartbeat sent by the app is answered with the plain text "heartbeat".
    if (msg == "sendHeartBeat") {
        connectedWithReceiverApp_ = true;
        sendTextToApp("heartbeat");
    }
    // Only the first session id is taken. It is replaced after playMedia's relaunch or a
    // successful close clears it.
    if (auto session = stringIn(message, "sessionId"); session && !sessionId_) {
        sessionId_ = session;
        OVLLogMessage(this, "got new sessionId " + *session);
    }
    const auto status = stringIn(message, "status");
    if (status == "ready") {
        playbackState_ = ReceiverPlaybackState::Ready;
        if (shouldPlayOnReady_) {
            shouldPlayOnReady_ = false;
            loadRepeatTimer_.cancel();
            loadStartedAt_ = -1;
            play();
        }
    } else if (status == "buffering") {
        // Only the move into buffering counts as a stall, so repeated buffering reports add one
        // stall, not several.
        if (playbackState_ != ReceiverPlaybackState::Buffering) {
            playbackState_ = ReceiverPlaybackState::Buffering;
            stallResponse(nowNanos());
        }
    } else if (status == "none") {
        playbackState_ = ReceiverPlaybackState::None;
        connectedWithReceiverApp_ = true;
        // "init" from a freshly launched app on a LAN TV starts the heartbeat and sends LOAD with
        // the stored URL. Relay TVs do this from playMedia instead.
        if (msg == "init" && !isZUZ_) {
            OVLLogMessage(this, "launchAppWithCompletion wsServer.connectionEstablished");
            sendHeartBeat();
            playMediaOnReceiverApp(pStringUrl_, pType_);
        }
    } else if (status) {
        // Other statuses map through ReceiverAppMessages; one it does not know leaves the state as
        // it was.
        if (auto state = ReceiverAppMessages::stateForStatus(*status)) playbackState_ = *state;
    }
    if (services_.postProgress) services_.postProgress(shared_from_this(), message);
    // Entering Stopped closes the app. The session ids are cleared only if the close succeeds.
    if (playbackState_ != oldState && playbackState_ == ReceiverPlaybackState::Stopped) {
        closeAppWithCompletion([weak = weak_from_this()](bool ok) {
            auto self = weak.lock();
            if (!self || !ok) return;
            self->sessionId_.reset();
            self->curLaunchSessionId_.reset();
        });
    }
    if (playbackState_ != oldState)
        OVLLogMessage(this, fmt::format("changed to state {}", static_cast<int>(playbackState_)));
    if (msg == "Got initial segment") gotFirstSegment_ = true;
    // Runs for every message. Missing position or buffer fields give 0 and leave the figures
    // untouched.
    notePosition(numberIn(message, "position"), numberIn(message, "buffer"), messageTime);
}

bool LGTVWSDevice::acceptsAlternateIdentity(const std::string& uuid, const platform::ValueDictionary& message) {
    std::lock_guard lock(mutex_);
    // The first uuid that reports status "none" with msg "init" claims the alternate identity;
    // afterwards only that uuid is accepted.
    if (!alternateHost_ && stringIn(message, "status") == "none" && stringIn(message, "msg") == "init")
        alternateHost_ = uuid;
    return alternateHost_ == uuid;
}

void LGTVWSDevice::scheduleHeartBeat() {
    heartBeatTimer_.cancel();
    if (!services_.mainLoop) return;
    heartBeatTimer_ = services_.mainLoop->scheduleAfter(kSecondsBetweenHeartBeat, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sendHeartBeat();
    });
}

void LGTVWSDevice::sendHeartBeat() {
    // One cycle per device: a new start replaces a running one.
    heartBeatTimer_.cancel();
    // Connected needs all three: a recent report, an established server connection, and a launched
    // app.
    connectedWithReceiverApp_ = isAlive() && appConnectionEstablished() && launchState_ == LGTVLaunchState::Launched;
    if (connectedWithReceiverApp_) {
        sendTextToApp("heartbeat");
        // This rescheduling keeps the loop at one beat per kSecondsBetweenHeartBeat for as long as
        // the app stays connected.
        scheduleHeartBeat();
        return;
    }
    if (sendNewWebSocketDetail_) {
        OVLLogMessage(this, "wait for sending new ws detail");
        return;
    }
    OVLLogMessage(this, fmt::format("Can't send heart beat because receiverApp status is {} and wsserrver status is {}",
                                    isAlive() ? "alive" : "dead",
                                    appConnectionEstablished() ? "connected" : "disconnected"));
    // Only an active session is ended: the state becomes Stopped, "stopped" is posted, and the app
    // is closed. In every branch but the connected one the loop is not rescheduled.
    if (playbackState_ == ReceiverPlaybackState::Playing || playbackState_ == ReceiverPlaybackState::Buffering ||
        playbackState_ == ReceiverPlaybackState::Paused) {
        playbackState_ = ReceiverPlaybackState::Stopped;
        noDataTimer_.cancel();
        if (services_.postProgress) services_.postProgress(shared_from_this(), {{"status", "stopped"}});
        closeAppWithCompletion([weak = weak_from_this()](bool ok) {
            auto self = weak.lock();
            if (!self) return;
            OVLLogMessage(self.get(), fmt::format("closeAppWithCompletion because of missing heartbeat result = {}",
                                                  ok ? "success" : "fail"));
            self->sessionId_.reset();
        });
    }
}

bool LGTVWSDevice::isAlive() const {
    if (!lastHearingTime_) return false;
    // Counts whole seconds since the last report. A TV with a known OS version below 3.49 may miss
    // 22 beats, any other 8. On a newer TV, a report 8.5 s old gives 8 missed beats, so the app
    // counts as not alive.
    const int64_t elapsed = std::max<int64_t>(0, nowNanos() - *lastHearingTime_) / 1'000'000'000;
    const int64_t missed = elapsed / kSecondsBetweenHeartBeat.count();
    const double version = deviceOSReleaseVersion_;
    const int64_t limit = version != 0 && version < 3.49 ? 22 : 8;
    return missed < limit;
}

void LGTVWSDevice::socketServerReady() {
    // The server is back: nothing is left to wait for, whether or not a session is under way.
    sendNewWebSocketDetail_ = false;
    // Only a session under way needs to learn the new address.
    if (!played_ || launchState_ != LGTVLaunchState::Launched) return;
    OVLLogMessage(this, "sendWebSocketDetailViaAppLaunch");
    platform::ValueDictionary params;
    // The app is relaunched with the new address, and a port of "0" is sent when the port is
    // unknown.
    params.set("newIp", getPlaybackWebServerInstanceIpAddress().value_or(""));
    params.set("newPort", getPlaybackWebServerInstancePort().value_or("0"));
    launchAppWithCompletion(nullptr, params);
}

}  // namespace orv
