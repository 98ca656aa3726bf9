/*
 * Hands out one pair parser, created on first need and reused for every return element of the pair
 * type; other types get none.
 */
#include "OVLCommon/OVLPairResponseParser.h"

namespace orv {

std::shared_ptr<OVLPairResponseParser> OVLPairResponseParser::parser() {
    return std::shared_ptr<OVLPairResponseParser>(new OVLPairResponseParser());
}

std::shared_ptr<OVLElementParser> OVLPairResponseParser::parserForReturnType(const std::string& type) {
    if (type != kPairType) return nullptr;
    if (!pairParser_) pairParser_ = OVLPairParser::parser();
    return pairParser_;
}

}  // namespace orv
