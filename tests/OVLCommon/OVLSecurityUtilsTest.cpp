/*
 * Checks the hex SHA-1 and MD5 digests that OVLSecurityUtils computes from strings against fixed
 * expected values, for an empty string, plain ASCII and multibyte UTF-8 text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "OVLCommon/OVLSecurityUtils.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

using namespace orv;
namespace fs = std::filesystem;

TEST(OVLSecurityUtils, DigestsOfUTF8Bytes) {
    struct Case {
        const char* text;
        const char* sha1;
        const char* md5;
    };
    const Case kCases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
        {"é€", "f299a77642b6437431ada56c0643f7b8e99b5622", "d75285edbed0b771f00bbaefc623c709"},
    };
    for (const auto& c : kCases) {
        // SCOPED_TRACE labels any failure with its input text, since all cases share one loop.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OVLSecurityUtils::stringToSha1(c.text), c.sha1);
        EXPECT_EQ(OVLSecurityUtils::stringToMD5(c.text), c.md5);
    }
}
