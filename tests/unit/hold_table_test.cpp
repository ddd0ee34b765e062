// The hold table against a plain multimap: random holds and releases on a few addresses that
// share probe clusters, so that removals shift holds across the table's wrap-around and back.
// Holds carry the number of the call that made them, and a release may end only those made up to
// a given call.
#include "events/hold_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace {

using Holds = std::vector<std::tuple<const void*, uint32_t, uint64_t, uint64_t>>;

Holds Contents(const HoldTable& table)
{
    Holds holds;
    table.ForEach([&holds](const HoldTable::Hold& hold) {
        holds.emplace_back(hold.data, hold.holder, hold.sequence, hold.call);
    });
    std::sort(holds.begin(), holds.end());
    return holds;
}

TEST(HoldTable, AgreesWithAMultimapThroughGrowthAndShrinking)
{
    struct Case {
        const char* what;
        int addresses; // distinct buffers
        int operations;
        int insertPercent;
    };
    const Case cases[] = {
        {"few buffers, many holds each", 5, 20000, 55},
        {"many buffers, grows and shrinks", 3000, 60000, 50},
        {"mostly inserts, then drained", 500, 20000, 90},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        std::mt19937 random(12345);
        std::vector<char> buffers(static_cast<std::size_t>(test.addresses) * 16);
        HoldTable table;
        struct Held {
            uint32_t holder;
            uint64_t sequence;
            uint64_t call;
        };
        std::multimap<const void*, Held> reference;
        uint64_t sequence = 0;
        const auto check = [&] {
            Holds expected;
            for (const auto& [data, hold] : reference) {
                expected.emplace_back(data, hold.holder, hold.sequence, hold.call);
            }
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(Contents(table), expected);
            ASSERT_EQ(table.Size(), reference.size());
        };
        for (int step = 0; step < test.operations; ++step) {
            // Addresses 16 bytes apart, as malloc's are.
            const void* data = &buffers[(random() % test.addresses) * 16];
            const uint32_t holder = random() % 3 + 1;
            if (static_cast<int>(random() % 100) < test.insertPercent) {
                const uint64_t call = random() % 4;
                table.Insert(data, holder, sequence, call);
                reference.emplace(data, Held{holder, sequence, call});
                ++sequence;
                continue;
            }
            // Up to some call, or every hold of the holder.
            const uint64_t lastCall = random() % 5 == 0 ? UINT64_MAX : random() % 4;
            HoldTable::Removal expected;
            for (auto [hold, last] = reference.equal_range(data); hold != last;) {
                if (hold->second.holder == holder && hold->second.call <= lastCall) {
                    hold = reference.erase(hold);
                    expected.removed = true;
                } else {
                    expected.othersLeft = true;
                    ++hold;
                }
            }
            const HoldTable::Removal removal = table.Remove(data, holder, lastCall);
            ASSERT_EQ(removal.removed, expected.removed) << "step " << step;
            ASSERT_EQ(removal.othersLeft, expected.othersLeft) << "step " << step;
            if (step % 997 == 0) {
                check();
            }
        }
        check();
        // Drained to nothing, the table shrinks back instead of keeping its peak.
        const std::size_t peak = table.Capacity();
        for (int index = 0; index < test.addresses; ++index) {
            for (uint32_t holder = 1; holder <= 3; ++holder) {
                table.Remove(&buffers[static_cast<std::size_t>(index) * 16], holder);
            }
        }
        EXPECT_EQ(table.Size(), 0u);
        EXPECT_LE(table.Capacity(), std::max<std::size_t>(64, peak / 4));
    }
}

// Holds that swing between a few and many, as a recorder's do when its writer gives frames back in
// bursts: the table keeps its size through the swings instead of shrinking at each low and
// growing again at each high, which moved every hold twice a swing. Emptied, it lets go.
TEST(HoldTable, KeepsItsSizeThroughSwingsAndLetsGoWhenEmpty)
{
    constexpr int MANY = 3000;
    constexpr int FEW = 100;
    std::vector<char> buffers(MANY * 16);
    const auto address = [&buffers](int index) {
        return static_cast<const void*>(&buffers[static_cast<std::size_t>(index) * 16]);
    };
    HoldTable table;
    uint64_t sequence = 0;
    int oldest = 0; // holds are ended oldest first, as a writer gives frames back
    int next = 0;
    const auto fillTo = [&](int count) {
        while (next - oldest < count) {
            table.Insert(address(next++ % MANY), 1, sequence++);
        }
    };
    const auto drainTo = [&](int count) {
        while (next - oldest > count) {
            ASSERT_TRUE(table.Remove(address(oldest++ % MANY), 1).removed);
        }
    };
    fillTo(MANY);
    const std::size_t grown = table.Capacity();
    for (int swing = 0; swing < 3; ++swing) {
        drainTo(FEW);
        EXPECT_EQ(table.Capacity(), grown) << "shrunk at low " << swing;
        fillTo(MANY);
        EXPECT_EQ(table.Capacity(), grown) << "grew at high " << swing;
    }
    drainTo(0);
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.Capacity(), 0u) << "an empty table keeps no slots";
}

} // namespace
