/*
 * Parses an XML answer into a tree of OVLElementParser objects. pugixml loads the whole document
 * first, and the walker then replays it depth first as element-start, text and element-end events.
 * The walker keeps one current delegate. At each element the delegate picks that element's parser,
 * which is started with the delegate as its parent unless it is the delegate itself. That parser
 * becomes current for the children, and when the element ends its collected text is fixed and the
 * parent is told. Static helpers turn element text into booleans and dates.
 */
#include "OVLCommon/OVLElementParser.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <pugixml.hpp>
#include <vector>

#include "platform/PeerInput.h"

namespace orv {

namespace {

// Drops everything up to and including the first colon, so "soap:Body" gives "Body"; a name
// without a colon stays whole.
std::string localName(const char* qualified) {
    std::string name(qualified);
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

}  // namespace

// Replays a parsed document as the event parser's call-backs, with the current delegate
// changing as the element parsers hand over to each other.
class OVLElementParserWalk {
public:
    explicit OVLElementParserWalk(std::shared_ptr<OVLElementParser> root) : delegate_(std::move(root)) {}

    // False, like an aborted parse, when elements nest deeper than platform::kMaxNestingDepth.
    bool walk(const pugi::xml_node& node, int depth = 0) {
        // An element nested one level past kMaxNestingDepth fails here when its own children are
        // walked, and the false travels up through every caller.
        if (depth > platform::kMaxNestingDepth) return false;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            switch (child.type()) {
            case pugi::node_element:
                if (!element(child, depth + 1)) return false;
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                // Text and CDATA go to the current delegate, which is the parser of the innermost
                // open element, after passing through validUTF8.
                delegate_->appendCharacters(platform::validUTF8(child.value()));
                break;
            default:
                break;
            }
        }
        return true;
    }

private:
    // Attributes are keyed by local name, so two attributes that differ only in prefix keep the
    // later one's value.
    bool element(const pugi::xml_node& node, int depth) {
        const std::string name = localName(node.name());
        OVLElementParser::Attributes attributes;
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
            attributes[localName(a.name())] = platform::validUTF8(a.value());
        std::shared_ptr<OVLElementParser> current = delegate_;
        std::shared_ptr<OVLElementParser> next = current->parserForElementName(name, attributes);
        // A null parser aborts the walk: false reaches parseXML, and the open elements get no end
        // events.
        if (!next) return false;
        // A parser that picks itself gets a null parent, so startElement resets its name,
        // attributes and text, and it carries on as the same node with no parent link.
        next->startElement(name, std::move(attributes), next == current ? nullptr : current.get());
        // The parent is held here while its child parses: parents are not retained by children.
        std::shared_ptr<OVLElementParser> parentHold = next == current ? nullptr : current;
        delegate_ = next;
        if (!walk(node, depth)) return false;
        next->didEndElement();
        // Only a parser with a parent reports to it and hands the delegate back. A parser that
        // chose itself stays current.
        if (OVLElementParser* parent = next->parent()) {
            parent->didParseChildElement(*next);
            delegate_ = parentHold;
        }
        return true;
    }

    std::shared_ptr<OVLElementParser> delegate_;
};

// The constructor is protected, so make_shared cannot reach it, while new inside the class can.
std::shared_ptr<OVLElementParser> OVLElementParser::parser() {
    return std::shared_ptr<OVLElementParser>(new OVLElementParser());
}

bool OVLElementParser::parseXML(const platform::Bytes& data) {
    pugi::xml_document document;
    // Whitespace text is kept, as an event parser reports it.
    const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_doctype;
    if (!document.load_buffer(data.data(), data.size(), options)) return false;
    // shared_from_this needs this parser to be owned by a shared_ptr, as parser() makes it.
    OVLElementParserWalk walk(shared_from_this());
    return walk.walk(document);
}

void OVLElementParser::startElement(const std::string& name, Attributes attributes, OVLElementParser* parent) {
    elementName_ = name;
    attributes_ = std::move(attributes);
    parent_ = parent;
    // Both text buffers are cleared so that a parser reused for a later element, such as the
    // shared generic parser, carries no text over.
    collecting_.clear();
    characters_.clear();
    newElement();
}

std::shared_ptr<OVLElementParser> OVLElementParser::parserForElementName(const std::string&, const Attributes&) {
    return genericParser();
}

std::shared_ptr<OVLElementParser> OVLElementParser::genericParser() {
    // The generic parser is made once and then shared. Every element the base does not handle goes
    // to this one instance, so it holds the state of the last such element.
    if (!genericParser_) genericParser_ = parser();
    return genericParser_;
}

std::any OVLElementParser::parsedObject() const { return characters_; }

// Only exactly "true" is true; "True", "1" and "yes" give false.
bool OVLElementParser::boolFromString(const std::string& text) { return text == "true"; }

std::optional<platform::Date> OVLElementParser::dateFromString(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, consumed = 0;
    // All seven fields must convert and %n must show that the whole text was read. The
    // 24-character length also forces every field to its full width: a one-digit day makes the
    // text 23 long and is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &year, &month, &day, &hour, &minute, &second,
                    &millis, &consumed) != 7 ||
        consumed != int(text.size()) || text.size() != 24)
        return std::nullopt;
    // Only ranges are checked. timegm normalises what remains, so day 31 of a 30-day month rolls
    // into the next month and second 60 rolls into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, so the local time zone plays no part. dateFromSeconds may
    // still refuse the result.
    const auto date = platform::dateFromSeconds(timegm(&tm));
    if (!date) return std::nullopt;
    // Milliseconds are added after the conversion, because std::tm holds whole seconds only.
    return *date + std::chrono::milliseconds(millis);
}

std::optional<platform::Date> OVLElementParser::dateFromShortString(const std::string& text) {
    // One formatter, used by one thread at a time, as it is costly to make.
    static std::mutex mutex;
    static std::unique_ptr<icu::DateFormat> formatter;
    // The lock covers both the lazy creation and the parse, because an ICU DateFormat must not be
    // used by several threads at once.
    std::lock_guard lock(mutex);
    if (!formatter) {
        formatter.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
        // If ICU cannot make the formatter, it stays null and each later call tries again.
        if (!formatter) return std::nullopt;
        formatter->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    }
    UErrorCode status = U_ZERO_ERROR;
    const UDate millis = formatter->parse(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status) || !(std::abs(millis) < 9.2e12)) return std::nullopt;  // what a Date holds
    // ICU answers milliseconds since the epoch as a double. The negated test above also turns NaN
    // away, and the value is converted to the Date's own tick.
    return platform::Date(std::chrono::duration_cast<platform::Date::duration>(
        std::chrono::duration<double, std::milli>(millis)));
}

}  // namespace orv
