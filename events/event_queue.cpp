// The queue of records waiting for the dispatch loop.
#include "events/event_queue.h"

#include <cstring>
#include <new>

#if defined(__i386__)
#include <emmintrin.h>
#endif

namespace {

void CopyPlain(_EventParmsIn& to, const _EventParmsIn& from)
{
    std::memcpy(&to, &from, sizeof to);
}

#if defined(__i386__)
// Eleven unaligned 16-byte moves and one of 8 bytes: a plain copy of the 184-byte record becomes
// `rep movsl` in a 32-bit build, which costs more than the rest of queueing a record.
static_assert(sizeof(_EventParmsIn) % 16 == 8);

__attribute__((target("sse2"))) void CopySse2(_EventParmsIn& to, const _EventParmsIn& from)
{
    const auto* source = reinterpret_cast<const __m128i*>(&from);
    auto* target = reinterpret_cast<__m128i*>(&to);
    constexpr std::size_t WHOLE = sizeof(_EventParmsIn) / 16;
    for (std::size_t i = 0; i < WHOLE; ++i) {
        _mm_storeu_si128(target + i, _mm_loadu_si128(source + i));
    }
    // 11 whole moves cover 176 bytes; this 8-byte move copies the last 8, making 184.
    _mm_storel_epi64(target + WHOLE, _mm_loadl_epi64(source + WHOLE));
}

EventRecordCopy ChooseCopy()
{
    // Fills the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") ? CopySse2 : CopyPlain;
}
#else
EventRecordCopy ChooseCopy()
{
    return CopyPlain;
}
#endif

} // namespace

// Set once, during static initialisation; every later Push copies through this pointer without
// testing the CPU again.
const EventRecordCopy CopyEventRecord = ChooseCopy();

EventQueue::Batch& EventQueue::Batch::operator=(Batch&& other) noexcept
{
    if (this != &other) {
        // The chunks held before are freed, not kept; the self-test stops a batch from freeing the
        // list it is about to take.
        FreeChunks(head);
        head = other.head;
        other.head = nullptr;
    }
    return *this;
}

EventQueue::~EventQueue()
{
    FreeChunks(head);
    FreeChunks(spares);
}

void EventQueue::FreeChunks(Chunk* chunks)
{
    while (chunks != nullptr) {
        Chunk* next = chunks->next;
        delete chunks;
        chunks = next;
    }
}

_EventParmsIn& EventQueue::Push(const _EventParmsIn& record)
{
    // A new chunk is needed on the first record and each time the last chunk holds CHUNK_RECORDS;
    // a throwing `new` leaves head, tail and spares untouched.
    if (tail == nullptr || tail->count == CHUNK_RECORDS) {
        Chunk* chunk = spares;
        if (chunk != nullptr) {
            spares = chunk->next;
            --spareCount;
        } else {
            chunk = new Chunk; // records left uninitialised: each is written before it is read
        }
        // A reused spare still carries its old link and count, so both are reset.
        chunk->next = nullptr;
        chunk->count = 0;
        if (tail == nullptr) {
            head = chunk;
        } else {
            tail->next = chunk;
        }
        tail = chunk;
    }
    _EventParmsIn& slot = tail->records[tail->count++];
    CopyEventRecord(slot, record);
    return slot;
}

EventQueue::Batch EventQueue::TakeAll()
{
    // Spares stay with the queue; only the queued chunks move into the batch.
    Batch batch(head);
    head = nullptr;
    tail = nullptr;
    return batch;
}

void EventQueue::Recycle(Batch& batch)
{
    // With 2 spares and a 5-chunk batch, 2 chunks move here and 3 stay in `batch`.
    while (batch.head != nullptr && spareCount < SPARE_CHUNKS) {
        Chunk* chunk = batch.head;
        batch.head = chunk->next;
        chunk->next = spares;
        spares = chunk;
        ++spareCount;
    }
}

std::size_t EventQueue::ChunksHeld() const
{
    std::size_t chunks = spareCount;
    // Walks every queued chunk, so the cost grows with the backlog.
    for (const Chunk* chunk = head; chunk != nullptr; chunk = chunk->next) {
        ++chunks;
    }
    return chunks;
}
