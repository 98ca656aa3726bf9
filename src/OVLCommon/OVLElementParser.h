#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace orv {

// One element of an XML answer, parsed event by event: at each element start the current
// parser picks the parser for it (itself, another, or none to abort), text is collected
// into the element's `characters`, and at the end the parent hears of the finished child.
// Subclasses build their object from that tree of parsers.
class OVLElementParser : public std::enable_shared_from_this<OVLElementParser> {
public:
    using Attributes = std::map<std::string, std::string>;

    static std::shared_ptr<OVLElementParser> parser();
    virtual ~OVLElementParser() = default;

    // Element names are local names (namespace prefixes dropped). No DTD is read and no
    // entity beyond XML's own is expanded. False when the XML is malformed or the parse
    // was aborted.
    bool parseXML(const platform::Bytes& data);

    const std::string& elementName() const { return elementName_; }
    const Attributes& attributes() const { return attributes_; }
    OVLElementParser* parent() const { return parent_; }
    const std::string& characters() const { return characters_; }

    // Null aborts the parse; the base answers its generic parser.
    virtual std::shared_ptr<OVLElementParser> parserForElementName(const std::string& name,
                                                                   const Attributes& attributes);
    virtual void newElement() {}
    virtual void didParseChildElement(OVLElementParser& /*child*/) {}
    // The element's text by default.
    virtual std::any parsedObject() const;

    std::shared_ptr<OVLElementParser> genericParser();

    static bool boolFromString(const std::string& text);
    // "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC.
    static std::optional<platform::Date> dateFromString(const std::string& text);
    // The locale's short date style, in UTC.
    static std::optional<platform::Date> dateFromShortString(const std::string& text);

protected:
    OVLElementParser() = default;

private:
    friend class OVLElementParserWalk;
    void startElement(const std::string& name, Attributes attributes, OVLElementParser* parent);
    void appendCharacters(const std::string& text) { collecting_ += text; }
    void didEndElement() { characters_ = collecting_; }

    std::string elementName_;
    Attributes attributes_;
    OVLElementParser* parent_ = nullptr;  // not retained
    std::shared_ptr<OVLElementParser> genericParser_;
    std::string collecting_;
    std::string characters_;
};

}  // namespace orv
