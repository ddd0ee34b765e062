// The peer: the same traffic through ZeroMQ's in-process PUB/SUB. One publishing thread sends
// each payload with zmq_send (which copies it, as the core does); each subscriber is a thread of
// its own that receives every message, reads every byte and counts. The publisher keeps the same
// bounded lead over the slowest subscriber as the benchmark producer, and no message is dropped
// (both high-water marks are off).
//
// Usage: zmq_peer SIZE SUBSCRIBERS EVENTS WARMUP LEAD
// Prints "zmq <size> <subscribers> <events/s> <cpu ns per event> <events>".
#include "bench/plugins/bench_support.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <time.h>
#include <zmq.h>

namespace {

constexpr const char* ENDPOINT = "inproc://bench";
constexpr size_t HELLO_SIZE = 1; // joining messages; payloads are never this short

struct alignas(64) Subscriber {
    std::atomic<uint32_t> received{0};
    std::atomic<bool> joined{false};
    uint64_t warmNs = 0;
    uint64_t lastNs = 0;
    uint32_t checksum = 0;
};

uint64_t ProcessCpu()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s SIZE SUBSCRIBERS EVENTS WARMUP LEAD\n", argv[0]);
        return 2;
    }
    const auto size = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
    const auto count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const auto events = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    const auto warmup = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    const auto lead = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));
    if (size <= HELLO_SIZE || count == 0 || events <= warmup) {
        std::fprintf(stderr, "zmq_peer: need size > 1, subscribers and events > warmup\n");
        return 2;
    }

    void* context = zmq_ctx_new();
    void* publisher = zmq_socket(context, ZMQ_PUB);
    int unlimited = 0;
    zmq_setsockopt(publisher, ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
    if (zmq_bind(publisher, ENDPOINT) != 0) {
        std::fprintf(stderr, "zmq_peer: bind failed: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }

    std::vector<Subscriber> subscribers(count);
    std::vector<std::thread> threads;
    for (uint32_t s = 0; s < count; ++s) {
        threads.emplace_back([&, s] {
            Subscriber& self = subscribers[s];
            void* socket = zmq_socket(context, ZMQ_SUB);
            zmq_setsockopt(socket, ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
            zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
            zmq_connect(socket, ENDPOINT);
            zmq_msg_t message;
            zmq_msg_init(&message);
            uint32_t received = 0;
            while (received < events) {
                if (zmq_msg_recv(&message, socket, 0) < 0) {
                    break;
                }
                const size_t length = zmq_msg_size(&message);
                if (length == HELLO_SIZE) {
                    self.joined.store(true, std::memory_order_release);
                    continue;
                }
                self.checksum += BenchTouch(zmq_msg_data(&message), uint32_t(length));
                ++received;
                if (received == warmup) {
                    self.warmNs = BenchNow();
                }
                self.received.store(received, std::memory_order_release);
            }
            self.lastNs = BenchNow();
            zmq_msg_close(&message);
            zmq_close(socket);
        });
    }

    // PUB/SUB drops what is sent before a subscription has arrived: say hello until all joined.
    for (;;) {
        bool allJoined = true;
        for (const Subscriber& subscriber : subscribers) {
            allJoined = allJoined && subscriber.joined.load(std::memory_order_acquire);
        }
        if (allJoined) {
            break;
        }
        zmq_send(publisher, "h", HELLO_SIZE, 0);
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }

    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); // the back-off's short sleeps stay short
    std::vector<uint8_t> payload(size);
    for (uint32_t i = 0; i < size; ++i) {
        payload[i] = uint8_t(i * 7u);
    }
    uint64_t cpuWarm = 0;
    bool warmSeen = false;
    for (uint32_t sent = 0; sent < events; ++sent) {
        if ((sent & 15) == 0) {
            unsigned spins = 0;
            for (;;) {
                uint32_t slowest = UINT32_MAX;
                for (const Subscriber& subscriber : subscribers) {
                    const uint32_t received = subscriber.received.load(std::memory_order_acquire);
                    slowest = received < slowest ? received : slowest;
                }
                if (!warmSeen && slowest >= warmup) {
                    warmSeen = true;
                    cpuWarm = ProcessCpu();
                }
                if (sent - slowest <= lead) {
                    break;
                }
                BenchBackOff(&spins);
            }
        }
        zmq_send(publisher, payload.data(), size, 0);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const uint64_t cpuEnd = ProcessCpu();
    if (!warmSeen) {
        cpuWarm = cpuEnd;
    }

    uint64_t warmNs = UINT64_MAX;
    uint64_t lastNs = 0;
    uint32_t delivered = UINT32_MAX;
    for (const Subscriber& subscriber : subscribers) {
        warmNs = subscriber.warmNs < warmNs ? subscriber.warmNs : warmNs;
        lastNs = subscriber.lastNs > lastNs ? subscriber.lastNs : lastNs;
        const uint32_t received = subscriber.received.load();
        delivered = received < delivered ? received : delivered;
    }
    const double window = double(events - warmup);
    std::printf("zmq %u %u %.0f %.1f %u\n", size, count, window * 1e9 / double(lastNs - warmNs),
                double(cpuEnd - cpuWarm) / window, delivered);
    zmq_close(publisher);
    zmq_ctx_term(context);
    return delivered == events ? 0 : 1;
}
