#pragma once

#include <sys/stat.h>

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
        // Once per process: a test that has not started the SDK leaves the logger without a file.
        if (!logger.hasOpenLogFile()) {
            logger.setStderrLoggingEnabled(false);
            logger.prepare();
        }
        // An empty entry writes nothing itself but pushes out entries held from before the
        // file opened, so they land before the capture starts.
        logger.log("", nullptr, nullptr, false);
        logger.flush();
        std::error_code ec;
        start_ = std::filesystem::file_size(logger.currentLogURL(), ec);
        if (ec) start_ = 0;
        inode_ = inodeOf(logger.currentLogURL());
    }

    // Also across a rotation (an SDK start, a full file): the rest of the file the capture
    // began in, then the new one.
    std::string text() const {
        auto& logger = OVLLogger::instance();
        logger.flush();
        if (inode_ != 0 && inodeOf(logger.currentLogURL()) != inode_ && inodeOf(logger.lastLogURL()) == inode_)
            return readFrom(logger.lastLogURL(), start_) + readFrom(logger.currentLogURL(), 0);
        return readFrom(logger.currentLogURL(), start_);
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
    static ino_t inodeOf(const std::filesystem::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    static std::string readFrom(const std::filesystem::path& path, uintmax_t offset) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(std::streamoff(offset));
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    uintmax_t start_ = 0;
    ino_t inode_ = 0;
};

}  // namespace orv::fakes
