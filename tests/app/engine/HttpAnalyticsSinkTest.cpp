/*
 * Checks that the analytics sink sends one GET per hit, adding each field percent-escaped on its
 * own to the URL's existing query, and that it keeps sending after a 500 answer.
 */
#include <gtest/gtest.h>

#include "app/engine/HttpAnalyticsSink.h"
#include "fakes/FakeHttpClient.h"

using namespace orv;

TEST(HttpAnalyticsSink, EscapesEveryQueryValueOnItsOwn) {
    auto http = std::make_shared<fakes::FakeHttpClient>();
    HttpAnalyticsSink sink("https://127.0.0.1:9/c?k=1", "cid 1", http);
    sink.send({AnalyticsHit::Type::Event, "t&id", "A - B", "x=1&y", "a#b é/?", 0});
    ASSERT_EQ(http->requestCount(), 1u);
    // é goes out as its UTF-8 bytes %C3%A9, and &, =, #, / and ? are escaped, so no value can
    // split the query.
    EXPECT_EQ(http->request(0).url,
              "https://127.0.0.1:9/c?k=1&v=1&tid=t%26id&cid=cid%201&t=event&ec=A%20-%20B&ea=x%3D1%26y"
              "&el=a%23b%20%C3%A9%2F%3F&ev=0");
    EXPECT_EQ(http->request(0).method, "GET");
    // A failed answer is only logged; the sink keeps working.
    http->respond(0, 500);
    sink.send({AnalyticsHit::Type::Timing, "t", "c", "v", "l", 42});
    ASSERT_EQ(http->requestCount(), 2u);
    EXPECT_NE(http->request(1).url.find("&t=timing&utc=c&utv=v&utl=l&utt=42"), std::string::npos);
}
