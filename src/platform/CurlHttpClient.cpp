/*
 * Runs HTTP requests on one worker thread that drives a libcurl multi handle. send and stream
 * queue a Transfer under the mutex and wake the worker. The worker's loop starts queued transfers,
 * drops cancelled streams, lets curl do its work, hands finished transfers to finish and then
 * waits up to a second or until woken. The body, header, socket-open and pre-request callbacks all
 * receive the Transfer's address, which stays fixed because each Transfer lives behind a
 * unique_ptr. Requests can be pinned to one IP address or barred from local targets; each rule is
 * checked when the URL is read, when a socket is opened, before each send, and on every redirect.
 */
#include "platform/CurlHttpClient.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "platform/AlternateSignalStack.h"
#include "platform/StringHelpers.h"
#include "platform/URLResolution.h"

namespace orv::platform {

namespace {

// Passed to CURLOPT_MAXREDIRS, so followed redirects stop after this many hops.
constexpr long kMaxRedirects = 10;

void globalInit() {
    // Each client's constructor calls this; call_once makes the curl global setup run once per
    // process.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

bool hasHeader(const HttpRequest& request, const char* name) {
    for (const auto& header : request.headers) {
        if (strcasecmp(header.first.c_str(), name) == 0) return true;
    }
    return false;
}

// The caller's handle on a streamed transfer. cancel only sets a flag, which the worker reads, and
// wakes the multi handle so the worker acts at once rather than after its poll timeout. The weak
// owner keeps cancel from touching the multi handle once the client's State is gone.
struct StreamHandle final : HttpTransfer {
    std::atomic<bool> cancelled{false};
    std::weak_ptr<void> multiOwner;
    CURLM* multi = nullptr;
    void cancel() override {
        cancelled = true;
        if (auto owner = multiOwner.lock()) curl_multi_wakeup(multi);
    }
};

// Everything one request needs while the worker owns it: its curl handles and header lists, which
// the destructor frees, and the flags the callbacks set. finish turns those flags into an error
// text.
struct Transfer {
    HttpRequest request;
    HttpClient::Completion completion;
    HttpResponse response;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectToList = nullptr;
    // Set by onBody when a buffered body would pass maxResponseBytes; finish then reports an
    // oversize error.
    bool tooLarge = false;
    // Streamed transfers only.
    std::shared_ptr<StreamHandle> handle;
    HttpStreamEvents events;
    // Set when the caller's onResponse returns false. From then on the transfer is silenced and
    // reports nothing more.
    bool refusedByCaller = false;
    bool refusedTarget = false;
    bool refusedOtherAddress = false;
    bool refusedRedirect = false;
    const NetworkFacts* facts = nullptr;  // set when local targets are refused
    std::string onlyAddress;              // the pinned address's bytes, as addressBytes gives them
    std::string pinnedAddress;            // the same in inet_ntop's form
    bool headDelivered = false;
    std::string statusLine;

    // A silenced stream gets no more callbacks. Its data callbacks return 0, which makes curl
    // abort the transfer.
    bool silenced() const { return refusedByCaller || (handle && handle->cancelled); }
    // curl writes its last error message here. As a member it lives exactly as long as the easy
    // handle that points at it.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectToList);
    }
};

// Streamed transfers pass each chunk straight to onData. Buffered transfers gather the body up to
// the limit: with a limit of 1000 bytes, 900 already held and a 200-byte chunk, 1100 > 1000, so
// nothing is appended and tooLarge is set.
size_t onBody(char* data, size_t size, size_t count, void* userData) {
    auto* transfer = static_cast<Transfer*>(userData);
    const size_t n = size * count;
    if (transfer->handle) {
        if (transfer->silenced()) return 0;
        if (!transfer->headDelivered) {
            // An answer without a header (HTTP/0.9) still gets its response first.
            transfer->headDelivered = true;
            HttpResponseHead head{200, {}, {}, transfer->request.url};
            if (transfer->events.onResponse && !transfer->events.onResponse(head)) {
                transfer->refusedByCaller = true;
                return 0;
            }
        }
        if (transfer->events.onData) transfer->events.onData(Bytes(data, data + n));
        return n;
    }
    Bytes& body = transfer->response.body;
    if (body.size() + n > transfer->request.maxResponseBytes) {
        transfer->tooLarge = true;
        return 0;  // makes curl abort the transfer
    }
    body.insert(body.end(), data, data + n);
    return n;
}

bool redirectLeavesPinnedAddress(Transfer& transfer);

size_t onHeader(char* data, size_t size, size_t count, void* userData) {
    auto* transfer = static_cast<Transfer*>(userData);
    const size_t n = size * count;
    std::string line(data, n);
    // The blank line ends a response's header block, so by then Location and the status are known.
    // Refusing the redirect here stops curl before it connects to the new target.
    if ((line == "\r\n" || line == "\n") && redirectLeavesPinnedAddress(*transfer)) {
        transfer->refusedRedirect = true;
        return 0;
    }
    if (transfer->handle) {
        if (transfer->silenced()) return 0;
        // Streams deliver their head only at the end of the header block. Other header lines of a
        // stream fall through to the shared parsing below, so head.headers holds them.
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            // Interim answers (100 Continue) are not responses of their own.
            if (status >= 200) {
                HttpResponseHead head{static_cast<int>(status), transfer->statusLine, transfer->response.headers, {}};
                if (char* url = nullptr; curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
                    head.url = url;
                // A followed redirect's header is not the answer the caller waits for.
                const bool followed = transfer->request.followRedirects && status >= 300 && status < 400 &&
                                      head.header("Location").has_value();
                if (!followed) transfer->headDelivered = true;
                if (!followed && transfer->events.onResponse && !transfer->events.onResponse(head)) {
                    transfer->refusedByCaller = true;
                    return 0;
                }
            }
            return n;
        }
    }
    // A status line starts a new response (after a redirect or an interim 1xx answer):
    // only the last response's headers are kept.
    if (startsWithNoCase(line, "HTTP/") || startsWithNoCase(line, "ICY ")) {
        transfer->response.headers.clear();
        transfer->statusLine = std::string(trimmed(line));
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        transfer->response.headers.emplace_back(
            std::string(trimmed(std::string_view(line).substr(0, colon))),
            std::string(trimmed(std::string_view(line).substr(colon + 1))));
    }
    return n;
}

bool isLocalTarget(const curl_sockaddr* address) {
    if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        const uint32_t ip = ntohl(in->sin_addr.s_addr);
        return (ip >> 24) == 127 || (ip >> 16) == 0xA9FE || ip == 0;
    }
    if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        const uint8_t* b = in6->sin6_addr.s6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) ||
            IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            return b[12] == 127 || (b[12] == 169 && b[13] == 254) || (b[12] | b[13] | b[14] | b[15]) == 0;
        }
    }
    return false;
}

// The address in network order, IPv4-mapped IPv6 as IPv4; empty for other families.
std::string addressBytes(int family, const void* address) {
    if (family == AF_INET) return std::string(static_cast<const char*>(address), 4);
    if (family != AF_INET6) return {};
    const auto* in6 = static_cast<const in6_addr*>(address);
    if (IN6_IS_ADDR_V4MAPPED(in6)) return std::string(reinterpret_cast<const char*>(in6->s6_addr) + 12, 4);
    return std::string(reinterpret_cast<const char*>(in6->s6_addr), 16);
}

std::string addressBytes(const curl_sockaddr* address) {
    if (address->family == AF_INET)
        return addressBytes(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr);
    if (address->family == AF_INET6)
        return addressBytes(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr);
    return {};
}

// The bytes of an address in inet_ntop's form; empty when it is none.
std::string addressBytes(const std::string& text) {
    unsigned char raw[16];
    if (inet_pton(AF_INET, text.c_str(), raw) == 1) return addressBytes(AF_INET, raw);
    if (inet_pton(AF_INET6, text.c_str(), raw) == 1) return addressBytes(AF_INET6, raw);
    return {};
}

// The host as curl itself reads the URL, as an address; none when it is not one.
std::optional<std::string> curlsAddressOf(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return std::nullopt;
    std::optional<std::string> address;
    char* host = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        std::string_view text(host);
        // curl returns an IPv6 host in brackets, and these are stripped before the text is made
        // canonical. A lone "[]" is left as it is.
        if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
        address = canonicalAddress(text);
    }
    curl_free(host);
    curl_url_cleanup(parsed);
    return address;
}

// A redirect of a pinned request is held to the rule of its first URL: its target, resolved
// the way curl resolves it when following, must name the pinned address as an IP literal.
bool redirectLeavesPinnedAddress(Transfer& transfer) {
    // Only pinned requests that follow redirects need this check. For all others curl follows or
    // returns the 3xx on its own rules.
    if (transfer.pinnedAddress.empty() || !transfer.request.followRedirects) return false;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    const auto location = transfer.response.header("Location");
    if (status < 300 || status >= 400 || !location) return false;
    char* current = nullptr;
    // When the current URL or a URL handle cannot be had, the redirect is treated as leaving the
    // address, so failing input refuses rather than allows.
    if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) return true;
    CURLU* target = curl_url();
    if (!target) return true;
    std::string resolved;
    char* text = nullptr;
    // The URL handle is set first to the current URL and then to Location, so a relative Location
    // such as "/next" resolves against the current URL, as curl's own following does.
    if (curl_url_set(target, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(target, CURLUPART_URL, location->c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK &&
        curl_url_get(target, CURLUPART_URL, &text, 0) == CURLUE_OK && text)
        resolved = text;
    curl_free(text);
    curl_url_cleanup(target);
    // Both readings must agree: isURLOnAddress's reading of the resolved URL, and curl's own host
    // parse must equal the pinned text.
    return resolved.empty() || !isURLOnAddress(resolved, transfer.pinnedAddress) ||
           curlsAddressOf(resolved) != transfer.pinnedAddress;
}

// Runs before each request is sent, on a new connection or a pooled one alike: a pooled
// connection was opened for another request and never passed openCheckedSocket for this one.
int checkPeerBeforeSending(void* userData, char* peer, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(userData);
    // peer is the IP text of the connection about to be used. Turning it into bytes lets IPv4 and
    // IPv4-mapped forms of the pinned address match.
    if (peer && addressBytes(std::string(peer)) == transfer->onlyAddress) return CURL_PREREQFUNC_OK;
    transfer->refusedOtherAddress = true;
    return CURL_PREREQFUNC_ABORT;
}

// Compares the target with each interface address reported by NetworkFacts. When the facts give no
// list, the address does not count as own.
bool isOwnAddress(const curl_sockaddr* address, const NetworkFacts& facts) {
    const std::string target = addressBytes(address);
    const auto interfaces = facts.interfaces();
    if (target.empty() || !interfaces) return false;
    for (const auto& i : *interfaces) {
        std::string text = i.address;
        // A zone suffix such as "%eth0" would make inet_pton fail, so it is cut off before
        // parsing.
        if (auto percent = text.find('%'); percent != std::string::npos) text.erase(percent);  // zone id
        unsigned char raw[16];
        const int family = i.family == NetworkInterface::Family::IPv4 ? AF_INET : AF_INET6;
        if (inet_pton(family, text.c_str(), raw) == 1 && addressBytes(family, raw) == target) return true;
    }
    return false;
}

// curl asks this for each address it tries. Returning CURL_SOCKET_BAD fails that attempt, and the
// flag that is set selects the error finish reports.
curl_socket_t openCheckedSocket(void* userData, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(userData);
    if (!transfer->onlyAddress.empty() && addressBytes(address) != transfer->onlyAddress) {
        transfer->refusedOtherAddress = true;
        return CURL_SOCKET_BAD;
    }
    if (transfer->facts && (isLocalTarget(address) || isOwnAddress(address, *transfer->facts))) {
        transfer->refusedTarget = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the socket from leaking into processes started with exec.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// Shared between the client and its worker thread. The worker's lambda holds its own reference, so
// the State outlives a detached worker.
struct CurlHttpClient::State {
    Options options;
    CURLM* multi = nullptr;
    std::mutex mutex;
    // Filled by send and stream on any thread and swapped out whole by the worker.
    std::deque<std::unique_ptr<Transfer>> pending;       // guarded by mutex
    bool stopping = false;                               // guarded by mutex
    // Keyed by easy handle so a CURLMSG_DONE message finds its Transfer.
    std::map<CURL*, std::unique_ptr<Transfer>> running;  // worker thread only

    ~State() {
        if (multi) curl_multi_cleanup(multi);
    }

    void run();
    void start(std::unique_ptr<Transfer> transfer);
    bool configure(Transfer& transfer);
    void finish(std::unique_ptr<Transfer> transfer, CURLcode result);
    void dropCancelled();
};

CurlHttpClient::CurlHttpClient() : CurlHttpClient(Options{}) {}

CurlHttpClient::CurlHttpClient(Options options) : state_(std::make_shared<State>()) {
    globalInit();
    state_->options = std::move(options);
    state_->multi = curl_multi_init();
    // Any thread that calls send, stream or the destructor wakes this thread through
    // curl_multi_wakeup.
    worker_ = std::thread([state = state_] {
        AlternateSignalStack signalStack;
        state->run();
    });
}

CurlHttpClient::~CurlHttpClient() {
    {
        std::lock_guard lock(state_->mutex);
        // The flag is set under the mutex before the wakeup, so the worker's next swap is sure to
        // see it.
        state_->stopping = true;
    }
    curl_multi_wakeup(state_->multi);
    // The last owner may be a completion running on the worker itself.
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
}

void CurlHttpClient::send(HttpRequest request, Completion completion) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    {
        std::lock_guard lock(state_->mutex);
        state_->pending.push_back(std::move(transfer));
    }
    // The wakeup comes after the lock is released, so the worker can take the new transfer at once
    // instead of after its poll timeout.
    curl_multi_wakeup(state_->multi);
}

std::shared_ptr<HttpTransfer> CurlHttpClient::stream(HttpRequest request, HttpStreamEvents events) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->events = std::move(events);
    // The handle goes back to the caller before the worker has started the transfer. A cancel that
    // comes first makes run skip the transfer with no callbacks.
    transfer->handle = std::make_shared<StreamHandle>();
    transfer->handle->multiOwner = state_;
    transfer->handle->multi = state_->multi;
    auto handle = transfer->handle;
    {
        std::lock_guard lock(state_->mutex);
        state_->pending.push_back(std::move(transfer));
    }
    curl_multi_wakeup(state_->multi);
    return handle;
}

// Cancelled streams leave at once and report nothing.
void CurlHttpClient::State::dropCancelled() {
    for (auto it = running.begin(); it != running.end();) {
        if (it->second->handle && it->second->handle->cancelled) {
            // The handle is removed from the multi handle before erase destroys the Transfer,
            // whose destructor cleans up the easy handle; that order is required.
            curl_multi_remove_handle(multi, it->first);
            it = running.erase(it);
        } else {
            ++it;
        }
    }
}

void CurlHttpClient::State::run() {
    pthread_setname_np(pthread_self(), "CurlHttpClient");
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> incoming;
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            incoming.swap(pending);
            stop = stopping;
        }
        // On shutdown, every running and queued transfer is reported once as cancelled. Silenced
        // streams still get nothing.
        if (stop) {
            for (auto& [easy, transfer] : running) {
                curl_multi_remove_handle(multi, easy);
                incoming.push_back(std::move(transfer));
            }
            running.clear();
            for (auto& transfer : incoming) {
                transfer->response.error = "Request cancelled: the HTTP client was destroyed";
                transfer->response.failure = HttpResponse::Failure::Other;
                if (transfer->completion) transfer->completion(std::move(transfer->response));
                if (transfer->handle && !transfer->silenced() && transfer->events.onComplete)
                    transfer->events.onComplete(std::move(transfer->response));
            }
            return;
        }
        for (auto& transfer : incoming) {
            if (transfer->handle && transfer->handle->cancelled) continue;
            start(std::move(transfer));
        }
        dropCancelled();

        int stillRunning = 0;
        // Runs every transfer's I/O and callbacks on this thread, so the map and the Transfer
        // flags need no lock.
        curl_multi_perform(multi, &stillRunning);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            // Removed from the multi handle before finish, whose Transfer is destroyed on return
            // and takes the easy handle with it.
            curl_multi_remove_handle(multi, easy);
            auto it = running.find(easy);
            if (it == running.end()) continue;
            auto transfer = std::move(it->second);
            running.erase(it);
            finish(std::move(transfer), result);
        }
        // Waits at most 1000 ms, or less when a wakeup or socket activity comes first.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

void CurlHttpClient::State::start(std::unique_ptr<Transfer> transfer) {
    transfer->easy = curl_easy_init();
    // Setup failures are reported right away on the worker. A more precise error from configure is
    // kept.
    if (!transfer->easy || !configure(*transfer)) {
        if (transfer->response.error.empty()) transfer->response.error = "Could not set up the HTTP request";
        transfer->response.failure = HttpResponse::Failure::Other;
        if (transfer->completion) transfer->completion(std::move(transfer->response));
        if (transfer->handle && transfer->events.onComplete) transfer->events.onComplete(std::move(transfer->response));
        return;
    }
    if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
        transfer->response.error = "Could not start the HTTP request";
        transfer->response.failure = HttpResponse::Failure::Other;
        if (transfer->completion) transfer->completion(std::move(transfer->response));
        if (transfer->handle && transfer->events.onComplete) transfer->events.onComplete(std::move(transfer->response));
        return;
    }
    CURL* easy = transfer->easy;
    running.emplace(easy, std::move(transfer));
}

// Sets the easy handle's options from the request and the client's options. It returns false with
// an error in response.error when the URL's scheme or the pinned address does not hold.
bool CurlHttpClient::State::configure(Transfer& t) {
    CURL* e = t.easy;
    const HttpRequest& r = t.request;
    const bool secure = startsWithNoCase(r.url, "https:");

    bool ok = curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // A request that starts on https may only be redirected to https, so a redirect cannot move it
    // to plain http.
    ok = ok && curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") == CURLE_OK;
    if (!ok) {
        t.response.error = "Unsupported URL: only http and https are allowed";
        return false;
    }
    // CURLOPT_NOSIGNAL keeps curl from using signals for timeouts, which a multi-threaded process
    // needs.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caCertificatesPem.empty()) {
        curl_blob blob{const_cast<char*>(options.caCertificatesPem.data()), options.caCertificatesPem.size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Buffered transfers also give curl the size limit, so a declared oversize length fails before
    // the body arrives. Streams instead get a 256 KiB receive buffer.
    if (!t.handle) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.maxResponseBytes));
    else curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L << 10);
    // A transfer is aborted when it moves less than one byte per second for idleTimeout, in whole
    // seconds and at least 1. For example, 2500 ms gives 2 s and 500 ms gives 1 s.
    if (r.idleTimeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(r.idleTimeout.count() / 1000)));
    }
    if (r.allowHTTP09) curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 1L);
    if (!r.onlyAddress.empty()) {
        // Our reading of the URL and curl's must both name the address; the socket check
        // below holds whatever either of them got wrong.
        const auto pinned = canonicalAddress(r.onlyAddress);
        if (!pinned || !isURLOnAddress(r.url, *pinned) || curlsAddressOf(r.url) != pinned) {
            t.response.error = fmt::format("Refused a URL whose host is not the address {}", r.onlyAddress);
            return false;
        }
        // onlyAddress holds the bytes used in the socket and peer checks, and pinnedAddress holds
        // the text used in the redirect check.
        t.onlyAddress = addressBytes(*pinned);
        t.pinnedAddress = *pinned;
        // With no proxy, the peer is the pinned address itself and never a proxy, which the socket
        // and peer checks could not see past.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, checkPeerBeforeSending);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    }
    if (!options.connectTo.empty()) {
        for (const auto& entry : options.connectTo) t.connectToList = curl_slist_append(t.connectToList, entry.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connectToList);
    }
    if (r.refuseLocalTargets) {
        // When the request is also pinned, this sets the same socket callback again.
        // openCheckedSocket applies both rules in one call.
        t.facts = options.facts ? options.facts : &NetworkFacts::system();
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
        // A pooled connection was opened under another request's rules.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

    // GET and HEAD send no body. Any other method sends r.body with its exact size, and methods
    // other than POST are named through CURLOPT_CUSTOMREQUEST.
    if (r.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                         r.body.empty() ? "" : reinterpret_cast<const char*>(r.body.data()));
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    for (const auto& [name, value] : r.headers) {
        // "Name;" is curl's spelling of a header sent with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type the caller did not ask for.
    if (!hasHeader(r, "Expect")) t.headerList = curl_slist_append(t.headerList, "Expect:");
    if (r.method != "GET" && r.method != "HEAD" && !hasHeader(r, "Content-Type")) {
        t.headerList = curl_slist_append(t.headerList, "Content-Type:");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    return true;
}

void CurlHttpClient::State::finish(std::unique_ptr<Transfer> t, CURLcode result) {
    // Silenced transfers were cancelled or refused by the caller, who has said they want no more
    // reports.
    if (t->silenced()) return;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    if (char* url = nullptr; curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
        t->response.effectiveUrl = url;
    }
    // The error is chosen in this order of precedence: oversize, local target, other address,
    // refused redirect, then curl's own message.
    if (t->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        t->response.error = fmt::format("Response larger than {} bytes", t->request.maxResponseBytes);
    } else if (t->refusedTarget) {
        t->response.error = "Refused to connect to a loopback, link-local or own address";
    } else if (t->refusedOtherAddress) {
        t->response.error = fmt::format("Refused to connect to an address other than {}", t->request.onlyAddress);
    } else if (t->refusedRedirect) {
        t->response.error = fmt::format("Refused a redirect to a URL whose host is not the address {}", t->request.onlyAddress);
    } else if (result != CURLE_OK) {
        // The error buffer usually holds more detail than curl_easy_strerror's generic text for
        // the code.
        t->response.error = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(result);
    }
    if (!t->response.error.empty()) {
        // On any error the partial body is discarded, so callers never see a truncated body as a
        // result.
        t->response.body.clear();
        // The failure kind follows curl's result code. Errors set by this file's checks while curl
        // reported CURLE_OK count as Other.
        switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            t->response.failure = HttpResponse::Failure::TimedOut;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            t->response.failure = HttpResponse::Failure::ConnectionLost;
            break;
        default:
            t->response.failure = HttpResponse::Failure::Other;
        }
    }
    if (t->completion) t->completion(std::move(t->response));
    if (t->handle && t->events.onComplete) t->events.onComplete(std::move(t->response));
}

}  // namespace orv::platform
