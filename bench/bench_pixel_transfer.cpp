// Capture's conversion of a grabbed BGRA screen into the stream's NV12 frame, when the display
// and the stream differ in size: the former route (scale the BGRA image to the stream size,
// then convert) against the one-step route (convert at the display size, scale the planes
// straight into the frame). Alternating rounds, median milliseconds per frame and the ratio.
//
//   bench_pixel_transfer [frames per round] [rounds]   (default 60, 9)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "BenchProcess.h"
#include "platform/PixelBuffer.h"
#include "platform/PixelTransfer.h"

namespace {

using namespace orv::platform;

std::shared_ptr<PixelBuffer> screen(int width, int height) {
    auto buffer = PixelBuffer::create(PixelFormat::kBGRA, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->baseAddressOfPlane(0) + size_t(y) * buffer->bytesPerRowOfPlane(0);
        for (int x = 0; x < width * 4; ++x) row[x] = uint8_t((x * 7) ^ (y * 3));
    }
    return buffer;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    orv::bench::startBenchmark();
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : orv::bench::shortRun() ? 5 : 60;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : orv::bench::shortRun() ? 1 : 9;
    struct Case {
        int sw, sh, dw, dh;
    };
    const Case cases[] = {{1280, 720, 1920, 1080}, {1280, 800, 1920, 1080}, {2560, 1440, 1920, 1080}};
    fmt::print("BGRA screen -> NV12 stream frame, {} frames per round, {} alternating rounds (median ms per frame)\n",
               frames, rounds);
    for (const Case& c : cases) {
        auto source = screen(c.sw, c.sh);
        const auto rect = PixelTransfer::aspectFitRect(c.sw, c.sh, c.dw, c.dh);
        auto scaled = PixelBuffer::create(PixelFormat::kBGRA, c.dw, c.dh);
        scaled->fillBlack();
        auto nv12 = PixelBuffer::create(PixelFormat::kNV12FullRange, c.dw, c.dh);
        auto former = [&] {
            PixelTransfer::scaleBGRA(*source, *scaled, rect);
            PixelTransfer::convertBGRAToNV12(*scaled, *nv12);
        };
        auto oneStep = [&] { PixelTransfer::convertBGRAToNV12(*source, *nv12, rect); };
        auto time = [&](auto& route) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < frames; ++i) route();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / frames;
        };
        std::vector<double> a, b;
        for (int r = 0; r < rounds; ++r) {
            if (r % 2) {
                b.push_back(time(oneStep));
                a.push_back(time(former));
            } else {
                a.push_back(time(former));
                b.push_back(time(oneStep));
            }
        }
        fmt::print("  {}x{} into {}x{}: scale then convert {:.2f} ms, one step {:.2f} ms, ratio {:.2f}\n", c.sw, c.sh,
                   c.dw, c.dh, median(a), median(b), median(b) / median(a));
    }
    return 0;
}
