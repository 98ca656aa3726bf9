#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace orv::platform {

// Four-character codes of the two pixel layouts on the live path.
enum class PixelFormat : uint32_t {
    kBGRA = 0x42475241,           // 'BGRA': one plane, B G R A bytes per pixel
    kNV12FullRange = 0x34323066,  // '420f': Y plane plus interleaved CbCr at half size, full range
};

// An image in memory, shared by reference between capture, frame pump and encoder: frames
// are retained, never copied. A buffer either owns its planes or wraps memory that another
// object keeps alive for the wrapper's lifetime (a shared-memory screen grab).
class PixelBuffer {
public:
    // Rows are padded to 64 bytes. Answers null for an empty size.
    static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height);
    // Wraps BGRA memory without copying; `release` runs when the wrapper goes away.
    static std::shared_ptr<PixelBuffer> wrapBGRA(uint8_t* data, int width, int height, int bytesPerRow,
                                                 std::function<void()> release = {});
    // Lays out a buffer in `memory` of at least storageSize() bytes (64-byte aligned), which
    // `release` gets back when the buffer goes away (buffer pools).
    static std::shared_ptr<PixelBuffer> createInMemory(PixelFormat format, int width, int height, uint8_t* memory,
                                                       std::function<void()> release);
    static size_t storageSize(PixelFormat format, int width, int height);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    size_t planeCount() const { return format_ == PixelFormat::kNV12FullRange ? 2 : 1; }
    uint8_t* baseAddressOfPlane(size_t plane) { return planes_[plane]; }
    const uint8_t* baseAddressOfPlane(size_t plane) const { return planes_[plane]; }
    int bytesPerRowOfPlane(size_t plane) const { return strides_[plane]; }
    int widthOfPlane(size_t plane) const;
    int heightOfPlane(size_t plane) const;

    // Opaque black in this buffer's layout (Y 0 and neutral chroma for NV12).
    void fillBlack();

private:
    PixelBuffer() = default;

    PixelFormat format_ = PixelFormat::kBGRA;
    int width_ = 0;
    int height_ = 0;
    uint8_t* planes_[2] = {nullptr, nullptr};
    int strides_[2] = {0, 0};
    void* storage_ = nullptr;
    std::function<void()> release_;
};

}  // namespace orv::platform
