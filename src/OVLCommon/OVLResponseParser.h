#pragma once

#include <any>
#include <string>

#include "platform/Value.h"

namespace orv {

// What a web-method call needs of the parser of its answer.
class OVLResponseParser {
public:
    virtual ~OVLResponseParser() = default;
    // False when the answer is not well-formed XML of the expected shape.
    virtual bool parseResponseData(const platform::Bytes& data) = 0;
    // Empty when nothing was parsed.
    virtual std::any parsedResponseObject() const = 0;
    virtual void setMethodName(const std::string& methodName) = 0;
};

}  // namespace orv
