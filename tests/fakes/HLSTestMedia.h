#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/LoopbackHttpServer.h"
#include "fakes/PeerAvailability.h"

namespace orv::fakes {

// Runs a shell command; answers its standard output and, through `status`, its exit code.
inline std::string runShell(const std::string& command, int* status = nullptr) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        const int rc = pclose(pipe);
        if (status) *status = rc;
    } else if (status) {
        *status = -1;
    }
    return output;
}

inline std::string readBytesFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytesFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch folder removed with the object.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name) {
        path_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + "-" +
                                                          std::to_string(counter()++));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

// Real HLS made by `ffmpeg -f hls`: test picture and tone, one-second segments.
// audioCodec "aac" or "mp3"; playlistType "vod" or "" (every segment listed, no end tag).
inline bool makeHLS(const std::filesystem::path& dir, int seconds, const std::string& audioCodec = "aac",
                    const std::string& playlistType = "vod") {
    const std::string audio = audioCodec == "mp3" ? "-c:a libmp3lame -b:a 64k" : "-c:a aac -b:a 64k";
    const std::string type = playlistType.empty() ? "" : "-hls_playlist_type " + playlistType + " ";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=192x108:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t " +
        std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 " + audio +
        " -f hls -hls_time 1 -hls_list_size 0 " + type + "-hls_segment_filename '" + (dir / "seg%d.ts").string() +
        "' '" + (dir / "index.m3u8").string() + "' 2>&1";
    int status = 0;
    runShell(command, &status);
    return status == 0 && std::filesystem::exists(dir / "index.m3u8");
}

// What ffmpeg says while it decodes a file: empty when it decodes without error.
inline std::string decodeErrors(const std::filesystem::path& file) {
    int status = 0;
    std::string out = runShell("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1", &status);
    if (status != 0 && out.empty()) out = "ffmpeg failed";
    return out;
}

// Frames (video) or packets (audio) ffprobe counts in a stream of the file.
inline int probeCount(const std::filesystem::path& file, const std::string& stream, bool packets = false) {
    const std::string what = packets ? "-count_packets -show_entries stream=nb_read_packets"
                                     : "-count_frames -show_entries stream=nb_read_frames";
    std::string out = runShell("ffprobe -v error -select_streams " + stream + " " + what +
                               " -of default=nw=1:nk=1 '" + file.string() + "' 2>/dev/null");
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

inline std::string probeCodecs(const std::filesystem::path& file) {
    std::string out = runShell("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 '" +
                               file.string() + "' 2>/dev/null");
    std::string joined;
    std::istringstream lines(out);
    // Transport streams list their streams once more under their program.
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
        seen.push_back(line);
        joined += (joined.empty() ? "" : ",") + line;
    }
    return joined;
}

// An HLS origin on loopback serving a folder of ffmpeg's HLS. In live mode it answers a
// sliding window of `window` segments over the folder's segments; advance() moves it on,
// the test drives it from its own timer.
class HLSFolderOrigin {
public:
    explicit HLSFolderOrigin(std::filesystem::path dir, std::string address = "127.0.0.1")
        : dir_(std::move(dir)), server_(std::nullopt, std::move(address)) {
        segments_ = countSegments();
        server_.setHandler([this](const LoopbackHttpServer::Request& r) { return answer(r); });
    }

    std::string url(const std::string& path) const { return server_.baseUrl() + path; }
    LoopbackHttpServer& server() { return server_; }
    int segmentCount() const { return segments_; }

    void setLive(int window) {
        std::lock_guard lock(mutex_);
        liveWindow_ = window;
    }
    void advance() {
        std::lock_guard lock(mutex_);
        if (first_ + liveWindow_ < segments_) ++first_;
    }
    int firstInWindow() const {
        std::lock_guard lock(mutex_);
        return first_;
    }
    // The number of requests for a path so far.
    int requestsFor(const std::string& path) const {
        int n = 0;
        for (const auto& r : server_.requests()) n += r.path() == path;
        return n;
    }
    // Answers for paths the test sets itself (redirects, stalls, error pages), `times`
    // times (-1: for ever).
    void setOverride(const std::string& path, LoopbackHttpServer::Reply reply, int times = -1) {
        std::lock_guard lock(mutex_);
        overrides_.push_back({path, std::move(reply), times});
    }
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& r : server_.requests()) paths.push_back(r.path());
        return paths;
    }

private:
    int countSegments() const {
        int n = 0;
        while (std::filesystem::exists(dir_ / ("seg" + std::to_string(n) + ".ts"))) ++n;
        return n;
    }
    std::string livePlaylist() const {
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                           std::to_string(first_) + "\n";
        for (int i = first_; i < first_ + liveWindow_ && i < segments_; ++i)
            text += "#EXTINF:1.000000,\nseg" + std::to_string(i) + ".ts\n";
        // The window that reaches the last segment ends the stream.
        if (first_ + liveWindow_ >= segments_) text += "#EXT-X-ENDLIST\n";
        return text;
    }
    LoopbackHttpServer::Reply answer(const LoopbackHttpServer::Request& r) {
        std::lock_guard lock(mutex_);
        for (auto& o : overrides_) {
            if (o.path != r.path() || o.times == 0) continue;
            if (o.times > 0) --o.times;
            return o.reply;
        }
        LoopbackHttpServer::Reply reply;
        if (r.path() == "/index.m3u8" && liveWindow_ > 0) {
            reply.body = livePlaylist();
            return reply;
        }
        const std::string name = r.path().substr(1);
        if (name.empty() || name.find('/') != std::string::npos || !std::filesystem::exists(dir_ / name)) {
            reply.status = 404;
            reply.body = "<html>not found</html>";
            return reply;
        }
        reply.body = readBytesFile(dir_ / name);
        return reply;
    }

    std::filesystem::path dir_;
    LoopbackHttpServer server_;
    mutable std::mutex mutex_;
    int segments_ = 0;
    int liveWindow_ = 0;
    int first_ = 0;
    struct Override {
        std::string path;
        LoopbackHttpServer::Reply reply;
        int times;
    };
    std::vector<Override> overrides_;
};

}  // namespace orv::fakes
