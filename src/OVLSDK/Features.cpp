/*
 * Implements the build's feature record with fixed answers. Two switches are on and the other
 * receiver switches are off, and every identifier getter returns a literal, one of which is empty.
 */
#include "OVLSDK/Features.h"

namespace orv {

// A family whose switch is off still returns its identifiers, so having an identifier does not
// mean that family is active.
bool Features::ROKU_SUPPORT() const { return false; }
std::string Features::rokuAppID() const { return "483617"; }
bool Features::CHROMECAST_SUPPORT() const { return true; }
std::string Features::CCAppID() const { return "7E41C9D0"; }
bool Features::SAMSUNGNATIVE_SUPPORT() const { return false; }
std::string Features::SamsungNativeID() const { return "Kq7WdLx3Pe.Orvanelle"; }
std::string Features::SamsungNativeIDWAS() const { return "3202604918357"; }
bool Features::LGNATIVE_SUPPORT() const { return false; }
std::string Features::LGNativeID() const { return "vuzoviz001"; }
bool Features::FIRETV_SUPPORT() const { return false; }
std::string Features::FireTVID() const { return ""; }
std::string Features::FireTVDialID() const { return "tv.orvano.mirror"; }
std::string Features::FireTVFlingPackageName() const { return "com.orvanelle.dlnadmr.firetv.ios"; }
std::string Features::FireTVFlingASIN() const { return "B09QX7KM2R"; }
bool Features::ZUZ_SUPPORT() const { return true; }

}  // namespace orv
