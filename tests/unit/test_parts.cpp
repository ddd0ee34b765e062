// The parts of a core for unit tests.
#include "tests/unit/test_parts.h"

#include "events/event_abi.h"

namespace {

// The parts Entry hands records to; null while none exist, and Entry then passes a null router to
// EventRouter::Enter.
TestParts* current = nullptr;

} // namespace

// Members are built in declaration order (io, plugins, sink, router, parent, monitor), so the
// router gets a send callback into parent, which is built after it, and the parent's events call
// back into router and plugins.
TestParts::TestParts()
    : plugins(nullptr, Entry, Entry), sink(*this),
      router(plugins, sink, Entry,
             [this](void* packet, uint32_t length) { return parent.Send(packet, length); }),
      parent(io, Entry,
             ParentLinkEvents{[this] { router.RequestStop(); },
                              [this] { router.RequestStopForParentLoss(); },
                              [this] { router.Notify(); },
                              [this](uint32_t target, void* packet, uint32_t length) {
                                  plugins.DeliverPacket(target, packet, length);
                              }}),
      monitor(io, Entry,
              MemoryReports{[this](bool overLimit) { router.SetMemoryLow(overLimit); },
                            [this] { memoryStates.push_back(monitor.IsMemoryLow()); }})
{
    plugins.AddName(CORE_SOURCE_ID, "core");
    // Set last, so Entry finds only parts whose members are all built.
    current = this;
}

TestParts::~TestParts()
{
    current = nullptr;
}

int32_t TestParts::Entry(_EventParmsIn* in, _EventParmsOut* out)
{
    return EventRouter::Enter(current != nullptr ? &current->router : nullptr, in, out);
}

void TestParts::Sink::WriteLog(uint32_t sourceId, int32_t level, const char* text)
{
    // A null text is kept as an empty string with isNull set, so a test can tell it from an empty
    // text.
    parts.logLines.push_back({sourceId, level, text != nullptr ? text : "", text == nullptr});
    if (parts.duringWriteLog) {
        parts.duringWriteLog();
    }
}

void TestParts::Router::FreePayloadMemory(void* data)
{
    if (beforeFree) {
        beforeFree(data);
    }
    EventRouter::FreePayloadMemory(data);
}
