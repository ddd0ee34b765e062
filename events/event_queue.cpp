// The queue of records waiting for the dispatch loop.
#include "events/event_queue.h"

#include <cstring>
#include <new>

EventQueue::Batch& EventQueue::Batch::operator=(Batch&& other) noexcept
{
    if (this != &other) {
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
    if (tail == nullptr || tail->count == CHUNK_RECORDS) {
        Chunk* chunk = spares;
        if (chunk != nullptr) {
            spares = chunk->next;
            --spareCount;
        } else {
            chunk = new Chunk; // records left uninitialised: each is written before it is read
        }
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
    std::memcpy(&slot, &record, sizeof slot);
    return slot;
}

EventQueue::Batch EventQueue::TakeAll()
{
    Batch batch(head);
    head = nullptr;
    tail = nullptr;
    return batch;
}

void EventQueue::Recycle(Batch& batch)
{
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
    for (const Chunk* chunk = head; chunk != nullptr; chunk = chunk->next) {
        ++chunks;
    }
    return chunks;
}
