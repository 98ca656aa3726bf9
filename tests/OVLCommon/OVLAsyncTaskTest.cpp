/*
 * Drives OVLAsyncTask and OVLURLRequestTask through a real HTTP client against a loopback server
 * and against a port with no listener. proceed is expected to return only once the task reaches
 * kPhaseFinished. By then the response method has made the result and the delegate has been told
 * once. The shared OVLCore network-activity counter must be back to zero. The fixture gives each
 * test a fresh counter, client and recording delegate.
 */
#include "OVLCommon/OVLAsyncTask.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "OVLCommon/OVLCore.h"
#include "OVLCommon/OVLNotifications.h"
#include "platform/ManualRunLoop.h"
#include "OVLCommon/OVLURLRequestTask.h"
#include "fakes/LogCapture.h"
#include "fakes/LoopbackHttpServer.h"
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

using platform::Bytes;

// Counts delegate calls and keeps the last task and response, so tests can check the delegate is
// called exactly once and with what.
class RecordingDelegate : public OVLAsyncTaskDelegate {
public:
    void asyncTaskDidReceiveResponse(OVLAsyncTask& task, const std::any& response) override {
        ++calls;
        lastTask = &task;
        lastResponse = response;
    }
    int calls = 0;
    OVLAsyncTask* lastTask = nullptr;
    std::any lastResponse;
};

// A target whose request method takes an argument before the task, as a selector would.
class Fetcher {
public:
    Fetcher(std::shared_ptr<platform::HttpClient> client, std::shared_ptr<OVLCore> activity)
        : client_(std::move(client)), activity_(std::move(activity)) {}

    // The url comes before the task, matching the argument order TaskWithRequestSelector passes.
    void fetch(std::string url, OVLURLRequestTask& task) {
        requestedOnLoop = task.runLoop().isCurrent();
        platform::HttpRequest request;
        request.url = std::move(url);
        request.connectTimeout = std::chrono::seconds(5);
        task.startRequest(std::move(request), client_);
    }
    // Records the activity counter and the calling thread at response time. A missing body becomes
    // the marker "<no data>".
    std::any parse(std::optional<Bytes> data) {
        counterDuringResponse = activity_->networkActivityCounter();
        responseOnWaitingThread = std::this_thread::get_id();
        if (!data) return std::string("<no data>");
        return std::string(data->begin(), data->end());
    }

    bool requestedOnLoop = true;
    int64_t counterDuringResponse = -1;
    std::thread::id responseOnWaitingThread;

private:
    std::shared_ptr<platform::HttpClient> client_;
    std::shared_ptr<OVLCore> activity_;
};

// Binds port 0 on loopback to get a free port; the acceptor closes on return, so nothing listens
// there when the test connects.
uint16_t closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class OVLAsyncTaskTest : public ::testing::Test {
protected:
    // Never run: what the counter broadcasts is not what these tests look at.
    platform::ManualRunLoop mainLoop_;
    platform::NotificationCenter center_;
    std::shared_ptr<OVLCore> activity_ =
        std::make_shared<OVLCore>(std::make_shared<OVLNotifications>(mainLoop_, center_));
    std::shared_ptr<platform::HttpClient> client_ = std::make_shared<platform::CurlHttpClient>();
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(OVLAsyncTaskTest, URLTaskWaitsForTheBodyAndHandsTheResultToTheDelegate) {
    fakes::LoopbackHttpServer server;
    server.setHandler([](const fakes::LoopbackHttpServer::Request&) {
        fakes::LoopbackHttpServer::Reply r;
        r.body = "answer body";
        return r;
    });
    auto fetcher = std::make_shared<Fetcher>(client_, activity_);
    // The fetcher is passed as a shared_ptr target, and the url is forwarded to Fetcher::fetch.
    auto task = OVLURLRequestTask::TaskWithRequestSelector(&Fetcher::fetch, &Fetcher::parse, fetcher,
                                                           server.baseUrl() + "/item");
    task->setNetworkActivity(activity_);
    task->setDelegate(delegate_);
    EXPECT_EQ(task->taskPhase(), OVLAsyncTask::kPhaseCreated);

    // proceed blocks here until the task finishes, so the checks below see the final state.
    task->proceed();

    EXPECT_EQ(task->taskPhase(), OVLAsyncTask::kPhaseFinished);
    EXPECT_EQ(std::any_cast<std::string>(task->getResult()), "answer body");
    ASSERT_EQ(delegate_->calls, 1);
    EXPECT_EQ(delegate_->lastTask, task.get());
    EXPECT_EQ(std::any_cast<std::string>(delegate_->lastResponse), "answer body");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/item");
    // The connection's call-backs came through the waiting thread, while the task counted
    // as network activity; finishing ends it.
    EXPECT_EQ(fetcher->responseOnWaitingThread, std::this_thread::get_id());
    // The counter reads 1 while the response is parsed because entering kPhaseRequesting raised
    // it.
    EXPECT_EQ(fetcher->counterDuringResponse, 1);
    EXPECT_EQ(activity_->networkActivityCounter(), 0);
}

TEST_F(OVLAsyncTaskTest, FailedRequestStillEndsWithTheResponseOfNoData) {
    fakes::LogCapture log;
    auto fetcher = std::make_shared<Fetcher>(client_, activity_);
    auto task = OVLURLRequestTask::TaskWithRequestSelector(
        &Fetcher::fetch, &Fetcher::parse, fetcher, "http://127.0.0.1:" + std::to_string(closedPort()) + "/");
    task->setNetworkActivity(activity_);
    task->setDelegate(delegate_);
    task->proceed();
    EXPECT_EQ(std::any_cast<std::string>(task->getResult()), "<no data>");
    EXPECT_EQ(delegate_->calls, 1);
    // The failed request stores no connection data.
    EXPECT_FALSE(task->connectionData().has_value());
    EXPECT_TRUE(log.contains("REQUEST ERROR: ")) << log.text();
    EXPECT_EQ(activity_->networkActivityCounter(), 0);
}

TEST_F(OVLAsyncTaskTest, PhaseSetFromAnotherThreadEndsTheWait) {
    std::thread worker;
    bool phaseSetOnWaitingThread = false;
    auto task = OVLAsyncTask::initWithRequesteMethodInvocation(
        [&](OVLAsyncTask& t) {
            // The phase is set from another thread, passing the task's run loop so that the
            // waiting proceed is woken.
            worker = std::thread([&t, &phaseSetOnWaitingThread] {
                // Posted before the phase change, so the waiting loop runs it and it records
                // whether it ran on that loop.
                t.runLoop().post([&t, &phaseSetOnWaitingThread] { phaseSetOnWaitingThread = t.runLoop().isCurrent(); });
                t.setTaskPhase(OVLAsyncTask::kPhaseFinished, t.runLoop());
            });
        },
        [](std::optional<Bytes>) { return std::any(42); });
    task->setNetworkActivity(activity_);
    task->proceed();
    worker.join();
    EXPECT_TRUE(phaseSetOnWaitingThread);
    // Only the response method makes a result; a bare phase change leaves none.
    EXPECT_FALSE(task->getResult().has_value());
    EXPECT_EQ(activity_->networkActivityCounter(), 0);
}

TEST_F(OVLAsyncTaskTest, EdgeCasesOfProceed) {
    {
        SCOPED_TRACE("finished before proceed: no request, delegate told");
        int requests = 0;
        auto task = OVLAsyncTask::initWithRequesteMethodInvocation([&](OVLAsyncTask&) { ++requests; });
        task->setNetworkActivity(activity_);
        task->setDelegate(delegate_);
        // Already finished: proceed must neither call the request method nor wait, but still
        // notify the delegate.
        task->setTaskPhase(OVLAsyncTask::kPhaseFinished);
        task->proceed();
        EXPECT_EQ(requests, 0);
        EXPECT_EQ(delegate_->calls, 1);
    }
    {
        SCOPED_TRACE("a request that finishes at once does not leave proceed waiting");
        auto task = OVLAsyncTask::initWithRequesteMethodInvocation(
            [](OVLAsyncTask& t) { t.setTaskPhase(OVLAsyncTask::kPhaseFinished); });
        task->setNetworkActivity(activity_);
        task->proceed();
        EXPECT_EQ(task->taskPhase(), OVLAsyncTask::kPhaseFinished);
        EXPECT_EQ(activity_->networkActivityCounter(), 0);
    }
    {
        SCOPED_TRACE("without a delegate the task finishes silently");
        auto task = OVLAsyncTask::init();
        task->setNetworkActivity(activity_);
        // setRequestMethodInvocation after init stands in for the factory method that takes the
        // invocation.
        task->setRequestMethodInvocation([](OVLAsyncTask& t) { t.setTaskPhase(OVLAsyncTask::kPhaseFinished, t.runLoop()); });
        task->proceed();
        EXPECT_EQ(task->taskPhase(), OVLAsyncTask::kPhaseFinished);
    }
    {
        SCOPED_TRACE("a target that is gone makes both calls do nothing");
        auto fetcher = std::make_shared<Fetcher>(client_, activity_);
        auto task = OVLURLRequestTask::TaskWithRequestSelector(&Fetcher::fetch, &Fetcher::parse, fetcher,
                                                               std::string("http://127.0.0.1:1/"));
        task->setNetworkActivity(activity_);
        // Destroying the only owner of the target leaves the task unable to call fetch or parse.
        fetcher.reset();
        task->setTaskPhase(OVLAsyncTask::kPhaseRequesting);
        // With the target gone, finishing the load makes no result yet still moves the phase to
        // finished.
        task->connectionDidFinishLoading();
        EXPECT_FALSE(task->getResult().has_value());
        EXPECT_EQ(task->taskPhase(), OVLAsyncTask::kPhaseFinished);
    }
}

TEST_F(OVLAsyncTaskTest, OtherPhaseValuesOnlyStore) {
    auto task = OVLAsyncTask::init();
    task->setNetworkActivity(activity_);
    // Only kPhaseRequesting raises the counter and only kPhaseFinished lowers it; 5 is stored
    // without touching it.
    task->setTaskPhase(OVLAsyncTask::kPhaseRequesting);
    EXPECT_EQ(activity_->networkActivityCounter(), 1);
    task->setTaskPhase(5);
    EXPECT_EQ(task->taskPhase(), 5);
    EXPECT_EQ(activity_->networkActivityCounter(), 1);
    // Setting the phase through a phase object has the same effect as a numeric finish: the
    // counter drops back to 0.
    task->setTaskPhaseObject(OVLTaskPhaseObject::initWithTaskPhase(OVLAsyncTask::kPhaseFinished));
    EXPECT_EQ(activity_->networkActivityCounter(), 0);
}

}  // namespace
}  // namespace orv
