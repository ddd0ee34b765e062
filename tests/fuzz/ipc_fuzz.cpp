// Fuzz target: the packet stream from the parent, any bytes, cut at any points.
//
// Input: a sequence of (cut, bytes) pieces. Each cut byte says how many of the following bytes
// arrive in one receive (1 to 256, times 256 when its top bit is set, to reach large packets).
#include "core/dvrcore.h"
#include "ipc/packet.h"

#include <cstdlib>
#include <cstring>

namespace {

class FuzzCore : public dvrcore {
public:
    FuzzCore() : dvrcore("/nonexistent/dvrcore")
    {
        PLUGININFO plugin;
        plugin.loadInfo.id = 0x00120000; // module number 0x012
        plugin.IOCTL = CheckIpc;
        plugin.fileName = "fuzz.so";
        plugins.push_back(std::move(plugin));
    }

    void WriteLog(uint32_t, int32_t, const char*) override {}

    void Feed(const uint8_t* data, std::size_t size)
    {
        receiveLength = 0;
        current = this;
        while (size > 0) {
            std::size_t piece = (data[0] & 0x7F) + 1u;
            if ((data[0] & 0x80) != 0) {
                piece *= 256;
            }
            ++data;
            --size;
            piece = std::min({piece, size, static_cast<std::size_t>(IPC_BUFFER_SIZE - receiveLength)});
            if (piece == 0) {
                // A full buffer that holds no complete packet would stall the channel.
                if (receiveLength == IPC_BUFFER_SIZE) {
                    std::abort();
                }
                break;
            }
            std::memcpy(receiveBuffer + receiveLength, data, piece);
            receiveLength += static_cast<uint32_t>(piece);
            data += piece;
            size -= piece;
            ConsumeIpcPackets();
            CheckInvariants();
        }
    }

private:
    void CheckInvariants() const
    {
        if (receiveLength > IPC_BUFFER_SIZE) {
            std::abort();
        }
        if (receiveLength >= IPC_PACKET_MIN_LENGTH) {
            // Whatever is left is the start of a valid, incomplete packet.
            const PacketHeader header = ReadPacketHeader(receiveBuffer);
            if (header.length < IPC_PACKET_MIN_LENGTH || header.length > IPC_BUFFER_SIZE ||
                header.length <= receiveLength) {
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
        if (request->command != IOCTL_IPC || packet != current->receiveBuffer ||
            request->buffer.dataLength != ReadPacketHeader(packet).length ||
            !PacketIsForPlugin(ReadPacketHeader(packet).target, 0x00120000)) {
            std::abort();
        }
        answer->error = packet[12] & 1; // exercise the failure line now and then
        return 0;
    }

    static FuzzCore* current;
};

FuzzCore* FuzzCore::current = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static FuzzCore* core = new FuzzCore(); // one core per process, as in the product
    core->Feed(data, size);
    return 0;
}
