#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "OVLCommon/OVLLogger.h"

namespace orv::fakes {

// Reads what the logger wrote to its current file since the capture began.
class LogCapture {
public:
    LogCapture() {
        auto& logger = OVLLogger::instance();
        static bool prepared = [&] {
            logger.setStderrLoggingEnabled(false);
            logger.prepare();
            return true;
        }();
        (void)prepared;
        // An empty entry writes nothing itself but pushes out entries held from before the
        // file opened, so they land before the capture starts.
        logger.log("", nullptr, nullptr, false);
        logger.flush();
        std::error_code ec;
        start_ = std::filesystem::file_size(logger.currentLogURL(), ec);
        if (ec) start_ = 0;
    }

    std::string text() const {
        auto& logger = OVLLogger::instance();
        logger.flush();
        std::ifstream in(logger.currentLogURL(), std::ios::binary);
        in.seekg(std::streamoff(start_));
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    size_t count(const std::string& needle) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t pos = all.find(needle); pos != std::string::npos;
             pos = all.find(needle, pos + needle.size()))
            ++n;
        return n;
    }

    bool contains(const std::string& needle) const { return count(needle) > 0; }

private:
    uintmax_t start_ = 0;
};

}  // namespace orv::fakes
