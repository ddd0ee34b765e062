// Copy bandwidth per payload size: the ceiling for moving a payload through the core, which
// copies every payload once on the way in (malloc + memcpy) and frees it after delivery.
//
// Usage: memcpy_limit SECONDS SIZE...
// Prints per size: "memcpy <size> <plain bytes/s> <malloc+copy+free bytes/s>".
//
// Usage: memcpy_limit mix SECONDS CAMERAS FRAMES
// The bare copy cost of the recording case: malloc + memcpy + free, on one thread, of the frames
// that CAMERAS cameras raise in FRAMES frames each (bench_cameras: the same sizes in the same
// order), repeated for about SECONDS. Prints "mix <cameras> <ns per frame> <bytes per frame>".
#include "bench/plugins/bench_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

/// Keeps the compiler from dropping copies whose result is never looked at.
void Consume(void* data)
{
    asm volatile("" : : "r"(data) : "memory");
}

/// Bytes per second of `copy` repeated for about `seconds`.
template <typename Copy> double Measure(double seconds, uint32_t size, Copy copy)
{
    uint64_t rounds = 16;
    for (;;) {
        const uint64_t start = BenchNow();
        for (uint64_t i = 0; i < rounds; ++i) {
            copy();
        }
        const uint64_t elapsed = BenchNow() - start;
        if (elapsed >= seconds * 1e9 || rounds > (uint64_t(1) << 40)) {
            return double(rounds) * size * 1e9 / double(elapsed);
        }
        // Aim a little past the target from what this round took.
        const double scale = elapsed > 0 ? seconds * 1.1e9 / double(elapsed) : 16.0;
        rounds = uint64_t(double(rounds) * (scale > 16.0 ? 16.0 : (scale < 2.0 ? 2.0 : scale)));
    }
}

/// The recording case's frames in the order they are raised: frame by frame, camera by camera.
int RunMix(double seconds, uint32_t cameras, uint32_t frames)
{
    std::vector<BenchCamera> states(cameras);
    for (uint32_t camera = 0; camera < cameras; ++camera) {
        BenchCameraInit(&states[camera], camera, cameras);
    }
    std::vector<uint32_t> sizes;
    sizes.reserve(size_t(cameras) * frames);
    uint64_t bytes = 0;
    for (uint32_t frame = 0; frame < frames; ++frame) {
        for (BenchCamera& state : states) {
            int key = 0;
            sizes.push_back(BenchCameraNext(&state, &key));
            bytes += sizes.back();
        }
    }
    if (sizes.empty()) {
        std::fprintf(stderr, "memcpy_limit: no frames\n");
        return 2;
    }
    std::vector<uint8_t> source(BENCH_FRAME_SIZE_MAX, 0x5A);
    const uint64_t start = BenchNow();
    uint64_t copied = 0;
    do {
        for (const uint32_t size : sizes) {
            void* copy = std::malloc(size);
            std::memcpy(copy, source.data(), size);
            Consume(copy);
            std::free(copy);
        }
        copied += sizes.size();
    } while (BenchNow() - start < seconds * 1e9);
    const double nsPerFrame = double(BenchNow() - start) / double(copied);
    std::printf("mix %u %.1f %.0f\n", cameras, nsPerFrame, double(bytes) / double(sizes.size()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "mix") == 0) {
        return RunMix(std::strtod(argv[2], nullptr),
                      static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)),
                      static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)));
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS SIZE...\n", argv[0]);
        return 2;
    }
    const double seconds = std::strtod(argv[1], nullptr);
    for (int arg = 2; arg < argc; ++arg) {
        const auto size = static_cast<uint32_t>(std::strtoul(argv[arg], nullptr, 0));
        std::vector<uint8_t> source(size, 0x5A);
        std::vector<uint8_t> target(size, 0);
        // Warm the pages and caches once before timing.
        std::memcpy(target.data(), source.data(), size);
        const double plain = Measure(seconds, size, [&] {
            std::memcpy(target.data(), source.data(), size);
            Consume(target.data());
        });
        const double allocated = Measure(seconds, size, [&] {
            void* copy = std::malloc(size);
            std::memcpy(copy, source.data(), size);
            Consume(copy);
            std::free(copy);
        });
        std::printf("memcpy %u %.0f %.0f\n", size, plain, allocated);
        std::fflush(stdout);
    }
    return 0;
}
