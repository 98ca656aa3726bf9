/*
 * Builds one OVLPair per element: each start replaces the pair, and children named "one" or "two"
 * fill it from their text.
 */
#include "OVLCommon/OVLPairParser.h"

namespace orv {

std::shared_ptr<OVLPairParser> OVLPairParser::parser() {
    return std::shared_ptr<OVLPairParser>(new OVLPairParser());
}

void OVLPairParser::newElement() { pair_ = std::make_shared<OVLPair>(); }

void OVLPairParser::didParseChildElement(OVLElementParser& child) {
    // A child seen before any element started is ignored.
    if (!pair_) return;
    if (child.elementName() == "one")
        pair_->setOne(child.characters());
    else if (child.elementName() == "two")
        pair_->setTwo(child.characters());
}

std::any OVLPairParser::parsedObject() const {
    // Holds a copy of the pair, so later elements do not change an object already returned.
    if (!pair_) return {};
    return *pair_;
}

}  // namespace orv
