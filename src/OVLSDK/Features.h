#pragma once

#include "OVLSDK/FeatureProtocol.h"

namespace orv {

// This build's features: Cast and the cloud relay on; the Roku, Samsung, LG and Fire TV
// receiver apps off.
class Features final : public FeatureProtocol {
public:
    bool ROKU_SUPPORT() const override;
    std::string rokuAppID() const override;
    bool CHROMECAST_SUPPORT() const override;
    std::string CCAppID() const override;
    bool SAMSUNGNATIVE_SUPPORT() const override;
    std::string SamsungNativeID() const override;
    std::string SamsungNativeIDWAS() const override;
    bool LGNATIVE_SUPPORT() const override;
    std::string LGNativeID() const override;
    bool FIRETV_SUPPORT() const override;
    std::string FireTVID() const override;
    std::string FireTVDialID() const override;
    std::string FireTVFlingPackageName() const override;
    std::string FireTVFlingASIN() const override;
    bool ZUZ_SUPPORT() const override;
};

}  // namespace orv
