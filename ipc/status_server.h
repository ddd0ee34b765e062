// The status socket: a local stream socket in the core's working directory that hands each
// client of the core's own user (or root) one snapshot of the running core, then closes.
#pragma once

#include "events/event_abi.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The socket's file name for a core of process `pid`: "dvrcore-<pid>.sock".
std::string StatusSocketName(uint32_t pid);
/// The file name of the socket of the final figures: "dvrcore-<pid>-final.sock".
std::string FinalStatusSocketName(uint32_t pid);

/// Serves snapshots on the I/O thread. A client is never read from: it gets the text `snapshot`
/// returns, written without blocking and given up after STATUS_WRITE_TIMEOUT, and the
/// connection is closed. At most STATUS_MAX_CLIENTS are served at once; meanwhile the kernel's
/// accept queue (STATUS_BACKLOG) holds the next ones and refuses the rest. A client of another
/// user is closed without data. No lock: Open and Close run while the I/O thread does not touch
/// the server (before it starts, after it ends); everything else runs on it.
///
/// While the core stops, the figures are about to become final: a client that connects while
/// `isStopping` says so waits for them. Close answers it, and every client still in the accept
/// queue, with the last snapshot before the socket goes; a wait longer than STATUS_HOLD_LIMIT
/// (a plugin slow to close) is answered with the figures as they are then.
///
/// A second socket serves only the final figures: nothing is accepted on it while the core runs,
/// so its clients (STATUS_BACKLOG of them) wait in the kernel's queue until Close answers them.
/// Connecting there before asking the core to stop is the one way to be sure of them: a stop
/// may be over before a client that asks the first socket after it is scheduled.
class StatusServer {
public:
    /// `snapshot` runs on the I/O thread, once per client served, and once in Close; so does
    /// `isStopping`, once per client. `log` takes the server's lines.
    StatusServer(boost::asio::io_context& io, EventEntry log, std::function<std::string()> snapshot,
                 std::function<bool()> isStopping);
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;
    StatusServer(StatusServer&&) = delete;
    StatusServer& operator=(StatusServer&&) = delete;
    /// Removes the socket file if Close did not (without answering anyone).
    ~StatusServer();

    /// Creates the socket at `path` and the final figures' one at `finalPath` (mode 0600,
    /// replacing stale socket files) and arms the first accept; a failure is logged and the core
    /// runs without the socket.
    bool Open(const std::string& path, const std::string& finalPath);
    /// Answers the clients that wait and those in the accept queues with one last snapshot,
    /// stops serving and removes the socket files; after the I/O thread has ended.
    void Close();

private:
    struct Client;

    void Accept();
    void OnAccept(const boost::system::error_code& error,
                  boost::asio::local::stream_protocol::socket client);
    bool IsAllowed(boost::asio::local::stream_protocol::socket& client);
    void Serve(boost::asio::local::stream_protocol::socket socket);
    /// Arms the write of a snapshot; false, with the client closed, when it cannot.
    bool Answer(const std::shared_ptr<Client>& client);
    void AnswerLast();
    /// Answers the clients in a listener's accept queue, from the stopping thread.
    void Drain(boost::asio::local::stream_protocol::acceptor& queue, const std::string& text,
               std::chrono::steady_clock::time_point deadline);
    void ClientDone();

    const EventEntry log;
    const std::function<std::string()> snapshot;
    const std::function<bool()> isStopping;
    boost::asio::local::stream_protocol::acceptor acceptor;
    boost::asio::local::stream_protocol::acceptor finalAcceptor; // listens; Close accepts
    std::string socketPath;                                      // empty when not open
    std::string finalSocketPath;                                 // likewise
    uint32_t clients = 0; // I/O thread: connections being served or waiting
    bool isAccepting = false;
    bool isListening = false;                     // from Open to Close
    std::vector<std::shared_ptr<Client>> waiting; // I/O thread: for the figures of the stop
    std::chrono::steady_clock::time_point lastRefusalLine; // I/O thread
};
