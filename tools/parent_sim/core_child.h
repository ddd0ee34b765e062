// The core as a child process: its end of the parent socket and its console on a pty.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

/// One started core. Destroying it kills (SIGKILL) and reaps a core that still runs.
class CoreChild {
public:
    CoreChild() = default;
    CoreChild(const CoreChild&) = delete;
    CoreChild& operator=(const CoreChild&) = delete;
    CoreChild(CoreChild&&) = delete;
    CoreChild& operator=(CoreChild&&) = delete;
    ~CoreChild();

    /// Opens socketpair(AF_UNIX, SOCK_SEQPACKET) and a pseudo-terminal, and starts `corePath`
    /// in `workDir` with the number of its socket end as its one argument and the pty as its
    /// standard output and error. False, with `error` set, when any step fails.
    bool Start(const std::string& corePath, const std::string& workDir, std::string& error);

    /// Our end of the parent socket (-1 once closed) and the pty's master side.
    int SocketFd() const { return socketFd; }
    int ConsoleFd() const { return consoleFd; }
    void CloseSocket();
    void CloseConsole();
    pid_t Pid() const { return pid; }

    /// The wait status once the core has ended (reaped without blocking), else nothing.
    std::optional<int> PollExit();
    void Signal(int signalNumber) const;

private:
    pid_t pid = -1;
    int socketFd = -1;
    int consoleFd = -1;
    std::optional<int> exitStatus;
};
