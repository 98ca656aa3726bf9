/*
 * Tests drive OVLLogger's log upload and remote-event sends against a local HTTPS server that
 * records every request. The fixture gives the logger a curl client trusting a throwaway
 * certificate, scratch settings holding the upload endpoint, and observers counting the sent and
 * not-sent notices posted for this logger. Each upload goes through upload(), which passes a
 * completion to the starting call, drains the manual main loop where the send is queued, then
 * waits for the result. Checks then read the recorded requests, inflate the bodies, and flush and
 * reread the current log to see what the logger wrote.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "fakes/Gunzip.h"
#include "OVLCommon/OVLLogger.h"
#include "fakes/TestFolder.h"
#include "OVLCommon/OVLVersionInfo.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/ScratchSettings.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace test {
// Only its type name and address matter: the remote-event test expects the log line to be tagged
// with both.
struct RendererRegistry {
    int unused = 0;
};
}  // namespace test

namespace {

namespace fs = std::filesystem;
using fakes::LoopbackHttpServer;
using namespace std::chrono_literals;

// Holds a '+' and an '@' so the query check can see both percent-escaped.
constexpr const char* kEmail = "user+tag@example.com";

// Reads the whole file byte for byte; a file that can't be opened yields an empty string, since
// nothing gets inserted.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binding port 0 lets the system pick a free port; the acceptor closes on return, leaving a port
// where nothing listens.
uint16_t closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A reply with only the status code set, for handlers that answer every request alike.
LoopbackHttpServer::Reply status(int code) {
    LoopbackHttpServer::Reply reply;
    reply.status = code;
    return reply;
}

class OVLLoggerUploadTest : public ::testing::Test {
protected:
    // The server must exist before its base URL is stored, and the client trusts only cert_, so a
    // server built with another certificate fails the handshake. Observers are bound to &logger_,
    // so only notices from this logger are counted.
    void SetUp() override {
        server_ = std::make_unique<LoopbackHttpServer>(cert_);
        logger_.setHttpClient(
            std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{cert_.certPem}));
        logger_.setSettings(settings_.get());
        setEndpoint(OVLLogger::kLogUploadEndpointKey, server_->baseUrl());

        sentToken_ =
            center_.addObserver(OVLLoggerLogSentNotification, &logger_, [this](const auto&) { ++sent_; });
        notSentToken_ =
            center_.addObserver(OVLLoggerLogNotSentNotification, &logger_, [this](const auto&) { ++notSent_; });
    }

    // The Wi-Fi address provider is static, so the remote-event test's provider would otherwise
    // stay set for later tests.
    void TearDown() override { OVLLogger::setWifiIPAddressProvider(nullptr); }

    // Tests rewrite this between sends and expect each send to use the value stored at that
    // moment.
    void setEndpoint(const char* key, const std::string& url) { settings_->setString(key, url); }

    // Starts an upload, runs the main loop that starts it, and waits for its completion.
    bool upload(const std::function<void(OVLLogger::SendCompletion)>& start) {
        // The completion fulfils this promise with the send result; the future is how the test
        // learns it.
        std::promise<bool> done;
        auto future = done.get_future();
        start([&done](bool sent) { done.set_value(sent); });
        // Runs the queued work that starts the send. The transfer itself may finish later, so the
        // result is awaited with kPatience rather than assumed after this call.
        loop_.runUntilIdle();
        // A send that never completes becomes a recorded failure and a false result instead of a
        // hung test.
        if (future.wait_for(fakes::kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "upload never completed";
            return false;
        }
        return future.get();
    }

    std::string currentLog() {
        // Flushing first makes buffered entries reach the file before it is read.
        logger_.flush();
        return readFile(logs_ / "orvanelle.log");
    }

    // An absent revision reads as "(null)", which is the form the expected query and body strings
    // are built with.
    static std::string revision() { return OVLVersionInfo::revision().value_or("(null)"); }
    // The facade's SDK version, not the build's.
    static std::string version() { return "not defined"; }
    static std::string bundle() { return OVLVersionInfo::bundleIdentifier(); }

    // Declaration order matters: cert_ comes before server_ and the client setup, loop_ and
    // center_ before edges_ which binds them, and logs_ before logger_ which is built on it.
    // Members are destroyed in reverse order.
    fakes::TestCertificate cert_ = fakes::TestCertificate::create();
    std::unique_ptr<LoopbackHttpServer> server_;
    platform::ManualRunLoop loop_;
    platform::NotificationCenter center_;
    const OVLLogger::UploadEdges edges_{loop_, center_};
    const fs::path logs_ = fakes::freshTestFolder("upload-logs");
    fakes::ScratchSettings settings_;
    OVLLogger logger_{logs_};
    std::atomic<int> sent_{0};
    std::atomic<int> notSent_{0};
    // Keeping these alive keeps the observers registered; declared last, they are destroyed first,
    // ahead of the counters and logger the observers use.
    platform::NotificationCenter::Subscription sentToken_;
    platform::NotificationCenter::Subscription notSentToken_;
};

TEST_F(OVLLoggerUploadTest, UploadsTheThreeLogsCompressedWithDescriptionAndEscapedQuery) {
    // The two files written before prepare() are expected back in the body under OLD and PREVIOUS,
    // with the current log holding only this run's entries.
    fs::create_directories(logs_);
    std::ofstream(logs_ / "orvanelle.log") << "previous run\n";
    std::ofstream(logs_ / "orvanelle.log.1") << "old run\n";
    OVLLogger& logger = logger_;
    logger.prepare();
    OVLLogMessage(logger, nullptr, "current entry");
    // '&', '=', '#' and the two-byte 'é' test escaping and byte counting: the text is 22 bytes, so
    // pos must be "23".
    const std::string description = "Stutters & stops =# é";

    // These checks run inside start, before runUntilIdle, proving the send only queued work on the
    // main loop.
    const bool sent = upload([&](auto completion) {
        logger.sendLogFile(edges_, description, std::string(kEmail), completion);
        // The upload starts on the main loop, not in the caller.
        EXPECT_EQ(server_->requests().size(), 0u);
        EXPECT_GT(loop_.pendingCount(), 0u);
    });

    EXPECT_TRUE(sent);
    // Exactly one sent notice and no not-sent notice for this upload.
    EXPECT_EQ(sent_, 1);
    EXPECT_EQ(notSent_, 0);
    ASSERT_EQ(server_->requests().size(), 1u);
    const auto request = server_->requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path(), "/log.php");

    // The e-mail field joins version, bundle, e-mail and revision with dashes; the same field
    // heads the body.
    const std::string emailField =
        fmt::format("OSX-SDK-{}-{}-{}-{}", version(), bundle(), kEmail, revision());
    using Items = std::vector<std::pair<std::string, std::string>>;
    // Item order is id, email, pos; pos is the description's byte length plus one.
    EXPECT_EQ(request.queryItems(), (Items{{"id", fmt::format("OSXSDK{}-nokey-{}", version(), revision())},
                                           {"email", emailField},
                                           {"pos", std::to_string(description.size() + 1)}}));
    // "+" and "@" are escaped: a form decoder would turn a bare "+" into a blank.
    EXPECT_NE(request.query().find("user%2Btag%40example.com"), std::string::npos) << request.query();

    // The declared length is that of the compressed body as sent.
    EXPECT_EQ(request.header("Content-length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.header("Content-encoding"), "deflate");
    EXPECT_EQ(request.header("Content-type"), "application/octet-stream");

    // A null result means the body did not decompress.
    auto body = fakes::gunzip(request.body);
    ASSERT_TRUE(body);
    // The body starts with the user field and description, then holds the old, previous and
    // current logs in that order, each earlier section ending in blank lines. Everything after
    // head is the current log.
    const std::string head = fmt::format(
        "\n>>>> Problem description from user {} :\n\n{}\n\nOLD LOG CONTENTS\nold run\n\n\n\n"
        "PREVIOUS LOG CONTENTS\nprevious run\n\n\n\nCURRENT LOG CONTENTS\n",
        emailField, description);
    ASSERT_EQ(body->substr(0, head.size()), head);
    const std::string uploadedCurrent = body->substr(head.size());
    // The current log already holds the logger's own record of the description, with the user
    // field left empty, newlines written as \n escapes, and a tag carrying the logger's address.
    EXPECT_NE(uploadedCurrent.find("] current entry\n"), std::string::npos);
    EXPECT_NE(
        uploadedCurrent.find(fmt::format("] [OVLLogger:{}] \\n>>>> Problem description from user :\\n\\n{}\n",
                                         static_cast<const void*>(&logger), description)),
        std::string::npos);

    // The uploaded current log must be a prefix of the file now, so it was read before "Log sent."
    // was appended. The e-mail must never reach the log.
    const std::string log = currentLog();
    EXPECT_EQ(log.substr(0, uploadedCurrent.size()), uploadedCurrent);
    EXPECT_NE(log.find("] Log sent.\n"), std::string::npos);
    EXPECT_EQ(log.find(kEmail), std::string::npos) << "the e-mail address reached the log";
}

TEST_F(OVLLoggerUploadTest, EveryFailureIsReportedAsNotSent) {
    // plain serves http and stranger uses a certificate the client does not trust; neither may
    // ever record a request.
    LoopbackHttpServer plain;
    auto otherCert = fakes::TestCertificate::create();
    LoopbackHttpServer stranger(otherCert);
    logger_.prepare();

    struct Case {
        const char* name;
        std::string endpoint;
        int answer;
        bool reachesServer;
        const char* logged;
    };
    // Only the 500 and 302 answers reach the server, and a 302 is reported as a failure just like
    // a 500. Connection and certificate failures match only the message prefix, leaving the
    // transport's error text unchecked.
    const Case cases[] = {
        {"server error", server_->baseUrl(), 500, true, "Sending log failed with error: HTTP status 500"},
        {"redirect", server_->baseUrl(), 302, true, "Sending log failed with error: HTTP status 302"},
        {"no endpoint", "", 200, false, "Log upload is off: no endpoint is configured"},
        {"plain http", plain.baseUrl(), 200, false,
         "ERROR: Log upload is off: its endpoint is not an https URL"},
        {"query in endpoint", server_->baseUrl() + "/?a=b", 200, false,
         "ERROR: Log upload is off: its endpoint is not an https URL"},
        {"nothing listens", fmt::format("https://127.0.0.1:{}", closedPort()), 200, false,
         "Sending log failed with error: "},
        {"untrusted certificate", stranger.baseUrl(), 200, false, "Sending log failed with error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counters are reset so that each case must post exactly one not-sent notice.
        sent_ = 0;
        notSent_ = 0;
        const size_t before = server_->requests().size();
        // The handler holds c by reference; cases outlives the loop, and every request in this
        // iteration gets this case's answer code.
        server_->setHandler([&c](const auto&) { return status(c.answer); });
        setEndpoint(OVLLogger::kLogUploadEndpointKey, c.endpoint);

        EXPECT_FALSE(upload([this](auto completion) {
            logger_.sendLogFile(edges_, std::string("problem"), std::string(kEmail), completion);
        }));
        EXPECT_EQ(notSent_, 1);
        EXPECT_EQ(sent_, 0);
        // The request count rises by one only for cases that reach the server.
        EXPECT_EQ(server_->requests().size(), before + (c.reachesServer ? 1 : 0));
        EXPECT_TRUE(plain.requests().empty());
        EXPECT_TRUE(stranger.requests().empty());
        // The log builds up across cases, so each case's message is searched for in the whole
        // file.
        EXPECT_NE(currentLog().find(c.logged), std::string::npos);
    }
    // None of the failure messages may carry the e-mail address.
    EXPECT_EQ(currentLog().find(kEmail), std::string::npos) << "the e-mail address reached the log";
}

TEST_F(OVLLoggerUploadTest, EntryPointsShapeTheEmailFieldPositionAndHeader) {
    logger_.prepare();
    struct Case {
        const char* name;
        std::function<void(OVLLogger::SendCompletion)> start;
        std::string email;
        std::string pos;
        std::string header;  // start of the uploaded body
    };
    // Without an e-mail the field ends in the revision; the older entry point, which takes no
    // e-mail, leaves the revision off too.
    const std::string plainField = fmt::format("OSX-SDK-{}-{}-{}", version(), bundle(), revision());
    const std::string olderField = fmt::format("OSX-SDK-{}-{}", version(), bundle());
    // Worked positions: no description gives "1", "abc" gives "4", and "héllo" is six bytes,
    // giving "7". An empty e-mail is treated like a missing one, and a missing description is
    // written as "(null)".
    const Case cases[] = {
        {"no description, no e-mail",
         [this](auto done) { logger_.sendLogFile(edges_, std::nullopt, std::nullopt, done); }, plainField,
         "1",
         fmt::format("\n>>>> Problem description from user {} :\n\n(null)\n\nOLD LOG CONTENTS\n",
                     plainField)},
        {"empty e-mail",
         [this](auto done) { logger_.sendLogFile(edges_, std::string("abc"), std::string(), done); },
         plainField, "4",
         fmt::format("\n>>>> Problem description from user {} :\n\nabc\n\nOLD LOG CONTENTS\n", plainField)},
        {"older entry with description",
         [this](auto done) { logger_.sendLogFile(edges_, std::string("héllo"), done); }, olderField, "7",
         "\n>>>> Problem description from user  :\n\nhéllo\n\nOLD LOG CONTENTS\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server_->requests().size();
        EXPECT_TRUE(upload(c.start));
        ASSERT_EQ(server_->requests().size(), before + 1);
        // back() is the request this case just made.
        const auto request = server_->requests().back();
        auto items = request.queryItems();
        // There are always three items, in the fixed id, email, pos order.
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0].second, fmt::format("OSXSDK{}-nokey-{}", version(), revision()));
        EXPECT_EQ(items[1].second, c.email);
        EXPECT_EQ(items[2].second, c.pos);
        auto body = fakes::gunzip(request.body);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->substr(0, c.header.size()), c.header);
    }
    // Only the two uploads with a description log a problem line.
    const std::string log = currentLog();
    // The logged form has a single space before the colon, because the log leaves out the user
    // field.
    const std::string problem = ">>>> Problem description from user :";
    size_t count = 0;
    // Restarting the search one past each hit counts every occurrence.
    for (size_t at = log.find(problem); at != std::string::npos; at = log.find(problem, at + 1)) ++count;
    EXPECT_EQ(count, 2u);
}

TEST_F(OVLLoggerUploadTest, UnreadableLogsContributeALineInsteadOfTheirText) {
    logger_.prepare();  // a first run: no ".1" or ".2" yet
    EXPECT_TRUE(upload([this](auto done) { logger_.sendLogFile(edges_, std::nullopt, std::nullopt, done); }));
    auto body = fakes::gunzip(server_->requests().at(0).body);
    ASSERT_TRUE(body);
    // Each missing older log adds a "Couldn't read" line naming its path; the reason after the
    // dash is left unchecked.
    for (const char* name : {"orvanelle.log.2", "orvanelle.log.1"}) {
        const std::string line =
            fmt::format("Couldn't read log file {} - ", (logs_ / name).string());
        EXPECT_NE(body->find(line), std::string::npos) << name;
    }
}

TEST_F(OVLLoggerUploadTest, RemoteEventCarriesEachValueEscapedOnItsOwn) {
    OVLLogger& logger = logger_;
    logger.prepare();
    // The endpoint ends in a slash, and the request path is expected to add "logstring" after it
    // without a doubled slash.
    setEndpoint(OVLLogger::kRemoteEventLogEndpointKey, server_->baseUrl() + "/events/");
    // The provider fixes the device address that the event reports.
    OVLLogger::setWifiIPAddressProvider([] { return std::string("192.168.1.20"); });
    const test::RendererRegistry registry;
    // '&', '=', '#', '+', '/', '?', spaces and 'é' would split or corrupt the query unless each
    // value is escaped on its own; the decoded logtext must equal the message.
    const std::string message = "Ignored a&b=c#d+e f/é?x";

    ::testing::internal::CaptureStderr();
    // What the call prints to stderr is captured for the console check below.
    OVLLogRemoteEvent(logger, &registry, message, false, "UNSUPPORTED_DEVICE");
    const std::string console = ::testing::internal::GetCapturedStderr();

    // OVLLogRemoteEvent takes no completion, so the test waits for the server to record the
    // request.
    ASSERT_TRUE(server_->waitForRequests(1));
    const auto request = server_->requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path(), "/events/logstring");
    using Items = std::vector<std::pair<std::string, std::string>>;
    // Six items in a fixed order; the session ID is the logger's own.
    EXPECT_EQ(request.queryItems(), (Items{{"application", "orvanelle"},
                                           {"sessionid", logger.sessionID()},
                                           {"device_ip", "192.168.1.20"},
                                           {"event_type", "LOG"},
                                           {"log_level", "UNSUPPORTED_DEVICE"},
                                           {"logtext", message}}));
    EXPECT_NE(console.find("sending log to s3. Type is UNSUPPORTED_DEVICE, log is  " + message),
              std::string::npos);
    // The local log line is tagged with the registry's type name and address, and it carries the
    // message unescaped.
    EXPECT_NE(currentLog().find(
                  fmt::format("] [RendererRegistry:{}] {}\n", static_cast<const void*>(&registry), message)),
              std::string::npos);
}

TEST_F(OVLLoggerUploadTest, RemoteEventsWithoutAnHttpsEndpointSendNothing) {
    LoopbackHttpServer plain;
    logger_.prepare();

    // Both sends made with no endpoint set must log the off message only once.
    OVLLogRemoteEvent(logger_, nullptr, "first", false, "UNSUPPORTED_DEVICE");
    OVLLogRemoteEvent(logger_, nullptr, "second", false, "UNSUPPORTED_DEVICE");
    // An http endpoint is refused and logged as an error.
    setEndpoint(OVLLogger::kRemoteEventLogEndpointKey, plain.baseUrl());
    OVLLogRemoteEvent(logger_, nullptr, "third", false, "UNSUPPORTED_DEVICE");

    // A control request afterwards: when it arrives, nothing before it was sent.
    setEndpoint(OVLLogger::kRemoteEventLogEndpointKey, server_->baseUrl());
    OVLLogRemoteEvent(logger_, nullptr, "control", false, "UNSUPPORTED_DEVICE");
    ASSERT_TRUE(server_->waitForRequests(1));
    EXPECT_TRUE(plain.requests().empty());
    // Exactly one request arrived: the control one.
    EXPECT_EQ(server_->requests().size(), 1u);

    const std::string log = currentLog();
    const std::string off = "Remote event log is off: no endpoint is configured";
    ASSERT_NE(log.find(off), std::string::npos);
    // A second search starting past the first hit must find nothing.
    EXPECT_EQ(log.find(off, log.find(off) + 1), std::string::npos) << "logged more than once";
    EXPECT_NE(log.find("ERROR: Remote event log is off: its endpoint is not an https URL"),
              std::string::npos);
}

}  // namespace
}  // namespace orv
