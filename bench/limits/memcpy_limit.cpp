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
//
// Usage: memcpy_limit place CAMERAS FRAMES WARMUP FPS PAUSE_US SAMPLE
// The same copy where the core makes it: CAMERAS threads on the cameras' schedule (FRAMES frames
// each at FPS, spread over the frame period) each malloc and copy their frames and hand them over
// a ring of their own to one writer thread, which wakes every PAUSE_US, reads every byte of what
// arrived and frees it. Nothing else: no record, no lock, no wake-up per frame. The copies of one
// frame in SAMPLE are timed with the thread's CPU clock (a reading is a system call), the frees
// per batch; each camera's first WARMUP frames are a warm-up. Prints "place <cameras> <copy ns per
// frame> <free ns per frame> <frames timed>".
#include "bench/plugins/bench_support.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <pthread.h>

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

void* RunBody(void* body)
{
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
}

/// One camera's frames on their way to the writer: single producer, single consumer.
struct PlaceRing {
    static constexpr uint32_t SIZE = 1024; // more than a camera raises between two writes
    void* frames[SIZE] = {};
    uint32_t lengths[SIZE] = {};
    alignas(64) std::atomic<uint32_t> head{0}; // the camera's
    alignas(64) std::atomic<uint32_t> tail{0}; // the writer's
};

int RunPlace(uint32_t cameras, uint32_t frames, uint32_t warmup, double fps, uint32_t pauseUs,
             uint32_t sample)
{
    if (cameras == 0 || cameras > BENCH_MAX_CAMERAS || warmup >= frames || fps <= 0 ||
        sample == 0) {
        std::fprintf(stderr, "memcpy_limit: bad place arguments\n");
        return 2;
    }
    std::vector<uint8_t> source(BENCH_FRAME_SIZE_MAX);
    for (uint32_t i = 0; i < source.size(); ++i) {
        source[i] = uint8_t(i * 7u);
    }
    std::vector<std::unique_ptr<PlaceRing>> rings;
    for (uint32_t camera = 0; camera < cameras; ++camera) {
        rings.push_back(std::make_unique<PlaceRing>());
    }
    const uint64_t periodNs = uint64_t(1e9 / fps);
    const uint64_t start = BenchNow() + 50000000u; // every thread started before its first frame
    std::atomic<uint64_t> copyNs{0};
    std::atomic<uint32_t> finished{0};
    uint64_t freeNs = 0;
    uint64_t freed = 0;
    // As the recorder's writer: what has arrived is read (the write), then held through the
    // pause (the disk), then freed; with nothing arrived it pauses.
    std::thread writer([&] {
        uint64_t checksum = 0;
        std::vector<uint32_t> heads(cameras);
        for (bool last = false; !last;) {
            last = finished.load(std::memory_order_acquire) == cameras;
            bool any = false;
            for (uint32_t camera = 0; camera < cameras; ++camera) {
                PlaceRing& ring = *rings[camera];
                heads[camera] = ring.head.load(std::memory_order_acquire);
                for (uint32_t i = ring.tail.load(std::memory_order_relaxed); i != heads[camera];
                     ++i) {
                    checksum += BenchTouch(ring.frames[i % PlaceRing::SIZE],
                                           ring.lengths[i % PlaceRing::SIZE]);
                    any = true;
                }
            }
            if (!last || any) {
                BenchSleepUntil(BenchNow() + uint64_t(pauseUs) * 1000u);
            }
            const uint64_t cpu = BenchThreadCpu();
            uint64_t count = 0;
            for (uint32_t camera = 0; camera < cameras; ++camera) {
                PlaceRing& ring = *rings[camera];
                uint32_t tail = ring.tail.load(std::memory_order_relaxed);
                for (; tail != heads[camera]; ++tail, ++count) {
                    std::free(ring.frames[tail % PlaceRing::SIZE]);
                }
                ring.tail.store(tail, std::memory_order_release);
            }
            if (count != 0) {
                freeNs += BenchThreadCpu() - cpu;
                freed += count;
            }
        }
        Consume(&checksum);
    });
    std::vector<std::function<void()>> bodies;
    for (uint32_t camera = 0; camera < cameras; ++camera) {
        bodies.emplace_back([&, camera] {
            PlaceRing& ring = *rings[camera];
            BenchCamera state;
            BenchCameraInit(&state, camera, cameras);
            uint32_t random = 0x1B873593u + camera;
            uint64_t timed = 0;
            const uint64_t first = start + uint64_t(camera) * periodNs / cameras;
            for (uint32_t frame = 0; frame < frames; ++frame) {
                BenchSleepUntil(first + uint64_t(frame) * periodNs);
                int key = 0;
                const uint32_t length = BenchCameraNext(&state, &key);
                const bool sampled = frame >= warmup && BenchRandom(&random) % sample == 0;
                const uint64_t cpu = sampled ? BenchThreadCpu() : 0;
                void* copy = std::malloc(length);
                if (copy == nullptr) {
                    std::abort();
                }
                std::memcpy(copy, source.data(), length);
                if (sampled) {
                    timed += (BenchThreadCpu() - cpu) * sample;
                }
                const uint32_t head = ring.head.load(std::memory_order_relaxed);
                while (head - ring.tail.load(std::memory_order_acquire) >= PlaceRing::SIZE) {
                    BenchSleepUntil(BenchNow() + 100000u); // the writer is behind: wait for it
                }
                ring.frames[head % PlaceRing::SIZE] = copy;
                ring.lengths[head % PlaceRing::SIZE] = length;
                ring.head.store(head + 1, std::memory_order_release);
            }
            copyNs.fetch_add(timed, std::memory_order_relaxed);
            finished.fetch_add(1, std::memory_order_release);
        });
    }
    // The cameras' small stacks, as bench_cameras gives its threads: hundreds of default 8 MiB
    // stacks do not fit a 32-bit address space.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256u * 1024u);
    std::vector<pthread_t> threads(cameras);
    for (uint32_t camera = 0; camera < cameras; ++camera) {
        if (pthread_create(&threads[camera], &attributes, RunBody, &bodies[camera]) != 0) {
            std::fprintf(stderr, "memcpy_limit: cannot start camera thread %u\n", camera);
            std::abort();
        }
    }
    pthread_attr_destroy(&attributes);
    for (const pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
    writer.join();
    const uint64_t timedFrames = uint64_t(cameras) * (frames - warmup);
    std::printf("place %u %.1f %.1f %llu\n", cameras, double(copyNs.load()) / double(timedFrames),
                freed != 0 ? double(freeNs) / double(freed) : 0.0,
                static_cast<unsigned long long>(timedFrames));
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
    if (argc == 8 && std::strcmp(argv[1], "place") == 0) {
        return RunPlace(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                        static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)),
                        static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)),
                        std::strtod(argv[5], nullptr),
                        static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 0)),
                        static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 0)));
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
