// The queue of records waiting for the dispatch loop: a FIFO of fixed-size chunks.
//
// Producers append under the core's event lock; the dispatch loop takes everything queued at once
// (a pointer swap) and delivers it without the lock, then hands the chunks back. Nothing is ever
// copied as the queue grows, so a producer holds the lock for one record's copy at most plus,
// once per chunk, an allocation; and once a backlog has drained only a few spare chunks stay, so
// the memory a burst took goes back to the allocator.
#pragma once

#include "events/event_abi.h"

#include <cstddef>
#include <cstdint>

/// Copies an event record (faster than a plain copy in the 32-bit build, where the choice is made
/// once, at start-up).
using EventRecordCopy = void (*)(_EventParmsIn& to, const _EventParmsIn& from);
extern const EventRecordCopy CopyEventRecord;

class EventQueue {
public:
    /// Records per chunk: about 24 KB a chunk.
    static constexpr std::size_t CHUNK_RECORDS = 128;
    /// Empty chunks kept for reuse after a batch is delivered; the rest are freed.
    static constexpr std::size_t SPARE_CHUNKS = 4;

    struct Chunk {
        Chunk* next = nullptr;
        std::size_t count = 0;
        _EventParmsIn records[CHUNK_RECORDS];
    };

    /// What TakeAll took: the chunks in order, each holding `count` records. Owns them until
    /// given back with Recycle; frees them when destroyed without that.
    class Batch {
    public:
        Batch() = default;
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        Batch(Batch&& other) noexcept : head(other.head) { other.head = nullptr; }
        Batch& operator=(Batch&& other) noexcept;
        ~Batch() { FreeChunks(head); }

        template <typename Visit> void ForEach(Visit&& visit) const
        {
            for (const Chunk* chunk = head; chunk != nullptr; chunk = chunk->next) {
                for (std::size_t i = 0; i < chunk->count; ++i) {
                    visit(chunk->records[i]);
                }
            }
        }
        bool Empty() const { return head == nullptr; }

    private:
        friend class EventQueue;
        explicit Batch(Chunk* chunks) : head(chunks) {}
        Chunk* head = nullptr;
    };

    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
    ~EventQueue();

    bool Empty() const { return head == nullptr; }

    /// Appends a copy of `record` and returns it, for the caller to finish. Throws
    /// std::bad_alloc when a new chunk is needed and there is no memory for it; the queue is
    /// unchanged then.
    _EventParmsIn& Push(const _EventParmsIn& record);

    /// Takes every queued record, leaving the queue empty.
    Batch TakeAll();

    /// Gives a delivered batch's chunks back: up to SPARE_CHUNKS are kept, the rest stay in
    /// `batch` and are freed with it (outside the caller's lock, if it lets the batch go there).
    void Recycle(Batch& batch);

    /// Chunks this queue holds: queued and spare (not those of batches taken out).
    std::size_t ChunksHeld() const;

private:
    static void FreeChunks(Chunk* chunks);

    Chunk* head = nullptr;
    Chunk* tail = nullptr;
    Chunk* spares = nullptr;
    std::size_t spareCount = 0;
};
