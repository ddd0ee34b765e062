// Fuzz target: the packet stream from the parent, any bytes, cut at any points.
//
// Input: a sequence of (cut, bytes) pieces. Each cut byte says how many of the following bytes
// arrive in one receive (1 to 256, times 256 when its top bit is set, to reach large packets).
#include "events/event_router.h"
#include "ipc/parent_link.h"
#include "plugins/plugin_host.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

/// Drops every line.
class QuietSink : public LogSink {
public:
    void WriteLog(uint32_t, int32_t, const char*) override {}
};

/// A parent link whose packets go to one plugin, new for every input, with the router its log
/// lines go through.
class FuzzParts {
public:
    FuzzParts()
    {
        PLUGININFO plugin;
        plugin.loadInfo.id = 0x00120000; // module number 0x012
        plugin.IOCTL = CheckIpc;
        plugin.fileName = "fuzz.so";
        plugins.Adopt(std::move(plugin));
        current = this;
    }
    FuzzParts(const FuzzParts&) = delete;
    FuzzParts& operator=(const FuzzParts&) = delete;
    FuzzParts(FuzzParts&&) = delete;
    FuzzParts& operator=(FuzzParts&&) = delete;
    ~FuzzParts() { current = nullptr; }

    void Feed(const uint8_t* data, std::size_t size)
    {
        while (size > 0) {
            std::size_t piece = (data[0] & 0x7F) + 1u;
            if ((data[0] & 0x80) != 0) {
                piece *= 256;
            }
            ++data;
            --size;
            piece = std::min(
                {piece, size, static_cast<std::size_t>(IPC_BUFFER_SIZE - parent.Buffered())});
            if (piece == 0) {
                // A full buffer that holds no complete packet would stall the channel.
                if (parent.Buffered() == IPC_BUFFER_SIZE) {
                    std::abort();
                }
                break;
            }
            parent.Receive(data, piece);
            data += piece;
            size -= piece;
            CheckInvariants();
        }
    }

private:
    static int32_t Entry(_EventParmsIn* in, _EventParmsOut* out)
    {
        return EventRouter::Enter(current != nullptr ? &current->router : nullptr, in, out);
    }

    void CheckInvariants() const
    {
        const uint32_t buffered = parent.Buffered();
        if (buffered > IPC_BUFFER_SIZE) {
            std::abort();
        }
        if (buffered >= IPC_PACKET_MIN_LENGTH) {
            // Whatever is left is the start of a valid, incomplete packet.
            const PacketHeader header = ReadPacketHeader(parent.Buffer());
            if (header.length < IPC_PACKET_MIN_LENGTH || header.length > IPC_BUFFER_SIZE ||
                header.length <= buffered) {
                std::abort();
            }
        }
    }

    static int32_t CheckIpc(void* in, void* out)
    {
        auto* request = static_cast<_IoctlParmsIn*>(in);
        auto* answer = static_cast<_IoctlParmsOut*>(out);
        const auto* packet = static_cast<const uint8_t*>(request->buffer.data);
        // The packet is handed over in place, header first, whole.
        if (request->command != IOCTL_IPC || packet != current->parent.Buffer() ||
            request->buffer.dataLength != ReadPacketHeader(packet).length ||
            !PacketIsForPlugin(ReadPacketHeader(packet).target, 0x00120000)) {
            std::abort();
        }
        answer->error = packet[12] & 1; // exercise the failure line now and then
        return 0;
    }

    static FuzzParts* current;

    boost::asio::io_context io;
    PluginHost plugins{nullptr, Entry, Entry};
    QuietSink sink;
    EventRouter router{plugins, sink, Entry, [](void* packet, uint32_t) {
                           std::free(packet);
                           return false;
                       }};
    ParentLink parent{io, Entry,
                      ParentLinkEvents{[] {}, [] {}, [] {},
                                       [this](uint32_t target, void* packet, uint32_t length) {
                                           plugins.DeliverPacket(target, packet, length);
                                       }}};
};

FuzzParts* FuzzParts::current = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzParts parts;
    parts.Feed(data, size);
    return 0;
}
