// The Write record of each receiving plugin, filled from the routed event.
#include "plugins/plugin_calls.h"

#include <cstddef>
#include <cstring>

#if defined(__i386__)
#include <emmintrin.h>
#endif

namespace {

static_assert(sizeof(_WriteParmsIn) - offsetof(_WriteParmsIn, dataLength) ==
              sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength));

void FillPlain(_WriteParmsIn& to, const _EventParmsIn& event)
{
    to = MakeRecord<_WriteParmsIn>();
    std::memcpy(&to.dataLength, &event.dataLength,
                sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength));
}

#if defined(__i386__)
// Twelve unaligned 16-byte moves: the head, then the event from its length on. A zero-fill and a
// plain copy of the 192-byte record become `rep stosl` and a call of memcpy in a 32-bit build,
// whose start-up costs were the largest single items of a delivery.
static_assert(offsetof(_WriteParmsIn, dataLength) == 16 &&
              offsetof(_EventParmsIn, dataLength) == 8);
static_assert((sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength)) % 16 == 0);

__attribute__((target("sse2"))) void FillSse2(_WriteParmsIn& to, const _EventParmsIn& event)
{
    auto* target = reinterpret_cast<__m128i*>(&to);
    // size, version, a zero word, async 0 and the three bytes after it.
    _mm_storeu_si128(target, _mm_set_epi32(0, 0, 1, static_cast<int>(sizeof(_WriteParmsIn))));
    const auto* source = reinterpret_cast<const __m128i*>(&event.dataLength);
    for (std::size_t i = 0; i < (sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength)) / 16;
         ++i) {
        _mm_storeu_si128(target + 1 + i, _mm_loadu_si128(source + i));
    }
}

// Every x86 processor of this century has SSE2; the 32-bit build does not assume it, and
// chooses once, before main.
WriteRecordFill ChooseFill()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") ? FillSse2 : FillPlain;
}
#else
WriteRecordFill ChooseFill()
{
    return FillPlain;
}
#endif

} // namespace

const WriteRecordFill FillWriteRecord = ChooseFill();
