/*
 * Tests how BulletinVC picks a bulletin from a JSON document by filters and priority, chooses the
 * page URL by language and scheme, fetches at most once a day while showing show-once entries a
 * single time, renders hostile HTML without loading anything, and drops an HTTP answer whose panel
 * is gone. The fixture gives BulletinVC an Environment with a settable clock, preferred languages
 * de-DE then en-US, a bundle identifier, OS version 6.1.0 and a curl client aimed at a loopback
 * HTTPS server. The three bulletin keys live in the shared standard defaults, so they are cleared
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTextBrowser>
#include <QTextDocument>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ui/BulletinVC.h"
#include "fakes/LateAnswerCase.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/MainViewTestSupport.h"
#include "fakes/ScratchSettings.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"

using namespace orv;
using namespace std::chrono_literals;
using fakes::LoopbackHttpServer;
using platform::Value;
using platform::ValueDictionary;

namespace {

// Compared case-sensitively: the filter case listing the same identifier in lower case is not
// shown.
constexpr const char* kBundle = "org.orvanelle.Orvanelle";

// Local midnight at the start of a day, plus some hours.
platform::Date localTime(int year, int month, int day, int hours = 0) {
    // Built in local time, so date bounds fall on local midnights whatever the machine's time
    // zone.
    const QDateTime t(QDate(year, month, day), QTime(hours, 0), Qt::LocalTime);
    return platform::Date(std::chrono::seconds(t.toSecsSinceEpoch()));
}

platform::Bytes bytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }

class BulletinVCTest : public fakes::MainViewTest {
protected:
    void SetUp() override {
        MainViewTest::SetUp();
        // The standard defaults persist between tests, so a leftover endpoint, last-shown date or
        // shown list would change which fetches happen.
        for (const char* key : {BulletinVC::kBulletinEndpointKey, BulletinVC::kLastShownBulletinDateKey,
                                BulletinVC::kAlreadyShownBulletinsKey})
            platform::UserDefaults::standard().removeObjectForKey(key);
        // Built with the same test certificate the loopback server presents, so its HTTPS requests
        // can complete.
        http = std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{cert.certPem});
        makeController();
        // Noon, so a "to" bound equal to this day has already passed while a "from" bound equal to
        // it has begun.
        now = localTime(2026, 3, 9, 12);
        BulletinVC::Environment environment;
        environment.now = [this] { return now; };
        // Page choice matches sources against these two languages.
        environment.preferredLanguages = [] { return std::vector<std::string>{"de-DE", "en-US"}; };
        environment.bundleIdentifier = kBundle;
        // The minOSversion filter cases compare against this version.
        environment.osVersion = std::array<int, 3>{6, 1, 0};
        environment.http = http;
        bulletin = std::make_shared<BulletinVC>(controller, loop, platform::UserDefaults::standard(), environment);
    }
    void TearDown() override {
        bulletin.reset();
        for (const char* key : {BulletinVC::kBulletinEndpointKey, BulletinVC::kLastShownBulletinDateKey,
                                BulletinVC::kAlreadyShownBulletinsKey})
            platform::UserDefaults::standard().removeObjectForKey(key);
        MainViewTest::TearDown();
    }

    // Wraps the entries in a bulletins array and returns nullopt when nothing is chosen, the
    // chosen bulletinID, or "(no id)" when the chosen entry lacks one.
    std::optional<std::string> chosenID(const std::string& entries) const {
        auto chosen = bulletin->bulletinToShowFromJSONData(bytes("{\"bulletins\": [" + entries + "]}"));
        if (!chosen) return std::nullopt;
        const Value* id = chosen->find("bulletinID");
        return id ? id->stringValue() : std::string("(no id)");
    }
    // Drains the run loop on every poll so that work posted to it can run while the test waits,
    // for up to ten seconds by default.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        return fakes::waitUntil([&] {
            loop.runUntilIdle();
            return condition();
        }, limit);
    }
    // Counts only requests for the bulletin document, not for the pages it points to.
    size_t documentRequests() const {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.path() == "/bulletins.json";
        return n;
    }

    fakes::TestCertificate cert = fakes::TestCertificate::create();
    LoopbackHttpServer server{cert};
    platform::Date now;
    std::shared_ptr<BulletinVC> bulletin;
};

}  // namespace

TEST_F(BulletinVCTest, FiltersDecideWhichEntriesAreCandidates) {
    // The shown list mixes a string and a number, so the show-once check must match a numeric
    // bulletinID too.
    platform::UserDefaults::standard().setObject(BulletinVC::kAlreadyShownBulletinsKey,
                                                 Value(platform::ValueArray{Value("seen"), Value(42)}));
    struct Case {
        const char* name;
        std::string fields;  // added to {"bulletinID": "x", ...}
        bool shown;
    };
    // The results show the minOSversion rules against 6.1.0: "6.1" and "6.0.9" pass, "6.2" and
    // "6.1.1" fail, and one-part or four-part versions always pass. "from" includes its day, "to"
    // excludes it, and unreadable bounds are ignored.
    const Case cases[] = {
        {"no filters", "", true},
        {"this application", R"("bundle_ids": ["other.app", "org.orvanelle.Orvanelle"])", true},
        {"another application", R"("bundle_ids": ["org.orvanelle.orvanelle"])", false},
        {"older system", R"("minOSversion": "5.15")", true},
        {"same major and minor", R"("minOSversion": "6.1")", true},
        {"newer minor", R"("minOSversion": "6.2")", false},
        {"newer patch", R"("minOSversion": "6.1.1")", false},
        {"older patch", R"("minOSversion": "6.0.9")", true},
        {"single number always passes", R"("minOSversion": "11")", true},
        {"four numbers always pass", R"("minOSversion": "9.9.9.9")", true},
        {"from today", R"("from": "2026-03-09")", true},
        {"from tomorrow", R"("from": "2026-03-10")", false},
        {"to tomorrow", R"("to": "2026-03-10")", true},
        {"to today: over since midnight", R"("to": "2026-03-09")", false},
        {"unreadable bounds", R"("from": "next week", "to": "9.3.2026")", true},
        {"show once, not yet shown", R"("show_once": true, "bulletinID": "fresh")", true},
        {"show once, already shown", R"("show_once": true, "bulletinID": "seen")", false},
        {"show once, numeric id shown", R"("show_once": true, "bulletinID": 42)", false},
        {"shown before but not show once", R"("bulletinID": "seen")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An entry naming its own bulletinID is used as written; otherwise "x" is prefixed, so "no
        // filters" becomes {"bulletinID": "x"}.
        const std::string entry = c.fields.find("bulletinID") != std::string::npos
                                      ? "{" + c.fields + "}"
                                      : "{\"bulletinID\": \"x\"" + (c.fields.empty() ? "" : ", " + c.fields) + "}";
        EXPECT_EQ(chosenID(entry).has_value(), c.shown) << entry;
    }
    // A date bound is a local midnight: the day before "from" the entry waits.
    now = localTime(2026, 3, 9, 0) - 1s;
    // One second before the "from" day's midnight the entry is still hidden.
    EXPECT_FALSE(chosenID(R"({"from": "2026-03-09"})"));
    // One second before the "to" day's midnight the entry is still shown, so the bound ends at
    // that midnight.
    now = localTime(2026, 3, 10, 0) - 1s;
    EXPECT_TRUE(chosenID(R"({"to": "2026-03-10"})"));
}

TEST_F(BulletinVCTest, LowestPriorityWinsAndBadDocumentsChooseNothing) {
    // The smallest priority number wins whatever its position in the array.
    EXPECT_EQ(chosenID(R"({"bulletinID": "five", "priority": 5}, {"bulletinID": "one", "priority": 1},
                          {"bulletinID": "three", "priority": 3})"),
              "one");
    // Missing data, non-JSON text, a missing bulletins key or a non-array bulletins value each
    // choose nothing.
    EXPECT_EQ(bulletin->bulletinToShowFromJSONData(std::nullopt), std::nullopt);
    EXPECT_EQ(bulletin->bulletinToShowFromJSONData(bytes("<html>not json</html>")), std::nullopt);
    EXPECT_EQ(bulletin->bulletinToShowFromJSONData(bytes(R"({"news": []})")), std::nullopt);
    EXPECT_EQ(bulletin->bulletinToShowFromJSONData(bytes(R"({"bulletins": "nope"})")), std::nullopt);
}

TEST_F(BulletinVCTest, PageChoiceFollowsTheLanguagesAndTakesOnlyHttps) {
    struct Case {
        const char* name;
        std::string sources;
        std::optional<std::string> url;
    };
    // A source whose language matches, regardless of case, beats one with no language in either
    // order; between two matches the later wins; a plain-http source is skipped, so the fallback
    // is used instead, and file or javascript locations yield nothing.
    const Case cases[] = {
        {"fallback then de", R"([{"location": "https://n.test/en"}, {"language": "de", "location": "https://n.test/de"}])",
         "https://n.test/de"},
        {"de then en: the later match wins", R"([{"language": "de", "location": "https://n.test/de"},
                                                  {"language": "EN", "location": "https://n.test/en"}])",
         "https://n.test/en"},
        {"match then fallback", R"([{"language": "de", "location": "https://n.test/de"}, {"location": "https://n.test/x"}])",
         "https://n.test/de"},
        {"no language matches", R"([{"language": "fr", "location": "https://n.test/fr"}])", std::nullopt},
        {"plain http is no location", R"([{"language": "de", "location": "http://n.test/de"}, {"location": "https://n.test/x"}])",
         "https://n.test/x"},
        {"local file", R"([{"location": "file:///etc/passwd"}])", std::nullopt},
        {"script", R"js([{"location": "javascript:alert(1)"}])js", std::nullopt},
        {"no sources", "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = Value::fromJson(nlohmann::json::parse("{\"sources\": " + c.sources + "}"));
        const auto url = bulletin->urlToShowForBulletin(*entry.dictionary());
        EXPECT_EQ(url ? std::optional(url->toString().toStdString()) : std::nullopt, c.url);
    }
}

TEST_F(BulletinVCTest, FetchesAtMostDailyAndShowsAShowOnceBulletinOnce) {
    const std::string page = server.baseUrl() + "/page";
    // Braces are doubled for fmt; welcome is show-once with priority 1, and news is repeatable
    // with priority 2.
    const std::string document = fmt::format(
        R"({{"bulletins": [{{"bulletinID": "welcome", "show_once": true, "priority": 1,
                              "sources": [{{"location": "{0}/welcome"}}]}},
                           {{"bulletinID": "news", "priority": 2, "sources": [{{"location": "{0}/news"}}]}}]}})",
        page);
    // Each page echoes its own path, so the rendered text shows which page was loaded.
    server.setHandler([&](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        reply.body = r.path() == "/bulletins.json" ? document : "<p>Page " + r.path() + "</p>";
        return reply;
    });

    bulletin->showBulletinIfRequired();  // no endpoint: no bulletins at all
    loop.runUntilIdle();
    EXPECT_EQ(documentRequests(), 0u);

    platform::UserDefaults::standard().setString(BulletinVC::kBulletinEndpointKey, server.baseUrl() + "/bulletins.json");
    struct Step {
        std::chrono::hours later;
        bool fetched;
        const char* shown;  // path of the page shown, or null
    };
    // Fetches happen only once a full day has passed since the last one; 23 h and 47 h fall short.
    const Step steps[] = {
        {0h, true, "/page/welcome"},
        {23h, false, nullptr},
        {24h, true, "/page/news"},  // welcome was shown once
        {47h, false, nullptr},
        {48h, true, "/page/news"},  // news may come back each day
    };
    const platform::Date start = now;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.later.count());
        now = start + s.later;
        // Moves the main area off any bulletin left by the previous step, so this step's
        // currentSubview checks reflect only this step.
        controller->refreshMainSubviewForcingSwitch(true);
        const size_t before = documentRequests();
        bulletin->showBulletinIfRequired();
        bulletin->showBulletinIfRequired();  // a second opening while the first fetch runs
        if (!s.fetched) {
            loop.runUntilIdle();
            EXPECT_EQ(documentRequests(), before);
            EXPECT_NE(controller->currentSubview(), bulletin->view());
            continue;
        }
        ASSERT_TRUE(runUntil([&] { return controller->currentSubview() == bulletin->view(); }));
        // The duplicate call did not start a second document request.
        EXPECT_EQ(documentRequests(), before + 1);
        EXPECT_EQ(bulletin->url().path().toStdString(), s.shown);
        ASSERT_TRUE(runUntil([&] { return bulletin->webView()->toPlainText().contains("Page"); }));
        EXPECT_EQ(bulletin->webView()->toPlainText().toStdString(), std::string("Page ") + s.shown);
        EXPECT_FALSE(bulletin->isFetching());
    }
    // The first document request carries exactly one query item, nocache, whose value is the start
    // time in whole seconds minus the constant below.
    const auto query = server.requests().front().queryItems();
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].first, "nocache");
    EXPECT_EQ(query[0].second,
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count() -
                             978307200));
    // Only welcome is recorded, because news has no show_once flag.
    const Value shown = platform::UserDefaults::standard().objectForKey(BulletinVC::kAlreadyShownBulletinsKey);
    ASSERT_TRUE(shown.array());
    EXPECT_EQ(*shown.array(), (platform::ValueArray{Value("welcome")}));
}

TEST_F(BulletinVCTest, HostileHtmlRendersInertAndOnlyWebLinksLeave) {
    const std::string base = server.baseUrl();
    // The page bundles a script, a style sheet, a meta refresh, images, an iframe, a form and four
    // kinds of link, covering every way it could load or run something.
    const std::string hostile = fmt::format(R"html(<html><head>
        <link rel="stylesheet" href="{0}/style.css"><meta http-equiv="refresh" content="0;url=file:///etc/passwd">
        <script>document.write('SCRIPTRAN')</script></head><body>
        <h1>Spring news</h1>
        <img src="{0}/tracker.png"><img src="file:///etc/passwd">
        <iframe src="{0}/frame.html"></iframe>
        <p><a href="file:///etc/passwd">local</a> <a href="javascript:alert(1)">js</a>
           <a href="https://news.test/more">more</a> <a href="/relative?x=1">rel</a></p>
        <form action="{0}/post" method="post"><input name="q"></form>
        </body></html>)html",
                                            base);
    server.setHandler([&](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply;
        reply.body = hostile;
        return reply;
    });
    bulletin->showBulletin(ValueDictionary{
        {"sources", platform::ValueArray{Value(ValueDictionary{{"location", Value(base + "/bulletin")}})}}});
    // The panel appears right away, before the page has arrived.
    ASSERT_EQ(controller->currentSubview(), bulletin->view());
    ASSERT_TRUE(runUntil([&] { return bulletin->webView()->toPlainText().contains("Spring news"); }));
    // One more drain gives any follow-up load a chance to run before the requests are counted.
    loop.runUntilIdle();

    QTextBrowser* browser = bulletin->webView();
    EXPECT_FALSE(browser->toPlainText().contains("SCRIPTRAN"));
    EXPECT_FALSE(browser->openLinks());
    EXPECT_FALSE(browser->openExternalLinks());
    // loadResource yields nothing for a local file and for a style sheet on the server itself, so
    // no subresource is fetched.
    EXPECT_FALSE(browser->loadResource(QTextDocument::ImageResource, QUrl("file:///etc/passwd")).isValid());
    EXPECT_FALSE(browser->loadResource(QTextDocument::StyleSheetResource, QUrl(QString::fromStdString(base + "/style.css"))).isValid());
    // Only the page itself was fetched: no style sheet, image, frame or form went out.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path(), "/bulletin");

    // Simulated clicks: only the https link and the relative link, resolved against the server
    // base, reach openedURLs, in click order; file and javascript links are dropped.
    for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "https://news.test/more", "/relative?x=1"})
        emit browser->anchorClicked(QUrl(link));
    ASSERT_EQ(openedURLs.size(), 2u);
    EXPECT_EQ(openedURLs[0], QUrl("https://news.test/more"));
    EXPECT_EQ(openedURLs[1], QUrl(QString::fromStdString(base + "/relative?x=1")));
    EXPECT_EQ(controller->currentSubview(), bulletin->view()) << "following a link leaves the bulletin in place";
    // An empty source shows the page was set as content rather than navigated to.
    EXPECT_TRUE(browser->source().isEmpty());
}

TEST_F(BulletinVCTest, OpeningThePopoverAsksOnlyWhileNothingRunsOverTheMainArea) {
    platform::UserDefaults::standard().setString(BulletinVC::kBulletinEndpointKey, server.baseUrl() + "/bulletins.json");
    server.setHandler([](const auto&) {
        LoopbackHttpServer::Reply reply;
        reply.body = R"({"bulletins": []})";
        return reply;
    });
    // Waits for any fetch the opening started to finish before closing, so each round is complete
    // on its own.
    auto toggleTwice = [&] {
        controller->toggleMainWindowPopover();  // opens
        runUntil([&] { return !controller->bulletinVC()->isFetching(); });
        controller->toggleMainWindowPopover();  // closes
    };
    activities->state = MirroringEngineState::Mirroring;
    toggleTwice();
    activities->state = MirroringEngineState::Idle;
    activities->playingFile = true;
    toggleTwice();
    // Neither mirroring nor file playback allowed a document request.
    EXPECT_EQ(documentRequests(), 0u);
    activities->playingFile = false;
    toggleTwice();
    // Only once the engine is idle and no file plays does opening the popover fetch, exactly once.
    EXPECT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(documentRequests(), 1u);
}

// The bulletin document, like every HTTP answer, reaches only a panel that is still there.
TEST(AnswerAfterItsClientHasGone, IsDroppedAndTheNextBulletinPanelGetsItsOwn) {
    fakes::qtTestApplication();
    const fakes::LateAnswerCase panel{
        "BulletinVC",
        [](std::shared_ptr<fakes::FakeHttpClient> http, platform::RunLoop& loop) {
            struct Held {
                fakes::ScratchSettings settings;
                std::shared_ptr<BulletinVC> bulletin;
            };
            // Settings and panel share one holder, so the settings handed to BulletinVC live
            // exactly as long as the panel.
            auto held = std::make_shared<Held>();
            held->settings->setString(BulletinVC::kBulletinEndpointKey, "https://127.0.0.1/bulletins.json");
            BulletinVC::Environment environment;
            environment.now = [] { return localTime(2026, 3, 9, 12); };
            environment.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
            environment.bundleIdentifier = kBundle;
            environment.http = http;
            // An empty controller pointer: this panel has no main view to show anything in.
            held->bulletin = std::make_shared<BulletinVC>(std::weak_ptr<MainViewController>(), loop,
                                                          *held->settings, environment);
            held->bulletin->showBulletinIfRequired();
            // Held weakly so that the predicate does not keep the panel alive; once the panel is
            // gone, it reports false.
            std::weak_ptr<BulletinVC> bulletin = held->bulletin;
            auto fetched = [bulletin] {
                auto shown = bulletin.lock();
                return shown && !shown->isFetching();
            };
            return fakes::LateAnswerCase::Asked{held, fetched};
        },
        R"({"bulletins": []})"};
    fakes::expectLateAnswerDropped(panel);
}
