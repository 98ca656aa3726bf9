/*
 * Gives the tag text, followed on the next line by its URI when one was set.
 */
#include "OVLDLNA/HLS/URLTag.h"

namespace orv {

std::string URLTag::stringValue() const { return urlString_ ? tag() + "\n" + *urlString_ : tag(); }

}  // namespace orv
