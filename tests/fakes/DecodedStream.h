#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/MuxerTestFeed.h"

namespace orv::fakes {

// What a player made of the stream it received: the decoded pictures' times.
struct DecodedStream {
    size_t frames = 0;
    double span = 0;        // stream seconds from the first decoded picture to the last
    double largestGap = 0;  // between two decoded pictures, after the stream's first second
    size_t errors = 0;      // lines the decoder complained with
    std::string firstErrors;

    static DecodedStream of(const std::filesystem::path& file) {
        DecodedStream d;
        std::vector<double> times;
        std::istringstream lines(runCommand(fmt::format(
            "ffprobe -v quiet -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '{}'", file.string())));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line != "N/A") times.push_back(std::atof(line.c_str()));
        std::sort(times.begin(), times.end());
        d.frames = times.size();
        if (times.size() > 1) d.span = times.back() - times.front();
        for (size_t i = 1; i < times.size(); ++i)
            if (times[i - 1] - times.front() >= 1.0) d.largestGap = std::max(d.largestGap, times[i] - times[i - 1]);
        std::istringstream complaints(runCommand(
            fmt::format("ffmpeg -v error -i '{}' -map 0:v:0 -f null - 2>&1", file.string())));
        for (std::string line; std::getline(complaints, line);)
            if (!line.empty() && d.errors++ < 3) d.firstErrors += line + "\n";
        return d;
    }
    double framesPerSecond() const { return span > 0 ? double(frames - 1) / span : 0; }
};

// Pictures a decoder met after a reference picture it never got: a stream that resumed
// after a loss on anything but an IDR.
inline size_t frameNumGaps(const std::filesystem::path& file) {
    std::istringstream lines(
        runCommand(fmt::format("ffmpeg -v debug -i '{}' -map 0:v:0 -f null - 2>&1", file.string())));
    size_t gaps = 0;
    for (std::string line; std::getline(lines, line);) gaps += line.find("Frame num gap") != std::string::npos;
    return gaps;
}

}  // namespace orv::fakes
