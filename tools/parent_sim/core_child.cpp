// Starting the core the way its parent service does: an inherited SOCK_SEQPACKET descriptor.
#include "tools/parent_sim/core_child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string Failure(const char* step)
{
    const int err = errno;
    return std::string(step) + ": " + std::strerror(err);
}

} // namespace

CoreChild::~CoreChild()
{
    if (pid > 0 && !exitStatus) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    CloseSocket();
    CloseConsole();
}

bool CoreChild::Start(const std::string& corePath, const std::string& workDir, std::string& error)
{
    int pair[2] = {-1, -1};
    // No SOCK_CLOEXEC: the core's end must survive exec. Ours gets FD_CLOEXEC below.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        error = Failure("socketpair");
        return false;
    }
    socketFd = pair[0];
    const int coreEnd = pair[1];
    fcntl(socketFd, F_SETFD, FD_CLOEXEC);

    consoleFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (consoleFd < 0 || grantpt(consoleFd) != 0 || unlockpt(consoleFd) != 0) {
        error = Failure("posix_openpt");
        close(coreEnd);
        return false;
    }
    const char* slaveName = ptsname(consoleFd);
    if (slaveName == nullptr) {
        error = Failure("ptsname");
        close(coreEnd);
        return false;
    }
    const std::string slavePath = slaveName;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        ioctl(consoleFd, TIOCSWINSZ, &size);
    }
    const std::string descriptor = std::to_string(coreEnd);

    pid = fork();
    if (pid < 0) {
        error = Failure("fork");
        close(coreEnd);
        return false;
    }
    if (pid == 0) {
        // The child: a session of its own whose controlling terminal is the pty, so that a
        // Ctrl-C on our terminal reaches only the parent, which then stops the core by packet.
        setsid();
        const int slave = open(slavePath.c_str(), O_RDWR);
        const int null = open("/dev/null", O_RDONLY);
        if (slave < 0 || null < 0) {
            _exit(126);
        }
        ioctl(slave, TIOCSCTTY, 0);
        termios mode{};
        if (tcgetattr(slave, &mode) == 0) {
            cfmakeraw(&mode); // lines arrive as the core wrote them, "\n" without "\r"
            tcsetattr(slave, TCSANOW, &mode);
        }
        dup2(null, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        if (chdir(workDir.c_str()) != 0) {
            std::perror("chdir");
            _exit(126);
        }
        char* const arguments[] = {const_cast<char*>(corePath.c_str()),
                                   const_cast<char*>(descriptor.c_str()), nullptr};
        execv(corePath.c_str(), arguments);
        std::perror("execv");
        _exit(127);
    }
    close(coreEnd);
    fcntl(consoleFd, F_SETFL, fcntl(consoleFd, F_GETFL) | O_NONBLOCK);
    return true;
}

void CoreChild::CloseSocket()
{
    if (socketFd >= 0) {
        close(socketFd);
        socketFd = -1;
    }
}

void CoreChild::CloseConsole()
{
    if (consoleFd >= 0) {
        close(consoleFd);
        consoleFd = -1;
    }
}

std::optional<int> CoreChild::PollExit()
{
    if (!exitStatus && pid > 0) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exitStatus = status;
        }
    }
    return exitStatus;
}

void CoreChild::Signal(int signalNumber) const
{
    if (pid > 0 && !exitStatus) {
        kill(pid, signalNumber);
    }
}
