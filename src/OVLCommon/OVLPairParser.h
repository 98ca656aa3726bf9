#pragma once

#include <memory>

#include "OVLCommon/OVLElementParser.h"
#include "OVLCommon/OVLPair.h"

namespace orv {

// One "return" element holding a pair: child elements "one" and "two".
class OVLPairParser : public OVLElementParser {
public:
    static std::shared_ptr<OVLPairParser> parser();

    void newElement() override;
    void didParseChildElement(OVLElementParser& child) override;
    // The OVLPair, once the element has started.
    std::any parsedObject() const override;

protected:
    OVLPairParser() = default;

private:
    std::shared_ptr<OVLPair> pair_;
};

}  // namespace orv
