#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fakes/FakeHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv::fakes {

// One client that posts HTTP answers to a loop: `ask` makes it on `loop` and has it send one
// request through `http`.
struct LateAnswerCase {
    struct Asked {
        std::shared_ptr<void> client;    // all that keeps the client alive
        std::function<bool()> answered;  // whether the answer has reached the client
    };
    const char* client;
    std::function<Asked(std::shared_ptr<FakeHttpClient>, platform::RunLoop&)> ask;
    std::string body;  // what the server answers, with status 200
};

// An answer still on its way when its client goes is dropped, never posted to the loop the
// client was given (which may have gone with it); a client made afterwards gets its own.
inline void expectLateAnswerDropped(const LateAnswerCase& c) {
    SCOPED_TRACE(c.client);
    auto http = std::make_shared<FakeHttpClient>();
    platform::ManualRunLoop loop;
    auto gone = c.ask(http, loop);
    ASSERT_EQ(http->requestCount(), 1u);
    gone.client.reset();
    const size_t left = loop.pendingCount();  // a time-out the client does not own may stay
    http->respond(0, 200, c.body);
    EXPECT_EQ(loop.pendingCount(), left) << "the answer was posted to the loop after its client had gone";
    loop.runUntilIdle();
    EXPECT_FALSE(gone.answered());

    auto next = c.ask(http, loop);
    ASSERT_EQ(http->requestCount(), 2u);
    http->respond(1, 200, c.body);
    loop.runUntilIdle();
    EXPECT_TRUE(next.answered());
}

}  // namespace orv::fakes
