/*
 * Checks that isKindOfClassForMultipleClasses accepts a pointer whose dynamic type derives from
 * any listed class, and rejects unrelated types and null.
 */
#include "OVLCommon/OVLObjectAdditions.h"

#include <gtest/gtest.h>

using namespace orv;

namespace {
struct Base {
    virtual ~Base() = default;
};
struct Cast : Base {};
struct CastAudio : Cast {};
struct Roku : Base {};
}  // namespace

TEST(OVLObjectAdditions, KindOfAnyOfSeveralClasses) {
    CastAudio audio;
    Roku roku;
    // CastAudio derives from Cast, so matching the second listed type is enough.
    EXPECT_TRUE((OVLObjectAdditions::isKindOfClassForMultipleClasses<Roku, Cast>(static_cast<Base*>(&audio))));
    EXPECT_FALSE((OVLObjectAdditions::isKindOfClassForMultipleClasses<Cast, CastAudio>(static_cast<Base*>(&roku))));
    EXPECT_FALSE((OVLObjectAdditions::isKindOfClassForMultipleClasses<Base>(static_cast<Base*>(nullptr))));
}
