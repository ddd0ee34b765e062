// The pieces the core's open-addressing tables share (the hold table, the stream gate's): a
// power-of-two array of slots, linear probing, and deletion by backward shift, so that there are
// no tombstones and a lookup always ends at the first empty slot after its key's run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linear_probing {

/// The shift that takes a slot number from the top bits of a `Key`-wide product, for a table of
/// `capacity` slots (a power of two).
template <typename Key> unsigned ShiftFor(std::size_t capacity)
{
    unsigned shift = 8 * sizeof(Key);
    for (std::size_t count = capacity; count > 1; count /= 2) {
        --shift;
    }
    return shift;
}

/// Fibonacci hashing in the key's own width (one multiplication on i386): keys that differ mostly
/// in their middle bits, as malloc's addresses and a plugin's stream ids do, are spread to the
/// top bits the slot is taken from.
inline std::size_t Home(std::uint32_t key, unsigned shift)
{
    return static_cast<std::size_t>(static_cast<std::uint32_t>(key * 0x9E3779B9u) >> shift);
}
inline std::size_t Home(std::uint64_t key, unsigned shift)
{
    return static_cast<std::size_t>((key * UINT64_C(0x9E3779B97F4A7C15)) >> shift);
}

/// The first empty slot at or after `home`: where a new key whose home that is goes. The table
/// must have one.
template <typename Slot, typename IsEmpty>
std::size_t FreeSlot(const Slot* slots, std::size_t mask, std::size_t home, IsEmpty isEmpty)
{
    while (!isEmpty(slots[home])) {
        home = (home + 1) & mask;
    }
    return home;
}

/// Empties slot `hole` of a full run by backward shift: each later slot of the run whose home is
/// not between the hole and itself moves into the hole, which moves on to where it was; the last
/// hole is reset to an empty `Slot{}`.
template <typename Slot, typename IsEmpty, typename HomeOf>
void EraseAt(Slot* slots, std::size_t mask, std::size_t hole, IsEmpty isEmpty, HomeOf homeOf)
{
    for (std::size_t next = (hole + 1) & mask; !isEmpty(slots[next]); next = (next + 1) & mask) {
        const std::size_t home = homeOf(slots[next]);
        const bool staysPut =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!staysPut) {
            slots[hole] = slots[next];
            hole = next;
        }
    }
    slots[hole] = Slot{};
}

} // namespace linear_probing
