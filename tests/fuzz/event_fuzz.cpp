// Fuzz target: the event entry with structured records (valid pointers, any field values),
// followed by delivery to two plugins, one of which keeps some payloads and gives them back.
//
// Input: records of 24 bytes (class, type, source, request, level, flags) each followed by a
// payload whose length is the low byte of the flags word.
#include "events/event_router.h"
#include "plugins/plugin_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

class FuzzParts;
FuzzParts* current = nullptr;

/// A sink that reads every line whole.
class ReadingSink : public LogSink {
public:
    void WriteLog(uint32_t, int32_t, const char* text) override
    {
        if (text != nullptr) {
            volatile std::size_t length = std::strlen(text); // reads the whole text under ASan
            (void)length;
        }
    }
};

/// A host with two plugins and a router, new for every input: the stop at the end of an input
/// ends its router's dispatch loop for good.
class FuzzParts {
public:
    FuzzParts()
    {
        // Both keep every third payload they see and give it back at the end of the input.
        AddPlugin(0x00010000, 0x0, Write<0x00010000>);
        AddPlugin(0x00020000, 0xFFFFFFFF, Write<0x00020000>);
        current = this;
    }
    FuzzParts(const FuzzParts&) = delete;
    FuzzParts& operator=(const FuzzParts&) = delete;
    FuzzParts(FuzzParts&&) = delete;
    FuzzParts& operator=(FuzzParts&&) = delete;
    ~FuzzParts() { current = nullptr; }

    void Run(const uint8_t* data, std::size_t size)
    {
        while (size >= 24) {
            uint32_t words[6];
            std::memcpy(words, data, sizeof(words));
            data += 24;
            size -= 24;
            const std::size_t length = std::min<std::size_t>(words[5] & 0xFF, size);
            _EventParmsIn in{};
            in.size = sizeof(in);
            in.version = 1;
            in.eventClass = words[0];
            in.dataType = words[1];
            in.sourceId = words[2];
            in.requestId = words[3] & 0xFF; // small ids meet each other in cancels and answers
            in.level = static_cast<int32_t>(words[4]);
            in.syncPoint = static_cast<uint8_t>(words[5] >> 8);
            router.SetMemoryLow((words[5] & 0x10000) != 0);
            // An exact-size heap buffer, so any read past dataLength is caught.
            void* buffer = length != 0 ? std::malloc(length) : nullptr;
            if (buffer != nullptr) {
                std::memcpy(buffer, data, length);
            }
            in.data = buffer;
            in.dataLength = static_cast<uint32_t>((words[5] & 0x20000) != 0 ? 0 : length);
            data += length;
            size -= length;
            _EventParmsOut out{12, 1, 0};
            router.PluginEvent(&in, &out);
            if (in.eventClass != EVENT_CLASS_TO_PARENT) {
                std::free(buffer); // the core copied what it keeps
            }
        }
        // With the stop requested the loop delivers what is queued and returns.
        router.RequestStop();
        router.DispatchEvents();
        for (const auto& [kept, holder] : retained) {
            ReleaseFromPlugin(kept, holder);
        }
        retained.clear();
        if (router.Holders().Count() != 0) {
            std::abort(); // every hold was given back
        }
    }

private:
    void AddPlugin(uint32_t id, uint32_t mask, PluginEntry write)
    {
        PLUGININFO plugin;
        plugin.loadInfo.id = id;
        for (uint32_t& eventMask : plugin.loadInfo.eventMasks) {
            eventMask = mask;
        }
        plugin.loadInfo.acceptsWrite = 1;
        plugin.Write = write;
        plugin.IOCTL = Ioctl;
        plugin.fileName = "fuzz.so";
        plugins.Adopt(std::move(plugin));
    }

    static void ReleaseFromPlugin(void* data, uint32_t id)
    {
        _EventParmsIn in{};
        in.eventClass = EVENT_CLASS_RELEASE;
        in.data = data;
        in.sourceId = id;
        _EventParmsOut out{12, 1, 0};
        Entry(&in, &out);
    }

    static int32_t Entry(_EventParmsIn* in, _EventParmsOut* out)
    {
        return EventRouter::Enter(current != nullptr ? &current->router : nullptr, in, out);
    }

    static void Touch(const void* data, uint32_t length)
    {
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < length; ++i) {
            sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(data)[i]);
        }
    }

    template <uint32_t Id> static int32_t Write(void* in, void* out)
    {
        auto* record = static_cast<_WriteParmsIn*>(in);
        auto* answer = static_cast<_WriteParmsOut*>(out);
        Touch(record->data, record->dataLength);
        if (record->data == nullptr) {
            return 0;
        }
        ++current->writes;
        // Now and then the plugin gives the buffer back inside the very call that brought it;
        // keeping it afterwards then keeps nothing.
        const bool releasedInside = current->writes % 5 == 0;
        if (releasedInside) {
            ReleaseFromPlugin(record->data, Id);
        }
        if (current->writes % 3 == 0) {
            answer->retain = 1;
            if (!releasedInside) {
                current->retained.emplace_back(record->data, Id);
            }
        }
        return 0;
    }

    static int32_t Ioctl(void* in, void*)
    {
        auto* record = static_cast<_IoctlParmsIn*>(in);
        Touch(record->buffer.data, record->buffer.dataLength);
        return 0;
    }

    std::vector<std::pair<void*, uint32_t>> retained;
    uint32_t writes = 0;
    PluginHost plugins{nullptr, Entry, Entry};
    ReadingSink sink;
    // Packets for the parent go nowhere: there is no link.
    EventRouter router{plugins, sink, Entry, [](void* packet, uint32_t) {
                           std::free(packet);
                           return false;
                       }};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzParts parts;
    parts.Run(data, size);
    return 0;
}
