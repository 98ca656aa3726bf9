/*
 * Turns a web method's XML answer into a list of values. The method name fixes the name of the
 * wrapping element; when that element starts, an empty list is created, each "return" child gets
 * its own element parser, and each value that parser yields is appended. The parse itself runs
 * through parseXML of the element parser base, with this object acting as the parser of the
 * wrapping element.
 */
#include "OVLCommon/WebMethodResponseParser.h"

#include <fmt/format.h>

namespace orv {

std::shared_ptr<WebMethodResponseParser> WebMethodResponseParser::parser() {
    return std::shared_ptr<WebMethodResponseParser>(new WebMethodResponseParser());
}

void WebMethodResponseParser::setMethodName(const std::string& methodName) {
    // Only the part after the last slash names the element: "a/b/GetItems" gives
    // "GetItemsResponse", and a name without a slash is used whole.
    const size_t slash = methodName.rfind('/');
    const std::string last = slash == std::string::npos ? methodName : methodName.substr(slash + 1);
    responseElementName_ = fmt::format("{}Response", last);
}

bool WebMethodResponseParser::parseResponseData(const platform::Bytes& data) { return parseXML(data); }

std::any WebMethodResponseParser::parsedResponseObject() const { return parsedObject(); }

std::any WebMethodResponseParser::parsedObject() const {
    // The list exists only once the response element has started, so an answer without it yields
    // an empty std::any rather than an empty list.
    if (!returnValuesList_) return {};
    return *returnValuesList_;
}

std::shared_ptr<OVLElementParser> WebMethodResponseParser::parserForElementName(const std::string& name,
                                                                               const Attributes& attributes) {
    if (name == "return") {
        auto type = attributes.find("type");
        return parserForReturnType(type == attributes.end() ? std::string() : type->second);
    }
    // The response element is parsed by this object itself, so its "return" children come back
    // through didParseChildElement; any other element gets no parser.
    if (name == responseElementName_) return shared_from_this();
    return nullptr;
}

void WebMethodResponseParser::newElement() { returnValuesList_.emplace(); }

void WebMethodResponseParser::didParseChildElement(OVLElementParser& child) {
    std::any value = child.parsedObject();
    if (!value.has_value()) return;
    // Children that yield no value, or an empty string, add nothing to the list.
    if (const auto* text = std::any_cast<std::string>(&value); text && text->empty()) return;
    if (returnValuesList_) returnValuesList_->push_back(std::move(value));
}

std::shared_ptr<OVLElementParser> WebMethodResponseParser::parserForReturnType(const std::string&) {
    return OVLElementParser::parser();
}

}  // namespace orv
