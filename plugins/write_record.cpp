// Copies of the Write record, one per receiving plugin.
#include "plugins/plugin_calls.h"

#include <cstring>

#if defined(__i386__)
#include <emmintrin.h>
#endif

namespace {

void CopyPlain(_WriteParmsIn& to, const _WriteParmsIn& from)
{
    std::memcpy(&to, &from, sizeof(to));
}

#if defined(__i386__)
// Twelve unaligned 16-byte moves. A plain copy of a 192-byte record becomes `rep movsl` in a
// 32-bit build, whose start-up cost was the largest single item of a 16-plugin delivery.
__attribute__((target("sse2"))) void CopySse2(_WriteParmsIn& to, const _WriteParmsIn& from)
{
    static_assert(sizeof(_WriteParmsIn) % 16 == 0);
    const auto* source = reinterpret_cast<const __m128i*>(&from);
    auto* target = reinterpret_cast<__m128i*>(&to);
    for (std::size_t i = 0; i < sizeof(_WriteParmsIn) / 16; ++i) {
        _mm_storeu_si128(target + i, _mm_loadu_si128(source + i));
    }
}

// Every x86 processor of this century has SSE2; the 32-bit build does not assume it, and
// chooses once, before main.
WriteRecordCopy ChooseCopy()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") ? CopySse2 : CopyPlain;
}
#else
WriteRecordCopy ChooseCopy()
{
    return CopyPlain;
}
#endif

} // namespace

const WriteRecordCopy CopyWriteRecord = ChooseCopy();
