// The packet channel to the parent service. Everything here but Adopt, Send and Identity runs on
// the I/O thread.
#include "ipc/parent_link.h"

#include "events/log_message.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <pthread.h>
#include <sys/socket.h>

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

struct FreeDeleter {
    void operator()(void* data) const { std::free(data); }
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

ParentLink::ParentLink(boost::asio::io_context& ioContext, EventEntry logEntry,
                       ParentLinkEvents linkEvents)
    : io(ioContext), log(logEntry), events(std::move(linkEvents)), socket(ioContext)
{
    std::memset(receiveBuffer, 0, sizeof(receiveBuffer));
    sigemptyset(&pluginSignalMask);
}

ParentLink::~ParentLink()
{
    DropUnsent();
}

bool ParentLink::Adopt(int descriptor)
{
    boost::system::error_code error;
    decltype(socket) adopted(io);
    adopted.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), descriptor, error);
    if (error) {
        return false;
    }
    socket = std::move(adopted);
    open.store(true, std::memory_order_release);
    return true;
}

std::pair<std::string, std::string> ParentLink::Identity()
{
    std::lock_guard<std::mutex> lock(identityMutex);
    return {parentFileName, parentVersion};
}

void ParentLink::SetPluginSignalMask(const sigset_t& mask, bool differs)
{
    pluginSignalMask = mask;
    pluginMaskDiffers = differs;
}

void ParentLink::StartReading()
{
    socket.async_read_some(
        boost::asio::buffer(receiveBuffer + receiveLength, IPC_BUFFER_SIZE - receiveLength),
        [this](const boost::system::error_code& error, std::size_t bytes) {
            OnRead(error, bytes);
        });
}

void ParentLink::OnRead(const boost::system::error_code& error, std::size_t bytes)
{
    if (error || bytes == 0) {
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_ERROR, "zorover ipc pipe disconnected");
        open.store(false, std::memory_order_release);
        if (events.parentLost) {
            events.parentLost();
        }
        // The error-code form: a failing close must not throw out of the I/O thread.
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    receiveLength += static_cast<uint32_t>(bytes);
    ConsumePackets();
    StartReading();
}

void ParentLink::Receive(const void* bytes, std::size_t length)
{
    const std::size_t room = IPC_BUFFER_SIZE - receiveLength;
    const std::size_t taken = length < room ? length : room;
    std::memcpy(receiveBuffer + receiveLength, bytes, taken);
    receiveLength += static_cast<uint32_t>(taken);
    ConsumePackets();
}

void ParentLink::ConsumePackets()
{
    // The buffer always starts at a packet boundary; an incomplete packet waits for the rest.
    while (receiveLength >= IPC_PACKET_MIN_LENGTH) {
        const PacketHeader header = ReadPacketHeader(receiveBuffer);
        // A length below the header can never be consumed: treat it like an over-long one.
        if (header.length > IPC_BUFFER_SIZE || header.length < IPC_PACKET_MIN_LENGTH) {
            LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING, "bad ipc packet length");
            receiveLength = 0;
            return;
        }
        if (receiveLength < header.length) {
            return;
        }
        if (header.kind == IPC_KIND_STOP) {
            if (events.stop) {
                events.stop();
            }
        } else if (header.length > IPC_PACKET_MIN_LENGTH && header.kind == IPC_KIND_IDENTIFY) {
            const std::vector<std::string> strings =
                SplitString(reinterpret_cast<const char*>(receiveBuffer) + IPC_PACKET_MIN_LENGTH,
                            header.length - IPC_PACKET_MIN_LENGTH, '\0');
            {
                std::lock_guard<std::mutex> lock(identityMutex);
                parentFileName = strings[0];
                if (strings.size() >= 2) {
                    parentVersion = strings[1];
                }
            }
            if (events.identified) {
                events.identified();
            }
        } else if (events.packet) {
            if (pluginMaskDiffers) {
                // Plugin code runs with the mask the core was started with, here as everywhere.
                const SignalMaskScope startMask(pluginSignalMask);
                events.packet(header.target, receiveBuffer, header.length);
            } else {
                events.packet(header.target, receiveBuffer, header.length);
            }
        }
        receiveLength -= header.length;
        std::memmove(receiveBuffer, receiveBuffer + header.length, receiveLength);
    }
}

bool ParentLink::Send(void* packet, uint32_t length)
{
    std::unique_ptr<void, FreeDeleter> owned(packet);
    if (!IsOpen()) {
        return false;
    }
    // A handler that never runs (the I/O service stopped first) frees the packet with it.
    boost::asio::post(
        io, [this, owned = std::move(owned), length]() mutable { Queue(owned.release(), length); });
    return true;
}

void ParentLink::Queue(void* packet, uint32_t length)
{
    sendQueue.emplace_back(packet, length);
    if (sendQueue.size() == 1) {
        WriteNext();
    }
}

void ParentLink::WriteNext()
{
    if (sendQueue.empty()) {
        return;
    }
    if (!socket.is_open()) {
        // The link is gone: nothing queued can be sent any more.
        DropUnsent();
        return;
    }
    const auto& [data, length] = sendQueue.front();
    boost::asio::async_write(
        socket, boost::asio::buffer(data, length),
        [this](const boost::system::error_code& error, std::size_t) { OnWritten(error); });
}

void ParentLink::OnWritten(const boost::system::error_code& error)
{
    std::free(sendQueue.front().first);
    sendQueue.pop_front();
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    // A packet the socket refused is lost on its own; the ones behind it still go out.
    WriteNext();
}

void ParentLink::DropUnsent()
{
    for (auto& [data, length] : sendQueue) {
        std::free(data);
    }
    sendQueue.clear();
}
