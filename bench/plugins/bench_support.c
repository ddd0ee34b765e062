/* Shared helpers of the benchmark plugins and limit programs: settings, control block, clock,
 * histogram, payload read. */
#define _GNU_SOURCE
#include "bench/plugins/bench_support.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* Base 0 takes decimal, "0x" hex and leading-zero octal, so "0x100", "256" and "0400" all give
   256; text that is no number gives 0, and values above 32 bits are cut to their low 32 bits by
   the cast. */
static uint32_t ParseNumber(const char* text)
{
    return (uint32_t)strtoul(text, NULL, 0);
}

void BenchReadConfig(BenchConfig* config)
{
    /* Zeroing first means every key the file leaves out reads as 0, except the ones given a
       default below. */
    memset(config, 0, sizeof(*config));
    config->threads = 1;
    config->consumers = 1;
    config->eventClass = 0x8;
    config->dataType = 0x100;
    config->maskIndex = 3;
    config->mask = 0x100;
    config->touch = 1;
    config->goPollUs = 1000;
    /* Without the file the defaults are returned as they stand and none of the clamps at the end
       run. */
    FILE* file = fopen(BENCH_CONFIG_FILE, "r");
    if (file == NULL) {
        fprintf(stderr, "bench: no %s in the working directory\n", BENCH_CONFIG_FILE);
        return;
    }
    char line[256];
    while (fgets(line, sizeof(line), file) != NULL) {
        char key[64];
        char value[128];
        /* Lines starting with '#' and lines with fewer than two words are skipped; a line longer
           than 255 bytes reaches sscanf in pieces, each taken as a line of its own. */
        if (line[0] == '#' || sscanf(line, "%63s %127s", key, value) != 2) {
            continue;
        }
        /* A key given twice keeps its last value, since each line overwrites the field. */
        if (strcmp(key, "events") == 0) {
            config->events = ParseNumber(value);
        } else if (strcmp(key, "warmup") == 0) {
            config->warmup = ParseNumber(value);
        } else if (strcmp(key, "payload") == 0) {
            config->payload = ParseNumber(value);
        } else if (strcmp(key, "threads") == 0) {
            config->threads = ParseNumber(value);
        } else if (strcmp(key, "rate") == 0) {
            config->rate = strtod(value, NULL);
        } else if (strcmp(key, "lead") == 0) {
            config->lead = ParseNumber(value);
        } else if (strcmp(key, "consumers") == 0) {
            config->consumers = ParseNumber(value);
        } else if (strcmp(key, "class") == 0) {
            config->eventClass = ParseNumber(value);
        } else if (strcmp(key, "data_type") == 0) {
            config->dataType = ParseNumber(value);
        } else if (strcmp(key, "sync_every") == 0) {
            config->syncEvery = ParseNumber(value);
        } else if (strcmp(key, "mask_index") == 0) {
            config->maskIndex = ParseNumber(value);
        } else if (strcmp(key, "mask") == 0) {
            config->mask = ParseNumber(value);
        } else if (strcmp(key, "retain") == 0) {
            config->retain = ParseNumber(value);
        } else if (strcmp(key, "touch") == 0) {
            config->touch = ParseNumber(value);
        } else if (strcmp(key, "histogram") == 0) {
            config->histogram = ParseNumber(value);
        } else if (strcmp(key, "requests") == 0) {
            config->requests = ParseNumber(value);
        } else if (strcmp(key, "answers") == 0) {
            config->answers = ParseNumber(value);
        } else if (strcmp(key, "preload") == 0) {
            config->preload = ParseNumber(value);
        } else if (strcmp(key, "go_poll_us") == 0) {
            config->goPollUs = ParseNumber(value);
        } else if (strcmp(key, "cameras") == 0) {
            config->cameras = ParseNumber(value);
        } else if (strcmp(key, "fps") == 0) {
            config->fps = strtod(value, NULL);
        } else if (strcmp(key, "frames") == 0) {
            config->frames = ParseNumber(value);
        } else if (strcmp(key, "recorders") == 0) {
            config->recorders = ParseNumber(value);
        } else if (strcmp(key, "write_pause_us") == 0) {
            config->writePauseUs = ParseNumber(value);
        } else if (strcmp(key, "cpu_sample") == 0) {
            config->cpuSample = ParseNumber(value);
        }
    }
    fclose(file);
    /* Threads are held to 1 .. BENCH_MAX_THREADS, while consumers and cameras get only an upper
       bound, so 0 consumers stays 0. */
    if (config->threads < 1) {
        config->threads = 1;
    }
    if (config->threads > BENCH_MAX_THREADS) {
        config->threads = BENCH_MAX_THREADS;
    }
    if (config->consumers > BENCH_MAX_CONSUMERS) {
        config->consumers = BENCH_MAX_CONSUMERS;
    }
    /* Nine masks give valid indexes 0 to 8; anything larger falls back to the default 3 rather
       than to 8. */
    if (config->maskIndex > 8) {
        config->maskIndex = 3;
    }
    if (config->cameras > BENCH_MAX_CAMERAS) {
        config->cameras = BENCH_MAX_CAMERAS;
    }
    if (config->fps <= 0) {
        config->fps = 30;
    }
}

BenchControl* BenchMapControl(void)
{
    /* There is no O_CREAT, so the control file must already exist and be at least as large as the
       mapped page. */
    const int fd = open(BENCH_CONTROL_FILE, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "bench: cannot open %s: %s\n", BENCH_CONTROL_FILE, strerror(errno));
        return NULL;
    }
    /* MAP_SHARED makes stores visible to every other process mapping the file; the 4096-byte page
       holds all of BenchControl, whose last field ends at byte 216. */
    void* mapped = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd); /* the mapping stays */
    if (mapped == MAP_FAILED) {
        fprintf(stderr, "bench: cannot map %s: %s\n", BENCH_CONTROL_FILE, strerror(errno));
        return NULL;
    }
    return (BenchControl*)mapped;
}

/* Only differences matter: CLOCK_MONOTONIC has an unspecified start. For example, 3 s and 250 ns
   give 3000000250. */
uint64_t BenchNow(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

uint64_t BenchThreadCpu(void)
{
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

/* A deadline of 2500000000 ns becomes 2 s and 500000000 ns. clock_nanosleep returns its error code
   instead of setting errno; after a signal it is called again with the same absolute deadline, so
   there is no drift, and a deadline already past returns at once. */
void BenchSleepUntil(uint64_t deadline)
{
    struct timespec until;
    until.tv_sec = (time_t)(deadline / 1000000000u);
    until.tv_nsec = (long)(deadline % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
}

/* The counter belongs to the caller: calls 1 to 64 pause (no instruction at all outside x86),
   calls 65 to 80 yield, and from then on every call sleeps 20 µs, because the counter stops at 80
   until the caller sets it back to 0. */
void BenchBackOff(unsigned* spins)
{
    /* Spin briefly (the consumer is about to catch up), then give the CPU away: on a small
     * machine a spinning producer takes the core the dispatch thread needs. */
    if (*spins < 64) {
        ++*spins;
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    } else if (*spins < 80) {
        ++*spins;
        sched_yield();
    } else {
        struct timespec pause = {0, 20000};
        nanosleep(&pause, NULL);
    }
}

uint32_t BenchFileIndex(void* anchor)
{
    Dl_info info;
    /* dladdr names the loaded object that holds `anchor`; the scan goes back from the last '.'
       over digits, so "/x/consumer_07.so" gives "07", read as 7 in base 10. */
    if (dladdr(anchor, &info) == 0 || info.dli_fname == NULL) {
        return 0;
    }
    const char* name = info.dli_fname;
    const char* dot = strrchr(name, '.');
    if (dot == NULL) {
        return 0;
    }
    const char* digits = dot;
    while (digits > name && digits[-1] >= '0' && digits[-1] <= '9') {
        --digits;
    }
    /* A name with no digits before its last dot gives 0, the same as an index of 0. */
    return digits == dot ? 0 : (uint32_t)strtoul(digits, NULL, 10);
}

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>

/* SSE2 whatever the target flags say: the read should cost what the memory system makes it cost,
 * not what a word-at-a-time loop does. Every x86 CPU that runs the benchmark has SSE2. */
__attribute__((target("sse2"))) static uint32_t TouchWords(const uint8_t* bytes, uint32_t length)
{
    /* Four unaligned 16-byte loads per 64-byte step are added as 32-bit lanes with wraparound. The
       result is a sum of 32-bit words rather than bytes, so it differs from the byte loop used
       elsewhere; with a length of 100, one block is summed this way and the last 36 bytes one by
       one. */
    __m128i sums = _mm_setzero_si128();
    uint32_t i = 0;
    for (; i + 64 <= length; i += 64) {
        const __m128i a = _mm_loadu_si128((const __m128i*)(const void*)(bytes + i));
        const __m128i b = _mm_loadu_si128((const __m128i*)(const void*)(bytes + i + 16));
        const __m128i c = _mm_loadu_si128((const __m128i*)(const void*)(bytes + i + 32));
        const __m128i d = _mm_loadu_si128((const __m128i*)(const void*)(bytes + i + 48));
        sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_add_epi32(a, b), _mm_add_epi32(c, d)));
    }
    uint32_t lanes[4];
    _mm_storeu_si128((__m128i*)(void*)lanes, sums);
    uint32_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < length; ++i) {
        sum += bytes[i];
    }
    return sum;
}
#endif

uint32_t BenchTouch(const void* data, uint32_t length)
{
    const uint8_t* bytes = (const uint8_t*)data;
#if defined(__i386__) || defined(__x86_64__)
    return TouchWords(bytes, length);
#else
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum += bytes[i];
    }
    return sum;
#endif
}

void BenchHistRecord(BenchHistogram* histogram, uint64_t nanoseconds)
{
    /* Anything from 2^41 ns up lands in the last bucket, which keeps the exponent at 40 or below
       and the index within BENCH_HIST_BUCKETS. */
    if (nanoseconds >= ((uint64_t)1 << 41)) {
        nanoseconds = ((uint64_t)1 << 41) - 1;
    }
    uint32_t index;
    if (nanoseconds < BENCH_HIST_SUB) {
        index = (uint32_t)nanoseconds;
    } else {
        /* For 1000 ns the top bit is bit 9, so exponent is 9, 1000 >> 3 is 125 and its low six
           bits give sub 61, index 64 + 3 * 64 + 61 = 317. The largest index is 64 + 34 * 64 + 63 =
           2303, the last bucket. */
        const int exponent = 63 - __builtin_clzll(nanoseconds); /* 6 .. 40 */
        const uint32_t sub = (uint32_t)(nanoseconds >> (exponent - 6)) & (BENCH_HIST_SUB - 1);
        index = BENCH_HIST_SUB + (uint32_t)(exponent - 6) * BENCH_HIST_SUB + sub;
    }
    ++histogram->counts[index];
}

void BenchHistWrite(const BenchHistogram* histogram, FILE* file)
{
    for (uint32_t index = 0; index < BENCH_HIST_BUCKETS; ++index) {
        if (histogram->counts[index] == 0) {
            continue;
        }
        uint64_t lower;
        if (index < BENCH_HIST_SUB) {
            lower = index;
        } else {
            /* This is the inverse of BenchHistRecord: index 317 gives exponent 9 and sub 61, so
               the lower bound is (64 + 61) << 3 = 1000, and the bucket covers 1000 to 1007 ns. */
            const uint32_t exponent = (index - BENCH_HIST_SUB) / BENCH_HIST_SUB + 6;
            const uint32_t sub = (index - BENCH_HIST_SUB) % BENCH_HIST_SUB;
            lower = (uint64_t)(BENCH_HIST_SUB + sub) << (exponent - 6);
        }
        fprintf(file, "hist %llu %u\n", (unsigned long long)lower, histogram->counts[index]);
    }
}

uint32_t BenchRandom(uint32_t* state)
{
    uint32_t x = *state;
    /* xorshift32 with shifts 13, 17 and 5; a state of 0 stays 0 forever. */
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

void BenchCameraInit(BenchCamera* camera, uint32_t index, uint32_t cameras)
{
    /* The product wraps modulo 2^32; the same index always gives the same seed, and so the same
       frame sizes. */
    camera->random = (index + 1u) * 0x9E3779B9u;
    for (int i = 0; i < 4; ++i) {
        BenchRandom(&camera->random); /* neighbouring seeds part ways */
    }
    camera->group =
        BENCH_GROUP_MIN + BenchRandom(&camera->random) % (BENCH_GROUP_MAX - BENCH_GROUP_MIN + 1u);
    camera->untilKey = 0;
    /* With 4 cameras and a group of 40, camera 1 gets phase 1 * 40 / 4 = 10. Because index %
       cameras is below cameras, phase is always below group, so group - phase - 1 in
       BenchCameraNext never wraps. */
    camera->phase = cameras != 0 ? (index % cameras) * camera->group / cameras : 0;
}

uint32_t BenchCameraNext(BenchCamera* camera, int* key)
{
    /* One draw is made per frame, key or not, so the sequence of sizes depends only on the seed. */
    const uint32_t random = BenchRandom(&camera->random);
    if (camera->untilKey == 0) {
        *key = 1;
        /* With group 40 and phase 10, the key frame is followed by 29 others, making a first group
           of 30 frames; phase is then 0, so every later group is 40 frames. */
        camera->untilKey = camera->group - camera->phase - 1u;
        camera->phase = 0;
        return BENCH_KEY_FRAME_MIN + random % (BENCH_KEY_FRAME_MAX - BENCH_KEY_FRAME_MIN + 1u);
    }
    *key = 0;
    --camera->untilKey;
    return BENCH_FRAME_MIN + random % (BENCH_FRAME_MAX - BENCH_FRAME_MIN + 1u);
}

void BenchReadThreadStats(BenchThreadStats* stats)
{
    /* Zeroing first keeps the fields 0 when schedstat cannot be read or getrusage fails. */
    memset(stats, 0, sizeof(*stats));
    FILE* file = fopen("/proc/thread-self/schedstat", "r");
    if (file != NULL) {
        unsigned long long run = 0;
        unsigned long long wait = 0;
        if (fscanf(file, "%llu %llu", &run, &wait) == 2) {
            stats->runNs = run;
            stats->waitNs = wait;
        }
        fclose(file);
    }
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        stats->minorFaults = (uint64_t)usage.ru_minflt;
        stats->voluntary = (uint64_t)usage.ru_nvcsw;
        stats->involuntary = (uint64_t)usage.ru_nivcsw;
    }
}

void BenchWriteThreadStats(FILE* file, const char* prefix, const BenchThreadStats* start,
                           const BenchThreadStats* end)
{
    /* Every line is end minus start in unsigned arithmetic, so both snapshots must come from the
       same thread, start taken first. */
    fprintf(file, "%s_run_ns %llu\n", prefix, (unsigned long long)(end->runNs - start->runNs));
    fprintf(file, "%s_wait_ns %llu\n", prefix, (unsigned long long)(end->waitNs - start->waitNs));
    fprintf(file, "%s_minflt %llu\n", prefix,
            (unsigned long long)(end->minorFaults - start->minorFaults));
    fprintf(file, "%s_nvcsw %llu\n", prefix,
            (unsigned long long)(end->voluntary - start->voluntary));
    fprintf(file, "%s_nivcsw %llu\n", prefix,
            (unsigned long long)(end->involuntary - start->involuntary));
}

FILE* BenchOpenResult(const char* role, uint32_t index)
{
    char name[96];
    /* Role "consumer" and index 7 give "result-consumer-7.txt"; names longer than 95 bytes are cut
       short. */
    snprintf(name, sizeof(name), "result-%s-%u.txt", role, index);
    FILE* file = fopen(name, "w");
    if (file == NULL) {
        fprintf(stderr, "bench: cannot write %s: %s\n", name, strerror(errno));
    }
    /* On failure the result is null after a line on stderr; the caller checks it and closes the
       file. */
    return file;
}
