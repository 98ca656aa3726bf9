#pragma once

#include <QCoreApplication>
#include <QUrl>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/SidePanelController.h"
#include "platform/HttpClient.h"
#include "platform/LoopTarget.h"
#include "platform/Value.h"

class QTextBrowser;

namespace Ui {
class BulletinView;
}

namespace orv {

namespace platform {
class RunLoop;
class UserDefaults;
}  // namespace platform

// The news bulletin: at most once a day a small JSON document is fetched from the
// configured https address, one entry is chosen by application, system version, date
// window and show-once marks, and its page is shown inside the popover. The page is shown
// as inert rich text: nothing is loaded for it, and only web links leave, to the browser.
class BulletinVC final : public SidePanelController, public std::enable_shared_from_this<BulletinVC> {
    Q_DECLARE_TR_FUNCTIONS(BulletinVC)

public:
    static constexpr const char* kBulletinEndpointKey = "bulletinEndpoint";  // empty: no bulletins
    static constexpr const char* kLastShownBulletinDateKey = "lastShownBulletinDate";
    static constexpr const char* kAlreadyShownBulletinsKey = "alreadyShownBulletins";
    static constexpr std::chrono::seconds kMinimumInterval{86400};
    static constexpr size_t kMaxDocumentBytes = 1u << 20;

    // What the choice depends on besides the document; tests put in their own.
    struct Environment {
        std::function<platform::Date()> now;
        std::function<std::vector<std::string>()> preferredLanguages;  // "de-DE", "en-US"...
        std::string bundleIdentifier;
        std::optional<std::array<int, 3>> osVersion;  // the running kernel's major.minor.patch
        std::shared_ptr<platform::HttpClient> http;   // null: nothing is fetched
    };
    static Environment systemEnvironment();

    BulletinVC(std::weak_ptr<MainViewController> mainView, platform::RunLoop& mainLoop,
               platform::UserDefaults& defaults, Environment environment = systemEnvironment());
    ~BulletinVC() override;

    // Returns at once; a chosen bulletin shows on the main loop.
    void showBulletinIfRequired();
    void loadBulletinFileWithCompletionBlock(std::function<void(std::optional<platform::Bytes>)> completion);
    std::optional<platform::ValueDictionary> bulletinToShowFromJSONData(const std::optional<platform::Bytes>& data) const;
    void showBulletin(const std::optional<platform::ValueDictionary>& entry);
    std::optional<QUrl> urlToShowForBulletin(const platform::ValueDictionary& entry) const;

    static bool isCurrentOSVersionSince(const platform::Value& version, const std::optional<std::array<int, 3>>& running);
    static bool isCurrentAppWithinBundleIDs(const platform::Value& bundleIDs, const std::string& bundleIdentifier);
    static bool isCurrentDateWithinRangeFrom(const platform::Value& from, const platform::Value& to, platform::Date now);
    bool isBulletinAlreadyShown(const platform::ValueDictionary& entry) const;

    // ---- the panel ----
    void viewDidAppear();
    // A link the user followed: web links open in the browser, everything else is dropped.
    void linkActivated(const QUrl& link);
    QUrl url() const { return url_; }
    void setUrl(const QUrl& url) { url_ = url; }
    QTextBrowser* webView() const { return webView_; }
    bool isFetching() const { return fetching_.load(); }

protected:
    void viewDidLoad(QWidget* view) override;

private:
    void pageLoaded(const QUrl& url, const platform::HttpResponse& response);
    std::shared_ptr<platform::HttpClient> http() const;

    // Where fetched documents come; one that arrives after the panel has gone is dropped.
    platform::LoopTargetOwner answers_;
    platform::UserDefaults& defaults_;
    Environment environment_;
    std::atomic<bool> fetching_{false};
    std::unique_ptr<Ui::BulletinView> form_;
    QTextBrowser* webView_ = nullptr;
    QUrl url_;  // main loop only
};

}  // namespace orv
