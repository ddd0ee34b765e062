// The packet channel to the parent service. Everything here runs on the I/O thread.
#include "core/dvrcore.h"
#include "core/log_output.h"
#include "ipc/packet.h"
#include "plugins/plugin_calls.h"

#include <boost/asio/write.hpp>

#include <cstdlib>

#include <pthread.h>

namespace {

/// Sets the calling thread's signal mask for its lifetime, then restores the one before.
class SignalMaskScope {
public:
    explicit SignalMaskScope(const sigset_t& mask) { pthread_sigmask(SIG_SETMASK, &mask, &saved); }
    SignalMaskScope(const SignalMaskScope&) = delete;
    SignalMaskScope& operator=(const SignalMaskScope&) = delete;
    SignalMaskScope(SignalMaskScope&&) = delete;
    SignalMaskScope& operator=(SignalMaskScope&&) = delete;
    ~SignalMaskScope() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

private:
    sigset_t saved{};
};

} // namespace

std::vector<std::string> SplitString(const char* data, std::size_t length, char separator)
{
    std::vector<std::string> pieces;
    if (data == nullptr) {
        return pieces;
    }
    if (length == static_cast<std::size_t>(-1)) {
        length = std::strlen(data);
    }
    const char* pieceStart = data;
    const char* end = data + length;
    for (const char* at = data; at != end; ++at) {
        if (*at == separator) {
            pieces.emplace_back(pieceStart, at);
            pieceStart = at + 1;
        }
    }
    pieces.emplace_back(pieceStart, end);
    return pieces;
}

void dvrcore::StartIpcRead()
{
    parentSocket.async_read_some(
        boost::asio::buffer(receiveBuffer + receiveLength, IPC_BUFFER_SIZE - receiveLength),
        [this](const boost::system::error_code& error, std::size_t bytes) {
            OnIpcRead(error, bytes);
        });
}

void dvrcore::OnIpcRead(const boost::system::error_code& error, std::size_t bytes)
{
    if (error || bytes == 0) {
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR, "zorover ipc pipe disconnected");
        parentLinkOpen.store(false, std::memory_order_release);
        // A stop asked for before (a stop packet, a signal) stays an orderly one. Only a stop that
        // begins here sits out the pause, and only then is the pause announced, before the stop
        // begins. Every other cause of a stop acts on this thread too, so none can come between.
        if (!StopRequestedAlready()) {
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                       "sleeping for one minute to allow active watchdogs to expire...");
        }
        RequestStop(true);
        // The error-code form: a failing close must not throw out of the I/O thread.
        boost::system::error_code ignored;
        parentSocket.close(ignored);
        return;
    }
    receiveLength += static_cast<uint32_t>(bytes);
    ConsumeIpcPackets();
    StartIpcRead();
}

void dvrcore::ConsumeIpcPackets()
{
    // The buffer always starts at a packet boundary; an incomplete packet waits for the rest.
    while (receiveLength >= IPC_PACKET_MIN_LENGTH) {
        const PacketHeader header = ReadPacketHeader(receiveBuffer);
        // A length below the header can never be consumed: treat it like an over-long one.
        if (header.length > IPC_BUFFER_SIZE || header.length < IPC_PACKET_MIN_LENGTH) {
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_WARNING, "bad ipc packet length");
            receiveLength = 0;
            return;
        }
        if (receiveLength < header.length) {
            return;
        }
        if (header.kind == IPC_KIND_STOP) {
            RequestStop();
        } else if (header.length > IPC_PACKET_MIN_LENGTH && header.kind == IPC_KIND_IDENTIFY) {
            const std::vector<std::string> strings =
                SplitString(reinterpret_cast<const char*>(receiveBuffer) + IPC_PACKET_MIN_LENGTH,
                            header.length - IPC_PACKET_MIN_LENGTH, '\0');
            std::lock_guard<std::mutex> lock(eventMutex);
            parentFileName = strings[0];
            if (strings.size() >= 2) {
                parentVersion = strings[1];
            }
            eventCondition.notify_one();
        } else if (ioThreadMaskDiffers) {
            // Plugin code runs with the mask the core was started with, here as everywhere.
            const SignalMaskScope startMask(startSignalMask);
            DeliverPacket(header);
        } else {
            DeliverPacket(header);
        }
        receiveLength -= header.length;
        std::memmove(receiveBuffer, receiveBuffer + header.length, receiveLength);
    }
}

void dvrcore::DeliverPacket(const PacketHeader& header)
{
    PluginEntry ioctl = nullptr;
    {
        // Take the target under the lock; the plugin is called after unlocking.
        std::shared_lock<std::shared_mutex> lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) {
            if (PacketIsForPlugin(header.target, plugin.loadInfo.id)) {
                ioctl = plugin.IOCTL;
                break;
            }
        }
    }
    if (ioctl == nullptr) {
        return; // nobody claims it, or the plugin takes no IOCTL: dropped
    }
    int32_t result = 0;
    const _IoctlParmsOut out = CallIoctl(ioctl, IOCTL_IPC, receiveBuffer, header.length, result);
    if (result != 0 || out.error != 0) {
        // The name is looked up only now: a copy per packet would allocate for long names. The
        // list may have been reordered meanwhile, so the entry tells which plugin it was.
        std::string fileName;
        {
            std::shared_lock<std::shared_mutex> lock(pluginsMutex);
            for (const PLUGININFO& plugin : plugins) {
                if (plugin.IOCTL == ioctl && PacketIsForPlugin(header.target, plugin.loadInfo.id)) {
                    fileName = plugin.fileName;
                    break;
                }
            }
        }
        ReportThrown(fileName, "ipc ioctl");
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_DETAIL,
                   "plugin %s ipc ioctl returned %d error %d", fileName.c_str(), result,
                   out.error);
    }
}

void dvrcore::QueueIpcPacket(void* data, uint32_t length)
{
    sendQueue.emplace_back(data, length);
    if (sendQueue.size() == 1) {
        WriteNextIpcPacket();
    }
}

void dvrcore::WriteNextIpcPacket()
{
    if (sendQueue.empty()) {
        return;
    }
    if (!parentSocket.is_open()) {
        // The link is gone: nothing queued can be sent any more.
        for (auto& [data, length] : sendQueue) {
            std::free(data);
        }
        sendQueue.clear();
        return;
    }
    const auto& [data, length] = sendQueue.front();
    boost::asio::async_write(parentSocket, boost::asio::buffer(data, length),
                             [this](const boost::system::error_code& error, std::size_t bytes) {
                                 OnIpcWritten(error, bytes);
                             });
}

void dvrcore::OnIpcWritten(const boost::system::error_code& error, std::size_t)
{
    std::free(sendQueue.front().first);
    sendQueue.pop_front();
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    // A packet the socket refused is lost on its own; the ones behind it still go out.
    WriteNextIpcPacket();
}
