#pragma once

#include <memory>

#include "OVLCommon/OVLPairParser.h"
#include "OVLCommon/WebMethodResponseParser.h"

namespace orv {

// An answer whose "return" elements of type "orvano.model.Pair" are pairs; a return
// element of any other type aborts the parse.
class OVLPairResponseParser : public WebMethodResponseParser {
public:
    static constexpr const char* kPairType = "orvano.model.Pair";

    static std::shared_ptr<OVLPairResponseParser> parser();
    std::shared_ptr<OVLElementParser> parserForReturnType(const std::string& type) override;

protected:
    OVLPairResponseParser() = default;

private:
    std::shared_ptr<OVLPairParser> pairParser_;
};

}  // namespace orv
