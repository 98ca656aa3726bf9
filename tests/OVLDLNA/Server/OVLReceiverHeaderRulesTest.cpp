#include <gtest/gtest.h>

#include "fakes/HTTPTestSupport.h"

using namespace orv;
using namespace orv::fakes;

// Without a receiver-specific rule set the server still tells DLNA renderers how a file may
// be played (seekable by bytes, streaming transfer), from the media model's profiles.
TEST(OVLReceiverHeaderRules, DefaultRulesSendTheMediaModelsContentFeatures) {
    struct Case {
        const char* file;
        const char* features;
    };
    const Case kCases[] = {
        {"clip.mp4",
         "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
        {"song.mp3", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
        {"photo.jpg",
         "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
        {"notes.txt", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
    };
    TestServer s;
    s.start();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        s.serve(c.file, "0123456789");
        CurlResult r = curl(s.url(std::string("/") + c.file), "-H 'getcontentFeatures.dlna.org: 1'");
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("contentfeatures.dlna.org"), c.features);
    }
}
