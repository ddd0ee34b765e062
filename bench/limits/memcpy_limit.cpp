// Copy bandwidth per payload size: the ceiling for moving a payload through the core, which
// copies every payload once on the way in (malloc + memcpy) and frees it after delivery.
//
// Usage: memcpy_limit SECONDS SIZE...
// Prints per size: "memcpy <size> <plain bytes/s> <malloc+copy+free bytes/s>".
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

} // namespace

int main(int argc, char** argv)
{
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
