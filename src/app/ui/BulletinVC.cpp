/*
 * Fetches a small JSON document of bulletins, picks one entry and shows that entry's page in the
 * side panel. showBulletinIfRequired checks the endpoint setting and the last-shown date, then
 * loadBulletinFileWithCompletionBlock fetches the document over the environment's HTTP client. The
 * answer is posted back to the main loop through answers_, where bulletinToShowFromJSONData
 * filters and ranks the entries and showBulletin presents the chosen page and records it in the
 * user defaults. The page itself is fetched in viewDidAppear and handed to pageLoaded, which drops
 * answers for an address that is no longer current. fetching_ stays set from the start of a fetch
 * until its answer has been handled on the main loop, so overlapping calls return at once.
 */
#include "app/ui/BulletinVC.h"

#include <sys/utsname.h>

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "app/engine/MainBundle.h"
#include "app/ui/MainViewController.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "ui_BulletinView.h"

namespace orv {

using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

namespace {

// Seconds from 1970 to the reference date 2001-01-01 00:00:00 UTC.
constexpr int64_t kReferenceDateOffset = 978307200;

// Rich text that fetches nothing: no images, no style sheets, no frames, local or remote.
class InertTextBrowser final : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    // Every resource request, whatever its type or URL, gets an empty QVariant, so nothing is read
    // from file or network for the page.
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// A URL passes only when it parses, its scheme is https and it names a host, so an address with an
// empty host fails.
bool isHttpsURL(const QUrl& url) { return url.isValid() && url.scheme() == "https" && !url.host().isEmpty(); }

// Reads up to three dot-separated numbers from the release string reported by uname:
// "6.5.0-14-generic" gives {6, 5, 0} and "5.15" gives {5, 15, 0}. Parsing stops at a part that is
// not a number or is not followed by a dot, and later parts stay zero. Only a failing uname gives
// no version.
std::optional<std::array<int, 3>> runningKernelVersion() {
    utsname u{};
    if (uname(&u) != 0) return std::nullopt;
    std::array<int, 3> version{0, 0, 0};
    const char* p = u.release;
    for (int i = 0; i < 3 && *p; ++i) {
        char* end = nullptr;
        version[i] = static_cast<int>(std::strtol(p, &end, 10));
        // No digits at this position, so this part and the ones after it keep their zero.
        if (end == p) break;
        p = end;
        if (*p == '.') ++p;
        else break;
    }
    return version;
}

// Midnight at the start of a "yyyy-MM-dd" day in local time; none when it does not parse.
std::optional<platform::Date> localDayStart(const Value& text) {
    if (!text.isString()) return std::nullopt;
    const QDate day = QDate::fromString(QString::fromStdString(*text.string()), "yyyy-MM-dd");
    if (!day.isValid()) return std::nullopt;
    // The day becomes an instant in the local time zone, so a window's bounds follow the user's
    // zone rather than UTC midnight.
    const qint64 seconds = QDateTime(day, QTime(0, 0), Qt::LocalTime).toSecsSinceEpoch();
    return platform::Date(std::chrono::seconds(seconds));
}

// An entry with no numeric priority gets infinity and sorts after every numbered one; a lower
// number ranks first.
double priorityOf(const ValueDictionary& entry) {
    const Value* priority = entry.find("priority");
    if (!priority || !(priority->isInteger() || priority->isReal())) return std::numeric_limits<double>::infinity();
    return priority->doubleValue();
}

}  // namespace

// The clock and the language list are read each time they are called, while the bundle identifier
// and kernel version are read once here. http is left unset, so an environment built only by this
// function fetches nothing.
BulletinVC::Environment BulletinVC::systemEnvironment() {
    Environment environment;
    environment.now = [] { return std::chrono::system_clock::now(); };
    environment.preferredLanguages = [] {
        std::vector<std::string> languages;
        for (const QString& language : QLocale::system().uiLanguages()) languages.push_back(language.toStdString());
        return languages;
    };
    environment.bundleIdentifier = MainBundle::stringForInfoDictionaryKey(MainBundle::kBundleIdentifierKey);
    environment.osVersion = runningKernelVersion();
    return environment;
}

// defaults_ is held by reference, so the defaults store must outlive the panel. answers_ is built
// on the main loop, and fetched answers are posted through its target.
BulletinVC::BulletinVC(std::weak_ptr<MainViewController> mainView, platform::RunLoop& mainLoop,
                       platform::UserDefaults& defaults, Environment environment)
    : SidePanelController(std::move(mainView)), answers_(mainLoop), defaults_(defaults), environment_(std::move(environment)) {}

BulletinVC::~BulletinVC() = default;

std::shared_ptr<platform::HttpClient> BulletinVC::http() const {
    return environment_.http;
}

// ---- choosing --------------------------------------------------------------------------

void BulletinVC::showBulletinIfRequired() {
    // An unset or empty endpoint setting turns bulletins off before any date check or fetch.
    if (defaults_.stringForKey(kBulletinEndpointKey).value_or("").empty()) return;
    const Value last = defaults_.objectForKey(kLastShownBulletinDateKey);
    // A stored date less than kMinimumInterval (one day) ago stops here; a missing or non-date
    // value does not, so a first run goes on to fetch.
    if (auto date = last.date(); date && environment_.now() - *date < kMinimumInterval) return;
    // Two openings of the popover in a row must not show one bulletin twice.
    if (fetching_.exchange(true)) return;
    // The completion may run on the HTTP client's thread, so it only posts to the main loop. The
    // posted block checks that the panel still exists before choosing and showing. fetching_ is
    // cleared there, after showBulletin, so the flag covers the whole fetch and show.
    loadBulletinFileWithCompletionBlock([weak = weak_from_this(), target = answers_.target()](std::optional<platform::Bytes> data) {
        target->post([weak, data = std::move(data)] {
            auto self = weak.lock();
            if (!self) return;
            self->showBulletin(self->bulletinToShowFromJSONData(data));
            self->fetching_ = false;
        });
    });
}

void BulletinVC::loadBulletinFileWithCompletionBlock(std::function<void(std::optional<platform::Bytes>)> completion) {
    const QUrl endpoint(QString::fromStdString(defaults_.stringForKey(kBulletinEndpointKey).value_or("")));
    // An endpoint with a query or fragment is refused because the nocache parameter is appended
    // with a plain '?'. The completion still runs with no data, so the caller's fetching flag gets
    // cleared.
    if (!isHttpsURL(endpoint) || endpoint.hasQuery() || endpoint.hasFragment()) {
        OVLLogMessage(this, "ERROR: The news bulletin is off: its endpoint is not an https URL");
        completion(std::nullopt);
        return;
    }
    // The cache-busting number is whole seconds since 2001-01-01 UTC: a clock reading of 978307260
    // seconds since 1970 gives nocache=60.
    const auto sinceReference =
        std::chrono::duration_cast<std::chrono::seconds>(environment_.now().time_since_epoch()).count() -
        kReferenceDateOffset;
    platform::HttpRequest request;
    request.url = fmt::format("{}?nocache={}", endpoint.toString().toStdString(), sinceReference);
    request.headers = {{"Cache-Control", "no-cache"}};
    // Caps the body at kMaxDocumentBytes (1 MiB).
    request.maxResponseBytes = kMaxDocumentBytes;
    auto client = http();
    // Without a client the completion runs at once, on the calling thread, with no data.
    if (!client) {
        completion(std::nullopt);
        return;
    }
    client->send(std::move(request), [completion = std::move(completion)](platform::HttpResponse response) {
        // Only a transport failure is refused here; the body of any HTTP status goes on to the
        // JSON parser, which rejects what is not JSON.
        if (!response.transportOk()) {
            OVLLogMessage(nullptr,
                          fmt::format("ERROR: Failed to download the bulletin file with error: {}", response.error));
            completion(std::nullopt);
            return;
        }
        completion(std::move(response.body));
    });
}

std::optional<ValueDictionary> BulletinVC::bulletinToShowFromJSONData(const std::optional<platform::Bytes>& data) const {
    if (!data) return std::nullopt;
    // Parsing without exceptions: bad input yields a discarded value instead of throwing.
    nlohmann::json json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
    if (json.is_discarded() || json.is_null()) {
        OVLLogMessage(this, fmt::format("Failed to get or parse the JSON bulletin. Parse error: {}",
                                        json.is_discarded() ? "not JSON" : "empty document"));
        return std::nullopt;
    }
    const Value root = Value::fromJson(json);
    // A missing bulletins key counts as a broken document. A bulletins value that is present but
    // not an array simply gives no candidates.
    const Value& bulletins = root["bulletins"];
    if (bulletins.isNull()) {
        OVLLogMessage(this, "ERROR: No root object in the bulletin JSON");
        return std::nullopt;
    }
    std::vector<ValueDictionary> candidates;
    // Each entry must be a dictionary and must pass the bundle, system-version, date-window and
    // show-once checks, in that order.
    for (const Value& item : bulletins.array() ? *bulletins.array() : ValueArray{}) {
        const ValueDictionary* entry = item.dictionary();
        if (!entry) continue;
        const Value& showOnce = item["show_once"];
        if (!isCurrentAppWithinBundleIDs(item["bundle_ids"], environment_.bundleIdentifier)) continue;
        if (!isCurrentOSVersionSince(item["minOSversion"], environment_.osVersion)) continue;
        if (!isCurrentDateWithinRangeFrom(item["from"], item["to"], environment_.now())) continue;
        // show_once applies only when it reads as true; entries without it can be shown any number
        // of times.
        if (showOnce.boolValue() && isBulletinAlreadyShown(*entry)) continue;
        candidates.push_back(*entry);
    }
    if (candidates.empty()) return std::nullopt;
    // stable_sort keeps document order among equal priorities. With priorities 2, none, 1, 1, the
    // first of the two entries with 1 wins.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return priorityOf(a) < priorityOf(b); });
    return candidates.front();
}

// No bundle_ids means any app, and a value that is not an array matches none. A list matches when
// one of its string elements equals the identifier exactly.
bool BulletinVC::isCurrentAppWithinBundleIDs(const Value& bundleIDs, const std::string& bundleIdentifier) {
    if (bundleIDs.isNull()) return true;
    const ValueArray* ids = bundleIDs.array();
    if (!ids) return false;
    return std::any_of(ids->begin(), ids->end(),
                       [&](const Value& id) { return id.isString() && *id.string() == bundleIdentifier; });
}

// The required version is "major.minor" or "major.minor.patch"; any other form, a non-string value
// or an unknown running version lets the entry through. A requirement of 5.15 passes against {6,
// 1, 0} on the major and fails against {5, 10, 3} because 10 < 15. A two-part requirement ignores
// the running patch.
bool BulletinVC::isCurrentOSVersionSince(const Value& version, const std::optional<std::array<int, 3>>& running) {
    if (!version.isString() || !running) return true;
    const QStringList parts = QString::fromStdString(*version.string()).split('.');
    if (parts.size() != 2 && parts.size() != 3) return true;
    int wanted[3] = {0, 0, 0};
    for (qsizetype i = 0; i < parts.size(); ++i)
        wanted[i] = static_cast<int>(std::strtol(parts[i].toStdString().c_str(), nullptr, 10) & 0xFFFF);
    const auto& [major, minor, patch] = *running;
    if (major != wanted[0]) return major > wanted[0];
    if (parts.size() == 2) return minor >= wanted[1];
    if (minor != wanted[1]) return minor > wanted[1];
    return patch >= wanted[2];
}

// from is inclusive and to is exclusive, both at local midnight, so an entry stops showing at the
// first local instant of its to day. A bound that is missing or not a yyyy-MM-dd string is
// ignored.
bool BulletinVC::isCurrentDateWithinRangeFrom(const Value& from, const Value& to, platform::Date now) {
    if (auto start = localDayStart(from); start && *start > now) return false;
    if (auto end = localDayStart(to); end && *end <= now) return false;
    return true;
}

// An entry without bulletinID, or with a null one, never counts as shown, and showBulletin does
// not record it, so show_once has no effect for it.
bool BulletinVC::isBulletinAlreadyShown(const ValueDictionary& entry) const {
    const Value* id = entry.find("bulletinID");
    if (!id || id->isNull()) return false;
    const Value shown = defaults_.objectForKey(kAlreadyShownBulletinsKey);
    const ValueArray* ids = shown.array();
    // A missing or non-array setting means nothing has been shown yet.
    return ids && std::find(ids->begin(), ids->end(), *id) != ids->end();
}

// Picks the page by language. A source whose language is a case-insensitive prefix of one of the
// preferred languages wins, and a later matching source replaces an earlier one. A source with no
// language is only a fallback, and the first usable fallback is kept. Sources with an unmatched
// language are never used. With preferences de-DE, en-US and sources [none→A, en→B, de→C], the
// result is C.
std::optional<QUrl> BulletinVC::urlToShowForBulletin(const ValueDictionary& entry) const {
    const Value* sources = entry.find("sources");
    if (!sources || !sources->array() || sources->array()->empty()) return std::nullopt;
    const std::vector<std::string> languages =
        environment_.preferredLanguages ? environment_.preferredLanguages() : std::vector<std::string>{};
    // Only https pages are shown: a plain or local address counts as no address.
    auto location = [](const Value& source) -> std::optional<QUrl> {
        const Value& text = source["location"];
        if (!text.isString()) return std::nullopt;
        const QUrl url(QString::fromStdString(*text.string()), QUrl::StrictMode);
        if (!isHttpsURL(url)) return std::nullopt;
        return url;
    };
    std::optional<QUrl> result;
    for (const Value& source : *sources->array()) {
        const Value& language = source["language"];
        if (language.isString()) {
            // Upper-casing both sides makes the prefix test case-insensitive, so "en" also matches
            // "en-GB".
            const QString wanted = QString::fromStdString(*language.string()).toUpper();
            const bool matches = std::any_of(languages.begin(), languages.end(), [&](const std::string& preferred) {
                return QString::fromStdString(preferred).toUpper().startsWith(wanted);
            });
            if (matches) {
                if (auto url = location(source)) result = url;
            }
        } else if (!result) {
            result = location(source);
        }
    }
    return result;
}

// Does nothing without an entry, a usable https page or a live main view. view() comes first,
// since viewDidAppear uses webView_, which viewDidLoad creates. url_ is set before present and
// viewDidAppear so that the page fetch uses the new address. The show is recorded only after that.
void BulletinVC::showBulletin(const std::optional<ValueDictionary>& entry) {
    if (!entry) return;
    const auto page = urlToShowForBulletin(*entry);
    if (!page) return;
    if (!mainView()) return;
    view();
    url_ = *page;
    present();
    viewDidAppear();
    const Value* showOnce = entry->find("show_once");
    const Value* id = entry->find("bulletinID");
    // The ID is appended to the stored list as is. The last-shown date below is written for every
    // shown bulletin, whether or not it is show_once.
    if (showOnce && showOnce->boolValue() && id && !id->isNull()) {
        const Value stored = defaults_.objectForKey(kAlreadyShownBulletinsKey);
        ValueArray ids = stored.array() ? *stored.array() : ValueArray{};
        ids.push_back(*id);
        defaults_.setObject(kAlreadyShownBulletinsKey, Value(std::move(ids)));
    }
    defaults_.setObject(kLastShownBulletinDateKey, Value(environment_.now()));
}

// ---- the panel ---------------------------------------------------------------------------

void BulletinVC::viewDidLoad(QWidget* view) {
    // Builds the form and fills its container, with no margins, by an InertTextBrowser. Link
    // opening is off, so a click only raises anchorClicked, which is forwarded to linkActivated.
    form_ = std::make_unique<Ui::BulletinView>();
    form_->setupUi(view);
    webView_ = new InertTextBrowser(form_->webViewContainer);
    webView_->setOpenLinks(false);
    webView_->setOpenExternalLinks(false);
    auto* layout = new QVBoxLayout(form_->webViewContainer);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(webView_);
    // The connections capture a weak pointer and use the view as context, so they end with the
    // view, and a click after the controller is gone does nothing.
    std::weak_ptr<BulletinVC> weak = weak_from_this();
    QObject::connect(webView_, &QTextBrowser::anchorClicked, view, [weak](const QUrl& link) {
        if (auto self = weak.lock()) self->linkActivated(link);
    });
    QObject::connect(form_->closeButton, &QPushButton::clicked, view, [weak] {
        if (auto self = weak.lock()) self->closeView();
    });
}

void BulletinVC::viewDidAppear() {
    // Clearing first keeps an older page from showing while the new one loads. The browser also
    // stays empty when the address is not https or there is no client.
    webView_->clear();
    if (!isHttpsURL(url_)) return;
    platform::HttpRequest request;
    request.url = url_.toString().toStdString();
    request.maxResponseBytes = kMaxDocumentBytes;
    auto client = http();
    if (!client) return;
    // The current url_ is captured so that pageLoaded can tell an answer for an older address from
    // one for the current page.
    client->send(std::move(request), [weak = weak_from_this(), target = answers_.target(), url = url_](platform::HttpResponse r) {
        target->post([weak, url, response = std::move(r)] {
            if (auto self = weak.lock()) self->pageLoaded(url, response);
        });
    });
}

void BulletinVC::pageLoaded(const QUrl& url, const platform::HttpResponse& response) {
    if (url != url_) return;  // another bulletin has come since
    // The page, unlike the document fetch, needs a successful HTTP status. The log names the
    // status, or the transport error when no answer came.
    if (!response.isSuccess()) {
        OVLLogMessage(this, fmt::format("ERROR: Failed to load the bulletin page {}: {}",
                                        OVLCommon::URLForLog(url.toString().toStdString()),
                                        response.transportOk() ? fmt::format("HTTP status {}", response.status)
                                                               : response.error));
        return;
    }
    // The body is decoded as UTF-8, whatever charset the server declared.
    webView_->setHtml(QString::fromUtf8(reinterpret_cast<const char*>(response.body.data()),
                                        static_cast<qsizetype>(response.body.size())));
}

void BulletinVC::linkActivated(const QUrl& link) {
    const QUrl target = url_.resolved(link);
    if (target.scheme() != "http" && target.scheme() != "https") return;
    OVLLogMessage(this, fmt::format("Show the bulletin at {}", target.toString().toStdString()));
    if (auto main = mainView()) main->openURL(target.toString().toStdString());
}

}  // namespace orv
