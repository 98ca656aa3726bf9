#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVLCommon/OVLElementParser.h"
#include "OVLCommon/OVLResponseParser.h"

namespace orv {

// The answer of a web method: the bare element "<method>Response" holding "return"
// elements, each of which becomes one value of the returned list.
class WebMethodResponseParser : public OVLElementParser, public OVLResponseParser {
public:
    static std::shared_ptr<WebMethodResponseParser> parser();

    void setMethodName(const std::string& methodName) override;
    bool parseResponseData(const platform::Bytes& data) override;
    // A std::vector<std::any>, once the response element has started.
    std::any parsedResponseObject() const override;
    std::any parsedObject() const override;

    std::shared_ptr<OVLElementParser> parserForElementName(const std::string& name,
                                                           const Attributes& attributes) override;
    void newElement() override;
    void didParseChildElement(OVLElementParser& child) override;
    // The parser of one "return" element of the given type.
    virtual std::shared_ptr<OVLElementParser> parserForReturnType(const std::string& type);

    const std::string& responseElementName() const { return responseElementName_; }
    const std::optional<std::vector<std::any>>& returnValuesList() const { return returnValuesList_; }

protected:
    WebMethodResponseParser() = default;

private:
    std::string responseElementName_;
    std::optional<std::vector<std::any>> returnValuesList_;
};

}  // namespace orv
