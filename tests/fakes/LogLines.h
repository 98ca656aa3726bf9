/*
 * Makes the logger write its file without echoing to stderr and reads that file back for substring
 * checks; the destructor turns the echo back on.
 */
#pragma once

// Reads back what the logger wrote during a test.

#include <fstream>
#include <sstream>
#include <string>

#include "OVLCommon/OVLLogger.h"

namespace orv::testing {

class LogLines {
public:
    LogLines() {
        OVLLogger::instance().setStderrLoggingEnabled(false);
        OVLLogger::instance().prepare();
    }
    ~LogLines() { OVLLogger::instance().setStderrLoggingEnabled(true); }

    std::string text() const {
        OVLLogger::instance().flush();
        // Reads the current log file from its start, so entries written before this object existed
        // are included.
        std::ifstream in(OVLLogger::instance().currentLogURL());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    size_t count(const std::string& needle) const {
        const std::string all = text();
        size_t n = 0;
        // Counts non-overlapping matches: searching "aaa" for "aa" gives 1.
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
        return n;
    }
    bool contains(const std::string& needle) const { return count(needle) > 0; }
};

}  // namespace orv::testing
