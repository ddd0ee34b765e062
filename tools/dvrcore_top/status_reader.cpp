// One snapshot from a status socket, read without blocking.
#include "tools/dvrcore_top/status_reader.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

std::string StatusSocketPath(const std::string& directory, long pid, bool final)
{
    return directory + "/dvrcore-" + std::to_string(pid) + (final ? "-final.sock" : ".sock");
}

bool StatusReader::Start(const std::string& path, bool waitForPlace)
{
    Stop();
    text.clear();
    error.clear();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A working directory too deep for sun_path is refused plainly.
    if (path.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (waitForPlace ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A local stream socket connects at once, or, without blocking, fails with EAGAIN when the
    // server's accept queue is full.
    int connected = -1;
    do {
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR && waitForPlace);
    if (connected != 0 || (waitForPlace && fcntl(fd, F_SETFL, O_NONBLOCK) != 0)) {
        error = "cannot connect to " + path + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    return true;
}

StatusReader::Progress StatusReader::Read()
{
    if (fd < 0) {
        return Progress::Failed;
    }
    for (;;) {
        char buffer[8192];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            Stop();
            return Progress::Done;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Progress::Reading;
        }
        // Reset: what came before is all there is, and a parser tells whether it is whole.
        error = std::string("read: ") + std::strerror(errno);
        Stop();
        return Progress::Done;
    }
}

void StatusReader::Stop()
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}
