// The link to the parent service: the inherited SOCK_SEQPACKET socket, the packets read from it
// and the packets queued for it.
#pragma once

#include "events/event_abi.h"
#include "ipc/packet.h"

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

/// Size of the packet receive buffer, and the largest packet the parent may send.
constexpr uint32_t IPC_BUFFER_SIZE = 65536;

/// What the link tells its owner, on the I/O thread.
struct ParentLinkEvents {
    std::function<void()> stop;       ///< the parent sent a stop packet
    std::function<void()> parentLost; ///< the socket failed or the parent closed it
    std::function<void()> identified; ///< the parent said who it is (see Identity)
    /// A packet for a plugin: its target word, the whole packet and its length.
    std::function<void(uint32_t target, void* packet, uint32_t length)> packet;
};

/// Reads packets from the parent and acts on each complete one: stop, identify, or hand it to the
/// plugin it names; writes the plugins' packets to the parent in order.
///
/// Threads: everything but Adopt, Send, IsOpen and Identity runs on the I/O thread, the one
/// thread that runs the io_context. Lock: `identityMutex` guards the parent's identity alone
/// (a leaf). The open flag mirrors the socket for other threads.
class ParentLink {
public:
    ParentLink(boost::asio::io_context& io, EventEntry log, ParentLinkEvents events);
    ParentLink(const ParentLink&) = delete;
    ParentLink& operator=(const ParentLink&) = delete;
    ParentLink(ParentLink&&) = delete;
    ParentLink& operator=(ParentLink&&) = delete;
    ~ParentLink();

    /// Takes over the inherited socket `descriptor`; false when it is no usable socket.
    bool Adopt(int descriptor);
    /// Whether the link is up; any thread.
    bool IsOpen() const { return open.load(std::memory_order_acquire); }
    /// The parent's file name and version, as its identification left them.
    std::pair<std::string, std::string> Identity();
    /// Plugin code that runs on the I/O thread (the packet IOCTL) gets `mask`, when `differs`
    /// says the I/O thread's own mask is another.
    void SetPluginSignalMask(const sigset_t& mask, bool differs);

    /// Starts reading (before the I/O thread runs).
    void StartReading();
    /// Queues a packet (a malloc'd buffer the link owns from now on, whatever happens) for the
    /// parent; any thread. False when the link is closed and the packet was dropped.
    bool Send(void* packet, uint32_t length);
    /// Frees packets never sent (after the I/O thread has ended).
    void DropUnsent();

    /// Adds `length` read bytes to the buffer and acts on every complete packet (the read
    /// handler's work; tests call it directly).
    void Receive(const void* bytes, std::size_t length);
    /// The read handler.
    void OnRead(const boost::system::error_code& error, std::size_t bytes);
    /// Bytes waiting for the rest of their packet, and the buffer they sit in.
    uint32_t Buffered() const { return receiveLength; }
    const uint8_t* Buffer() const { return receiveBuffer; }

private:
    void ConsumePackets();
    void Queue(void* packet, uint32_t length);
    void WriteNext();
    void OnWritten(const boost::system::error_code& error);

    boost::asio::io_context& io;
    const EventEntry log;
    const ParentLinkEvents events;
    boost::asio::basic_stream_socket<boost::asio::generic::seq_packet_protocol> socket;
    std::atomic<bool> open{false};
    std::deque<std::pair<void*, uint32_t>> sendQueue; // I/O thread only, then the stop
    uint8_t receiveBuffer[IPC_BUFFER_SIZE];           // I/O thread only
    uint32_t receiveLength = 0;                       // I/O thread only
    std::mutex identityMutex;
    std::string parentFileName; // identityMutex
    std::string parentVersion;  // identityMutex
    sigset_t pluginSignalMask{};
    bool pluginMaskDiffers = false;
};
