/*
 * Drives a Roku player that carries the receiver channel. It sends HTTP requests to the player's
 * control interface to check for the channel and launch media, and reads progress lines from the
 * channel's control socket and posts them as notifications. All state lives on the environment's
 * run loop: public calls hop onto it through onLoop, and every asynchronous answer comes back
 * there. Callbacks hold only weak pointers, so a pending request or timer never keeps a device
 * alive. Heartbeat, install and socket chains each carry a generation or socket id, and any answer
 * whose number is no longer current is dropped; invalidate bumps all three.
 */
#include "OVLDLNA/Families/Roku/RokuDevice.h"

#include <atomic>
#include <cctype>
#include <regex>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "OVLDLNA/Families/Roku/RokuControlSocket.h"
#include "platform/HttpClient.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/PeerInput.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F. Only single-byte
// ASCII letters change case.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The size check comes first so the compare offset can never wrap; "a.mp4" against ".mp4" compares
// from offset 1.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::optional<std::string> hostOf(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    return std::string(parsed->host_name().empty() ? parsed->host() : parsed->host_name());
}

// "position" and "duration" as the channel sends them: numbers or numeric text.
double numberIn(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // A missing key reads as 0, so every progress report carries both position and duration.
    if (it == object.end()) return 0;
    if (it->is_number()) return static_cast<float>(it->get<double>());
    // std::stod takes a leading number and ignores the rest, so "12.5" and "12.5s" both give 12.5.
    // Text without a leading number throws and reads as 0.
    if (it->is_string()) {
        try {
            return static_cast<float>(std::stod(it->get<std::string>()));
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

// Status and session keep the kind of value the channel sent. Null, a missing key, an object or an
// array give nothing, and the key is then left out of the report.
std::optional<platform::Value> textIn(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return platform::Value(it->get<std::string>());
    if (it->is_number()) return platform::Value(it->get<double>());
    if (it->is_boolean()) return platform::Value(it->get<bool>());
    return std::nullopt;
}

}  // namespace

RokuDevice::RokuDevice(Environment env) : env_(std::move(env)) {
    // Every method posts or schedules on the loop, so a device without one is refused at
    // construction.
    if (!env_.loop) throw std::invalid_argument("RokuDevice needs Environment::loop");
}

RokuDevice::~RokuDevice() {
    // close() reports nothing, so no closed event is raised while the device is destroyed.
    if (socket_) socket_->close();
}

std::shared_ptr<RokuDevice> RokuDevice::initWithDevice(const OVLRendererDevice& record,
                                                       std::weak_ptr<RokuDeviceDelegate> delegate, Environment env,
                                                       bool isRelayDevice) {
    if (!env.center) throw std::invalid_argument("RokuDevice: no notification centre");
    // Both are read before `env` is moved into the device; the moved-from copy is not used
    // afterwards.
    const uint16_t ecpPort = env.ecpPort;
    const std::string appID = env.rokuAppID;
    auto device = std::shared_ptr<RokuDevice>(new RokuDevice(std::move(env)));
    device->delegate_ = std::move(delegate);
    const auto host = record.host();
    device->setHost(host);
    const auto location = record.location();
    device->url_ = location && !location->empty() ? *location : fmt::format("http://{}:{}/", host.value_or(""), ecpPort);
    device->setAlias(std::string(isRelayDevice ? kRelayAlias : kAlias));
    device->isRelayDevice_ = isRelayDevice;
    if (location) device->setLocation(location);
    device->copyDescriptionOf(record);
    // A relay player's host is the masked one every player shares: its own identity keys it.
    const auto uuid = isRelayDevice ? ZUZDevice::playerIdentity(record) : record.uuid();
    device->setUuid(uuid && !uuid->empty() ? *uuid : fmt::format("{}:{}", host.value_or(""), appID));
    return device;
}

bool RokuDevice::refusesAddress() const {
    // Only relay players are ever refused. The address checked is the one parsed from url_, and a
    // missing ownAddresses counts as an empty list.
    if (!isRelayDevice_) return false;
    return platform::isOwnOrUnusableAddress(ipAddress().value_or(""),
                                            env_.ownAddresses ? env_.ownAddresses() : std::vector<std::string>{});
}

platform::RunLoop& RokuDevice::loop() const { return *env_.loop; }

void RokuDevice::onLoop(std::function<void(RokuDevice&)> work) {
    // Work runs inline when already on the loop. Otherwise the posted copy holds a strong
    // reference so the device survives until it runs, which needs a shared_ptr to already own the
    // device.
    if (loop().isCurrent()) return work(*this);
    loop().post([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// ---- answers -------------------------------------------------------------------

bool RokuDevice::isActive() const { return isActiveRokuDevice(); }

std::string RokuDevice::url() const { return url_; }
std::optional<std::string> RokuDevice::ipAddress() const { return hostOf(url_); }

std::optional<std::string> RokuDevice::appID() const { return locked(appID_); }
bool RokuDevice::isActiveRokuDevice() const { return locked(isActiveRokuDevice_); }
bool RokuDevice::isReachable() const { return locked(isReachable_); }

bool RokuDevice::doesNativePlayerSupportAds(BoolCompletion completion) {
    // The answer is always yes, given at once both through the completion and as the return value.
    if (completion) completion(true);
    return true;
}

bool RokuDevice::isNativePlayerInstalled(BoolCompletion completion) {
    checkWhetherDeviceIsActive([completion = std::move(completion)](bool active) {
        if (completion) completion(active);
    });
    // True only means the check was started; the real answer reaches the completion once the
    // channel check ends.
    return true;
}

// ---- channel check and heartbeat ---------------------------------------------------

void RokuDevice::ecpRequest(const std::string& method, const std::string& url, std::chrono::milliseconds timeout,
                            std::function<void(std::optional<platform::HttpResponse>)> completion) {
    // The timer, the early exit and the response path all test-and-set this one flag, so the
    // completion runs at most once, whichever finishes first.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The completion is held behind a shared pointer so all three paths call the same object.
    auto shared = std::make_shared<decltype(completion)>(std::move(completion));
    auto timer = loop().scheduleAfter(timeout, [finished, shared] {
        if (!finished->exchange(true)) (*shared)(std::nullopt);
    });
    if (!env_.http || refusesAddress()) {
        // Even the immediate "no answer" is posted, so the caller never gets its completion during
        // the call itself.
        loop().post([finished, shared, timer] {
            timer.cancel();
            if (!finished->exchange(true)) (*shared)(std::nullopt);
        });
        return;
    }
    platform::HttpRequest request;
    request.method = method;
    request.url = url;
    // The loop's timer decides; the transfer's own limit only ends what nobody waits for.
    request.timeout = timeout + std::chrono::seconds(5);
    request.followRedirects = false;
    // Redirects are not followed, and bodies are capped at 1u << 20 = 1,048,576 bytes.
    request.maxResponseBytes = 1u << 20;
    // A device that is gone by the answer takes nothing more, not even its loop.
    env_.http->send(std::move(request), [weak = weak_from_this(), finished, shared, timer](platform::HttpResponse response) {
        auto self = weak.lock();
        // Once the device is gone the reply is dropped; the completion then still comes from the
        // timer, with no response.
        if (!self) return;
        self->loop().post([finished, shared, timer, response = std::move(response)]() mutable {
            if (finished->exchange(true)) return;
            timer.cancel();
            // Callers only see whether a response exists; the HTTP status is not checked here.
            if (!response.transportOk()) return (*shared)(std::nullopt);
            (*shared)(std::move(response));
        });
    });
}

bool RokuDevice::appIDFoundInData(const std::string& body) {
    // The configured channel id is compiled as a regular expression on each call; an invalid
    // pattern means the channel is never found.
    const std::string text = platform::validUTF8(body);
    std::regex pattern;
    try {
        pattern = std::regex(env_.rokuAppID);
    } catch (const std::regex_error&) {
        return false;
    }
    size_t start = 0;
    // Using <= lets the text after the last newline count as a line: "a\nb" yields "a" and "b",
    // while "a\n" yields "a" and "".
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The line is lowercased before the search but the pattern is not, so a pattern matches
        // letters only when it is written in lowercase.
        if (!std::regex_search(lower(line), pattern)) continue;
        const auto open = line.find("id=\"");
        if (open == std::string::npos) continue;
        const auto close = line.find('"', open + 4);
        if (close == std::string::npos) continue;
        // The id is cut from the original-case line between the first id=" and the next quote:
        // `<app id="12345">` gives "12345".
        const std::string id = line.substr(open + 4, close - open - 4);
        // A match with an empty id is stored too, and the search goes on; only a non-empty id ends
        // it with true. With no match, appID_ keeps its earlier value.
        store(appID_, id);
        if (!id.empty()) return true;
    }
    return false;
}

void RokuDevice::checkWhetherDeviceIsActive(std::function<void(bool)> done) {
    onLoop([done = std::move(done)](RokuDevice& self) mutable {
        OVLLogMessage(&self, "RKF : Checking whether user already has Receiver app.....");
        self.ecpRequest("GET", self.url_ + "query/apps", kCheckTimeout,
                        [weak = self.weak_from_this(), done = std::move(done)](auto response) {
                            auto self = weak.lock();
                            if (!self) return;
                            bool active = false;
                            // Reachable means any answer at all, even one without the channel.
                            self->store(self->isReachable_, response.has_value());
                            if (response) active = self->appIDFoundInData(response->bodyText());
                            self->store(self->isActiveRokuDevice_, active);
                            if (active) {
                                self->flatlineCounter_ = 0;
                                // Finding the channel starts the heartbeat; this does nothing when
                                // a chain is already running.
                                self->startHeartbeat();
                            } else {
                                OVLLogMessage(self.get(), "RKF : Roku doesn't have Receiver app installed");
                            }
                            // `done` runs on the loop, and not at all when the device was
                            // destroyed before the answer.
                            if (done) done(active);
                        });
    });
}

void RokuDevice::fetchOrvanoAppID(std::function<void()> done) {
    // Without identity, host or URL, `done` runs at once on the calling thread and the delegate
    // hears nothing.
    if (!uuid() || !host() || url_.empty()) {
        OVLLogMessage(this, "RKF : No self.uuid && self.host && self.url");
        if (done) done();
        return;
    }
    checkWhetherDeviceIsActive([weak = weak_from_this(), done = std::move(done)](bool active) {
        auto self = weak.lock();
        if (!self) return;
        // The delegate is told before `done` runs, as the header promises.
        if (auto delegate = self->delegate_.lock()) delegate->rokuDeviceDetected(self, active);
        if (done) done();
    });
}

// One probe chain per device, whoever starts it.
void RokuDevice::startHeartbeat() {
    // Each new chain gets a fresh generation, so a beat still scheduled from an earlier chain
    // finds its number stale and exits.
    if (heartbeatRunning_ || invalidated_) return;
    heartbeatRunning_ = true;
    heartBeat(++heartbeatGeneration_);
}

void RokuDevice::heartBeat(uint64_t generation) {
    // Each beat sends one query/apps request. An answer schedules the next beat 2 s later; no
    // answer counts a flatline.
    if (generation != heartbeatGeneration_ || invalidated_) return;
    ecpRequest("GET", url_ + "query/apps", kCheckTimeout, [weak = weak_from_this(), generation](auto response) {
        auto self = weak.lock();
        if (!self || generation != self->heartbeatGeneration_ || self->invalidated_) return;
        auto delegate = self->delegate_.lock();
        if (response) {
            if (self->flatlineCounter_ > 0) OVLLogMessage(self.get(), "We have a pulse.. The patient is not dead");
            self->flatlineCounter_ = 0;
            // This also refreshes appID_ when the channel is listed. The delegate hears only about
            // changes.
            const bool found = self->appIDFoundInData(response->bodyText());
            const bool active = self->isActiveRokuDevice();
            if (found != active) {
                self->store(self->isActiveRokuDevice_, found);
                if (delegate) delegate->rokuDeviceDetected(self, found);
            }
            self->loop().scheduleAfter(kHeartbeatInterval, [weak, generation] {
                if (auto s = weak.lock()) s->heartBeat(generation);
            });
            return;
        }
        // Five misses in a row lose the device. Each miss takes the 1.5 s timeout, with 100 ms
        // between retries, so it takes about 5 × 1.5 + 4 × 0.1 = 7.9 s. Control-socket traffic
        // also resets the count.
        if (++self->flatlineCounter_ >= kFlatlinesToLose) {
            OVLLogMessage(self.get(), "No heartbeat detected. I believe the patient has died and is ready for burrial");
            // Clearing the flag lets a later successful channel check start a new chain.
            self->heartbeatRunning_ = false;
            if (delegate) delegate->rokuDeviceDidBecomeLost(self);
            return;
        }
        OVLLogMessage(self.get(), "We have a flatline!!! Applying shock, stand clear of the patient");
        self->loop().scheduleAfter(kFlatlineRetry, [weak, generation] {
            if (auto s = weak.lock()) s->heartBeat(generation);
        });
    });
}

void RokuDevice::invalidate() {
    // The flag is atomic and set at once on the calling thread, so checks elsewhere stop before
    // the loop work below has run.
    invalidated_ = true;
    onLoop([](RokuDevice& self) {
        self.heartbeatRunning_ = false;
        // Bumping both generations makes every pending heartbeat and install follow-up exit. The
        // socket id bump makes late events from the closed socket be ignored.
        ++self.heartbeatGeneration_;
        ++self.installGeneration_;
        self.reconnectTimer_.cancel();
        if (self.socket_) self.socket_->close();
        self.socket_.reset();
        ++self.socketId_;
    });
}

// ---- channel installation --------------------------------------------------------

void RokuDevice::addChannel(const std::string& channelID) {
    onLoop([channelID](RokuDevice& self) {
        // The install request is built from the parsed address and the control port rather than
        // url_.
        const std::string install =
            fmt::format("http://{}:{}/launch/11?contentID={}", self.ipAddress().value_or(""), self.env_.ecpPort,
                        encodeQueryValue(channelID));
        OVLLogMessage(&self, fmt::format("RKF : Install String for Roku : {}", install));
        self.ecpRequest("POST", install, kRequestTimeout, [weak = self.weak_from_this()](auto response) {
            auto self = weak.lock();
            if (!self || self->invalidated_) return;
            if (!response) {
                OVLLogMessage(self.get(), "RKF : Error launching app on Roku : no answer");
                return;
            }
            OVLLogMessage(self.get(), fmt::format("RKF : Response: {}", platform::validUTF8(response->bodyText())));
            // A new generation ends the follow-up chain of any earlier addChannel.
            const uint64_t generation = ++self->installGeneration_;
            // The deadline is fixed here, when the install answer arrives; the first follow-up
            // comes 10 s later.
            self->installDeadline_ = self->loop().clock().now() + kInstallWaitLimit;
            self->loop().scheduleAfter(kFirstInstallCheck, [weak, generation] {
                if (auto s = weak.lock()) s->checkDeviceStateAfterInstallCommand(generation);
            });
        });
    });
}

void RokuDevice::checkDeviceStateAfterInstallCommand(uint64_t generation) {
    // A full channel check runs each time, so finding the channel also starts the heartbeat.
    if (generation != installGeneration_ || invalidated_) return;
    checkWhetherDeviceIsActive([weak = weak_from_this(), generation](bool active) {
        auto self = weak.lock();
        if (!self || generation != self->installGeneration_ || self->invalidated_) return;
        if (active) {
            OVLLogMessage(self.get(), "RKF : User installed Roku app");
            if (auto delegate = self->delegate_.lock()) delegate->rokuDeviceDidBecomeActive(self);
            return;
        }
        // The chain stops when the next check would start after the deadline. With the deadline at
        // T+300 s and checks every 5 s plus their own duration, no check is scheduled past T+300
        // s.
        if (self->loop().clock().now() + kInstallCheckInterval > self->installDeadline_) {
            OVLLogMessage(self.get(), "RKF : Stopped waiting for the Roku app to be installed");
            return;
        }
        self->loop().scheduleAfter(kInstallCheckInterval, [weak, generation] {
            if (auto s = weak.lock()) s->checkDeviceStateAfterInstallCommand(generation);
        });
    });
}

// ---- playback ---------------------------------------------------------------------

std::string RokuDevice::encodeQueryValue(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        // The < 0x80 test keeps bytes that some locales call alphanumeric escaped as well.
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Bytes are escaped as uppercase hex: "a b" gives "a%20b", and UTF-8 "é" (C3 A9) gives
            // "%C3%A9".
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::pair<std::string, std::string> RokuDevice::launchFormat(const std::string& url, const std::string& contentType,
                                                             const std::function<std::string(const std::string&)>& hls) {
    std::string format = "ts";
    std::string target = url;
    const std::string lowerURL = lower(url);
    const std::string lowerType = lower(contentType);
    // The URL suffix and the playlist types are compared in lowercase; anything else starts as
    // "ts".
    if (endsWith(lowerURL, ".mp4")) {
        format = "mp4";
    } else if (endsWith(lowerURL, ".m3u8") || lowerType == "application/vnd.apple.mpegurl" ||
               lowerType == "application/x-mpegurl") {
        format = "hls";
        if (hls) {
            auto local = hls(url);
            // An HLS URL is replaced by the proxy URL only when the proxy gives a non-empty one.
            if (!local.empty()) target = std::move(local);
        }
    }
    // These exact, case-sensitive types win last: "x.mp4" with "video/vnd.dlna.mpeg-tts" gives
    // "ts".
    if (contentType == "video/mp4")
        format = "mp4";
    else if (contentType == "video/vnd.dlna.mpeg-tts")
        format = "ts";
    return {format, target};
}

void RokuDevice::playMedia(const std::string& url, const std::string& contentType) {
    onLoop([url, contentType](RokuDevice& self) {
        if (self.invalidated_) return;
        // A known, non-empty channel id launches at once. Otherwise a check runs first, and the
        // launch depends on the id it leaves behind, not on its result.
        if (const auto id = self.appID(); id && !id->empty()) return self.launch(url, contentType);
        // No check has found the channel yet: look first, launch only with its id.
        self.checkWhetherDeviceIsActive([weak = self.weak_from_this(), url, contentType](bool) {
            auto self = weak.lock();
            if (!self) return;
            if (self->appID() && !self->appID()->empty()) return self->launch(url, contentType);
            OVLLogMessage(self.get(), "RKF : Receiver app not found on Roku, nothing launched");
        });
    });
}

void RokuDevice::launch(const std::string& url, const std::string& contentType) {
    const auto [format, target] = launchFormat(url, contentType, env_.hlsProxyURL);
    const std::string launchURL = fmt::format("{}launch/{}?streamformat={}&url={}", url_, appID().value_or(""),
                                              format, encodeQueryValue(target));
    OVLLogMessage(this, fmt::format("RKF : Launch String for Roku : {}", launchURL));
    ecpRequest("POST", launchURL, kRequestTimeout, [weak = weak_from_this()](auto response) {
        auto self = weak.lock();
        if (!self || self->invalidated_) return;
        if (!response) {
            OVLLogMessage(self.get(), "RKF : Error launching app on Roku : no answer");
            return;
        }
        OVLLogMessage(self.get(), fmt::format("RKF : Response: {}", platform::validUTF8(response->bodyText())));
        // After a launch the attempt count starts over and the control connection is opened; this
        // does nothing when a socket already exists.
        self->didConnect_ = false;
        self->socketConnectionAttempts_ = 0;
        self->initiateCommunicationChannel();
    });
}

// ---- control connection -------------------------------------------------------------

bool RokuDevice::isCommunicationChannelActive() const {
    // The local copy keeps the socket alive while it is asked.
    auto socket = socket_;
    return socket && socket->isConnected();
}

void RokuDevice::initiateCommunicationChannel() {
    // Only one socket exists at a time. Its events carry a new id, and events tagged with an older
    // id are ignored.
    if (socket_ || invalidated_ || !env_.ioContext || refusesAddress()) return;
    const uint64_t id = ++socketId_;
    std::weak_ptr<RokuDevice> weak = weak_from_this();
    RokuControlSocket::Events events;
    // The events capture only a weak pointer, so the socket never keeps the device alive.
    events.connected = [weak, id] {
        if (auto s = weak.lock()) s->didConnect(id);
    };
    events.data = [weak, id](std::string data) {
        if (auto s = weak.lock()) s->didRead(id, data);
    };
    events.closed = [weak, id](std::string reason) {
        if (auto s = weak.lock()) s->didDisconnect(id, reason);
    };
    socket_ = RokuControlSocket::create(*env_.ioContext, loop(), std::move(events));
    didConnect_ = false;
    // The count rises once per socket and is reset by a successful connect.
    ++socketConnectionAttempts_;
    socket_->connect(ipAddress().value_or(""), env_.controlPort, kConnectTimeout);
}

void RokuDevice::didConnect(uint64_t socketId) {
    // Events from a replaced socket, or arriving after the socket was dropped, are ignored.
    if (socketId != socketId_ || !socket_) return;
    didConnect_ = true;
    socketConnectionAttempts_ = 0;
    OVLLogMessage(this, fmt::format("RKF : IS CONNECTED TO {}:{} -> {}", ipAddress().value_or(""), env_.controlPort,
                                    socket_->isConnected() ? 1 : 0));
    flatlineCounter_ = 0;
    readBuffer_.clear();
    // A message already written is not sent again. An unsent pending message is written, and then
    // the app update and position request are skipped.
    if (isMessageSent_) {
        OVLLogMessage(this, "RKF : Message already sent reset connectionBlock");
        pendingMessage_.reset();
    }
    if (pendingMessage_) {
        OVLLogMessage(this, "RKF : Execute connectionBlock");
        writeNow(*pendingMessage_);
        return;
    }
    if (const auto sender = env_.senderInfo ? env_.senderInfo() : std::nullopt) {
        platform::ValueDictionary info;
        info.set("deviceType", sender->deviceType);
        info.set("orientation", sender->orientation);
        // This goes through sendMessage, which writes at once because the socket is now connected.
        sendAppInformationUpdate(info);
    }
    loop().scheduleAfter(kPositionRequestDelay, [weak = weak_from_this()] {
        if (auto s = weak.lock()) s->getPosition();
    });
}

void RokuDevice::didDisconnect(uint64_t socketId, const std::string& error) {
    if (socketId != socketId_ || !socket_) return;
    OVLLogMessage(this, fmt::format("RKF : SOCKET TIMED OUT: {}", socketId));
    OVLLogMessage(this, fmt::format("RKF : SOCKET TIMED OUT Err : {}", error));
    platform::ValueDictionary info;
    info.set("status", std::string("stopped"));
    // Every accepted close reports "stopped" to observers.
    postProgress(std::move(info));
    socket_.reset();
    readBuffer_.clear();
    // Reconnecting happens only while no connect has succeeded, for up to 40 sockets, each 1 s
    // after the last failed one. A connection that drops after connecting is not reopened here;
    // the next sendMessage opens one.
    if (!didConnect_ && socketConnectionAttempts_ < kMaxConnectAttempts && !invalidated_) {
        OVLLogMessage(this, fmt::format("Failed to establish a communication channel with Roku {} times. Will try again...",
                                        socketConnectionAttempts_));
        // The timer is kept so invalidate can cancel a pending reconnect.
        reconnectTimer_ = loop().scheduleAfter(kReconnectDelay, [weak = weak_from_this()] {
            if (auto s = weak.lock()) s->initiateCommunicationChannel();
        });
    }
}

void RokuDevice::didRead(uint64_t socketId, const std::string& data) {
    if (socketId == socketId_) takeControlData(data);
}

void RokuDevice::takeControlData(const std::string& data) {
    // Control data counts as a sign of life, just as a heartbeat answer does.
    flatlineCounter_ = 0;
    readBuffer_ += data;
    size_t start = 0;
    for (size_t end; (end = readBuffer_.find('\n', start)) != std::string::npos; start = end + 1)
        handleProgressLine(readBuffer_.substr(start, end - start));
    // Whole lines are handled and removed. For "{\"a\":1}\n{\"b\"", the first is posted and
    // "{\"b\"" waits; a later ":2}" makes "{\"b\":2}", which is handled below as whole JSON.
    readBuffer_.erase(0, start);
    // A line may also come without its end: taken as soon as it is whole JSON.
    const auto rest = platform::trimmed(readBuffer_);
    if (rest.empty()) {
        // A remainder of only whitespace is dropped so it never grows.
        readBuffer_.clear();
    } else if (nlohmann::json::accept(rest)) {
        handleProgressLine(readBuffer_);
        readBuffer_.clear();
    } else if (readBuffer_.size() > kMaxPendingLine) {
        OVLLogMessage(this, "RKF : Dropped an overlong progress line");
        readBuffer_.clear();
    }
}

void RokuDevice::handleProgressLine(const std::string& raw) {
    const std::string line(platform::trimmed(platform::validUTF8(raw)));
    // Trimmed lines of six bytes or fewer, such as "{}" or "[]", are ignored.
    if (line.size() <= 6) return;
    // Nesting depth is checked before parsing.
    if (!platform::jsonNestingWithin(line)) {
        OVLLogMessage(this, "RKF : Error parsing JSON: nested too deeply");
        return;
    }
    // The parse uses no exceptions, so bad input reports as discarded.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
        OVLLogMessage(this, fmt::format("RKF : Error parsing JSON: {}", line));
        return;
    }
    // For an array only the first element counts; an empty array becomes null and is ignored.
    const nlohmann::json object = parsed.is_array() ? (parsed.empty() ? nlohmann::json() : parsed.front()) : parsed;
    if (!object.is_object()) return;
    platform::ValueDictionary info;
    if (auto status = textIn(object, "status")) info.set("status", *status);
    if (auto session = textIn(object, "session")) info.set("session", *session);
    info.set("position", numberIn(object, "position"));
    info.set("duration", numberIn(object, "duration"));
    postProgress(std::move(info));
}

void RokuDevice::postProgress(platform::ValueDictionary info) {
    // shared_from_this requires the device to be held by a shared_ptr when this is called.
    env_.center->post(OVLRokuProgressNotification, shared_from_this(), std::move(info));
}

void RokuDevice::sendMessage(const std::string& text) {
    onLoop([text](RokuDevice& self) {
        if (self.invalidated_) return;
        self.isMessageSent_ = false;
        // Only the newest message is pending: a second call before the connection opens replaces
        // the first. Resetting the sent flag keeps didConnect from dropping it.
        self.pendingMessage_ = text;
        if (self.isCommunicationChannelActive()) return self.writeNow(text);
        self.didConnect_ = false;
        self.socketConnectionAttempts_ = 0;
        self.initiateCommunicationChannel();
    });
}

void RokuDevice::writeNow(const std::string& text) {
    OVLLogMessage(this, fmt::format("RKF : theMessage : {}", text));
    if (socket_) socket_->write(text, kWriteTimeout);
    // The message is marked sent even with no socket. A write not done within 200 ms closes the
    // connection.
    isMessageSent_ = true;
}

void RokuDevice::pauseMedia() { sendMessage("action/pause"); }
void RokuDevice::resumeMedia() { sendMessage("action/resume"); }
// seekMedia(90) sends "action/seek 90".
void RokuDevice::seekMedia(uint64_t seconds) { sendMessage(fmt::format("action/seek {}", seconds)); }
void RokuDevice::stopMedia() { sendMessage("action/stop"); }

void RokuDevice::getPosition() {
    OVLLogMessage(this, "RKF : ------------------- requesting position from Roku -------------------");
    sendMessage("GET position");
}

bool RokuDevice::sendAppInformationUpdate(const platform::ValueDictionary& information) {
    // With deviceType "phone" and orientation "portrait" this sends "action/appupdate phone
    // portrait"; the result is true whatever happens to the write.
    const std::string text = fmt::format("action/appupdate {} {}", information["deviceType"].stringValue(),
                                         information["orientation"].stringValue());
    OVLLogMessage(this, fmt::format("RokuDevice :: sendAppInformationUpdate : {}", text));
    sendMessage(text);
    return true;
}

}  // namespace orv
