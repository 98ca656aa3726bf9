#pragma once

#include <string>

namespace orv {

// The features record handed to the SDK at its start: which receiver families and
// receiver apps are active, and the identifiers of the receiver apps. Every getter answers
// a constant. UPnP/DLNA renderers and generic DIAL devices have no switch: they are always
// handled.
class FeatureProtocol {
public:
    virtual ~FeatureProtocol() = default;

    virtual bool ROKU_SUPPORT() const = 0;
    virtual std::string rokuAppID() const = 0;
    virtual bool CHROMECAST_SUPPORT() const = 0;
    virtual std::string CCAppID() const = 0;
    virtual bool LGNATIVE_SUPPORT() const = 0;
    virtual std::string LGNativeID() const = 0;
    virtual bool SAMSUNGNATIVE_SUPPORT() const = 0;
    virtual std::string SamsungNativeID() const = 0;
    virtual std::string SamsungNativeIDWAS() const = 0;
    virtual bool FIRETV_SUPPORT() const = 0;
    virtual std::string FireTVID() const = 0;
    virtual std::string FireTVDialID() const = 0;
    virtual std::string FireTVFlingPackageName() const = 0;
    virtual std::string FireTVFlingASIN() const = 0;
    virtual bool ZUZ_SUPPORT() const = 0;
};

}  // namespace orv
