/*
 * Lets tests read only the log output written after a capture was created. Construction records
 * the current length of the log file, and later reads return everything past that mark. Reading
 * makes the logger prepare its file once, write out held entries and flush, so the file holds the
 * newest text.
 */
#pragma once

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "OVLCommon/OVLLogger.h"

namespace orv::testsupport {

// What the logger wrote to its file since this capture was made.
class LogCapture {
public:
    LogCapture() : start_(contents().size()) {}

    std::string text() const {
        const std::string all = contents();
        // If the file is now shorter than the mark, the whole contents are answered rather than an
        // empty suffix.
        return all.size() >= start_ ? all.substr(start_) : all;
    }
    size_t count(const std::string& needle) const {
        const std::string t = text();
        size_t n = 0;
        // Resumes after the end of each hit, so matches do not overlap: "aaaa" holds "aa" twice.
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size())) ++n;
        return n;
    }

private:
    static std::string contents() {
        static std::once_flag prepared;
        std::call_once(prepared, [] { OVLLogger::instance().prepare(); });
        // An empty entry is logged to make the logger write out the entries it held back.
        OVLLogger::instance().log("", nullptr, nullptr, false);  // writes entries held before the file opened
        OVLLogger::instance().flush();
        std::ifstream in(OVLLogger::instance().currentLogURL());
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    size_t start_;
};

}  // namespace orv::testsupport
