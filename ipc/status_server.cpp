// The status socket: accept, check the peer, write one snapshot, close.
#include "ipc/status_server.h"

#include "events/log_message.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t STATUS_MAX_CLIENTS = 8;
constexpr int STATUS_BACKLOG = 16;
constexpr std::chrono::seconds STATUS_WRITE_TIMEOUT(2);
constexpr std::chrono::seconds STATUS_REFUSAL_LINE_INTERVAL(1);
constexpr std::chrono::seconds STATUS_HOLD_LIMIT(1);
// The last answers, at Close, hold up the stop: a client that does not read gets no more of
// them once all of them together have taken this long.
constexpr std::chrono::milliseconds STATUS_LAST_WRITE_LIMIT(200);

using Local = boost::asio::local::stream_protocol;

/// Writes `text` to a client's socket from a thread that may wait, until `deadline` at most.
void WriteBefore(Local::socket& socket, const std::string& text,
                 std::chrono::steady_clock::time_point deadline)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t sent = send(socket.native_handle(), text.data() + written,
                                  text.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || left.count() <= 0) {
            return; // gone, or not reading: it gets part of the text and the close
        }
        pollfd ready{socket.native_handle(), POLLOUT, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
    }
}

/// Creates a listening socket at `path`, mode 0600, replacing a stale socket file; `created`
/// names the file once it exists.
boost::system::error_code Listen(Local::acceptor& acceptor, const std::string& path,
                                 std::string& created)
{
    // A socket file of the same name belongs to a process of our own pid, which is gone.
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        unlink(path.c_str());
    }
    boost::system::error_code error;
    acceptor.open(Local(), error);
    if (!error) {
        // The mode is set on the socket before it is bound, so the file is never open to
        // others; the peer check refuses them all the same.
        fchmod(acceptor.native_handle(), S_IRUSR | S_IWUSR);
        acceptor.bind(Local::endpoint(path), error);
    }
    if (!error) {
        created = path;
        chmod(path.c_str(), S_IRUSR | S_IWUSR);
        acceptor.listen(STATUS_BACKLOG, error);
    }
    return error;
}

void CloseListener(Local::acceptor& acceptor, std::string& path)
{
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!path.empty()) {
        unlink(path.c_str());
        path.clear();
    }
}

} // namespace

/// One client being served: its socket, the text, and the timer that gives it up (or, while it
/// waits for the figures of the stop, ends its wait).
struct StatusServer::Client {
    explicit Client(Local::socket accepted)
        : socket(std::move(accepted)), timer(socket.get_executor())
    {
    }
    Local::socket socket;
    boost::asio::steady_timer timer;
    std::string text;
};

std::string StatusSocketName(uint32_t pid)
{
    return "dvrcore-" + std::to_string(pid) + ".sock";
}

std::string FinalStatusSocketName(uint32_t pid)
{
    return "dvrcore-" + std::to_string(pid) + "-final.sock";
}

StatusServer::StatusServer(boost::asio::io_context& ioContext, EventEntry logEntry,
                           std::function<std::string()> makeSnapshot,
                           std::function<bool()> stopping)
    : log(logEntry), snapshot(std::move(makeSnapshot)), isStopping(std::move(stopping)),
      acceptor(ioContext), finalAcceptor(ioContext)
{
}

StatusServer::~StatusServer()
{
    // No last answers from here: the owner whose figures they would be is going away.
    isListening = false;
    Close();
}

bool StatusServer::Open(const std::string& path, const std::string& finalPath)
{
    boost::system::error_code error = Listen(acceptor, path, socketPath);
    if (error) {
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING, "failed to open status socket %s: %s",
                   path.c_str(), error.message().c_str());
        Close();
        return false;
    }
    isListening = true;
    Accept();
    // Never accepted on while the core runs: its clients wait in the kernel's queue for Close.
    error = Listen(finalAcceptor, finalPath, finalSocketPath);
    if (error) {
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING, "failed to open status socket %s: %s",
                   finalPath.c_str(), error.message().c_str());
        CloseListener(finalAcceptor, finalSocketPath);
    }
    return true;
}

void StatusServer::Close()
{
    if (isListening) {
        isListening = false;
        AnswerLast();
    }
    CloseListener(acceptor, socketPath);
    CloseListener(finalAcceptor, finalSocketPath);
}

void StatusServer::Accept()
{
    isAccepting = true;
    acceptor.async_accept([this](const boost::system::error_code& error, Local::socket client) {
        OnAccept(error, std::move(client));
    });
}

void StatusServer::OnAccept(const boost::system::error_code& error, Local::socket client)
{
    isAccepting = false;
    if (error == boost::asio::error::operation_aborted || !acceptor.is_open()) {
        return; // closed at stop
    }
    if (!error) {
        if (IsAllowed(client)) {
            try {
                Serve(std::move(client));
            } catch (const std::exception&) {
                // No memory for the client: it goes without, the next may not.
            }
        } else {
            boost::system::error_code ignored;
            client.close(ignored); // nothing written
        }
    }
    // Without a free place the next accept waits for a client to be done: the kernel's queue
    // holds the next clients meanwhile.
    if (clients < STATUS_MAX_CLIENTS && !isAccepting) {
        Accept();
    }
}

bool StatusServer::IsAllowed(Local::socket& client)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(client.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
        (peer.uid == 0 || peer.uid == geteuid())) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (lastRefusalLine == std::chrono::steady_clock::time_point() ||
        now - lastRefusalLine >= STATUS_REFUSAL_LINE_INTERVAL) {
        lastRefusalLine = now;
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING,
                   "status socket refused a client of uid %lu pid %ld",
                   static_cast<unsigned long>(peer.uid), static_cast<long>(peer.pid));
    }
    return false;
}

void StatusServer::Serve(Local::socket socket)
{
    // The client's data is never read: whatever it sends stays in its socket until the close.
    auto client = std::make_shared<Client>(std::move(socket));
    if (!isStopping()) {
        if (Answer(client)) {
            ++clients; // once both waits are armed: the write's handler runs later, on this thread
        }
        return;
    }
    // Its answer waits for the plugins to close (Close), or STATUS_HOLD_LIMIT at most.
    waiting.push_back(client);
    client->timer.expires_after(STATUS_HOLD_LIMIT);
    client->timer.async_wait([this, client](const boost::system::error_code& error) {
        const auto found = std::find(waiting.begin(), waiting.end(), client);
        if (error || found == waiting.end()) {
            return;
        }
        waiting.erase(found);
        if (!Answer(client)) {
            ClientDone();
        }
    });
    ++clients; // once the wait is armed: its handler runs later, on this thread
}

bool StatusServer::Answer(const std::shared_ptr<Client>& client)
{
    try {
        client->text = snapshot();
        client->timer.expires_after(STATUS_WRITE_TIMEOUT);
        client->timer.async_wait([client](const boost::system::error_code& error) {
            if (!error) {
                boost::system::error_code ignored;
                client->socket.close(ignored); // a client that does not read is given up
            }
        });
        boost::asio::async_write(client->socket, boost::asio::buffer(client->text),
                                 [this, client](const boost::system::error_code&, std::size_t) {
                                     boost::system::error_code ignored;
                                     client->timer.cancel();
                                     client->socket.shutdown(Local::socket::shutdown_send, ignored);
                                     client->socket.close(ignored);
                                     ClientDone();
                                 });
        return true;
    } catch (const std::exception&) {
        // No memory for the snapshot or the write: this client goes without, the next may not.
        boost::system::error_code ignored;
        client->socket.close(ignored);
        return false;
    }
}

void StatusServer::AnswerLast()
{
    // The I/O thread has ended: the clients that wait for these figures, those the kernel holds
    // for an accept that will not come, and those of the final figures' socket get them here, on
    // the stopping thread.
    std::string text;
    try {
        text = snapshot();
    } catch (const std::exception&) {
        // No memory: they are closed without it, as they would be without this step.
    }
    const auto deadline = std::chrono::steady_clock::now() + STATUS_LAST_WRITE_LIMIT;
    boost::system::error_code ignored;
    for (const std::shared_ptr<Client>& client : waiting) {
        WriteBefore(client->socket, text, deadline);
        client->timer.cancel();
        client->socket.shutdown(Local::socket::shutdown_send, ignored);
        client->socket.close(ignored);
    }
    waiting.clear();
    Drain(finalAcceptor, text, deadline);
    Drain(acceptor, text, deadline);
}

void StatusServer::Drain(Local::acceptor& queue, const std::string& text,
                         std::chrono::steady_clock::time_point deadline)
{
    if (!queue.is_open()) {
        return;
    }
    // Until the queue is empty, and no more than it holds twice over: a client that keeps
    // connecting does not hold the stop.
    boost::system::error_code error;
    boost::system::error_code ignored;
    queue.non_blocking(true, error);
    for (int taken = 0; !error && taken < 2 * STATUS_BACKLOG; ++taken) {
        Local::socket client(queue.get_executor());
        queue.accept(client, error);
        if (error) {
            break; // would block: the queue is empty
        }
        if (IsAllowed(client)) {
            WriteBefore(client, text, deadline);
            client.shutdown(Local::socket::shutdown_send, ignored);
        }
        client.close(ignored);
    }
}

void StatusServer::ClientDone()
{
    --clients;
    if (!isAccepting && acceptor.is_open()) {
        Accept();
    }
}
