// Reading one snapshot from a core's status socket without blocking: dvrcore-top waits on it,
// the parent simulator polls it between its other work.
#pragma once

#include <string>

/// The path of a core's status socket in its working directory, "dvrcore-<pid>.sock", or with
/// `final` of the one that answers only once the core has stopped, "dvrcore-<pid>-final.sock":
/// the names the core gives them (ipc/status_server.h).
std::string StatusSocketPath(const std::string& directory, long pid, bool final);

/// One connection to a status socket and the text it brings. Start connects; the caller waits
/// for Fd() to be readable (poll) and calls Read until it is no longer Reading. The core writes
/// one snapshot and closes, so Done means the whole text has come.
class StatusReader {
public:
    enum class Progress { Reading, Done, Failed };

    StatusReader() = default;
    StatusReader(const StatusReader&) = delete;
    StatusReader& operator=(const StatusReader&) = delete;
    StatusReader(StatusReader&&) = delete;
    StatusReader& operator=(StatusReader&&) = delete;
    ~StatusReader() { Stop(); }

    /// Connects to the socket at `path`, closing an earlier connection; false with the reason
    /// in Error() when it cannot (no such socket: the core has not opened it, or is gone).
    /// `waitForPlace`: wait while the core's accept queue is full, rather than fail.
    bool Start(const std::string& path, bool waitForPlace);
    /// Reads what has come, without waiting; Done at the end of the text (empty when the core
    /// closed without writing: another user's core; cut short when the connection broke),
    /// Failed when there is no connection.
    Progress Read();
    /// Closes the connection; the text read so far stays.
    void Stop();

    /// The connection to poll for input; -1 when none.
    int Fd() const { return fd; }
    const std::string& Text() const { return text; }
    const std::string& Error() const { return error; }

private:
    int fd = -1;
    std::string text;
    std::string error;
};
