// The integration harness: one core process with its own directory, output and parent socket.
#include "tests/integration/core_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace coretest {
namespace {

namespace fs = std::filesystem;

// errno is saved first because building the message could change it.
[[noreturn]] void Fail(const std::string& what)
{
    const int err = errno;
    throw std::runtime_error(what + ": " + std::strerror(err));
}

// Setting the descriptor to -1 makes a second call a no-op. The destructor relies on this when it
// closes every member, including ones already closed.
void CloseDescriptor(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// For example, "marker.so" gives "marker" and "a.b.so" gives "a.b". A name like ".hidden", whose
// only dot is at position 0, is returned whole.
std::string StemOf(const std::string& fileName)
{
    const auto dot = fileName.rfind('.');
    return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

// PluginBinary::Full, and any value not listed, map to the full test plugin.
const char* PluginSource(PluginBinary binary)
{
    switch (binary) {
    case PluginBinary::NoLoad:
        return NO_LOAD_PLUGIN_BINARY;
    case PluginBinary::LoadOnly:
        return LOAD_ONLY_PLUGIN_BINARY;
    case PluginBinary::Handoff:
        return HANDOFF_PLUGIN_BINARY;
    case PluginBinary::Throwing:
        return THROWING_PLUGIN_BINARY;
    case PluginBinary::Full:
        break;
    }
    return TEST_PLUGIN_BINARY;
}

// Closes every descriptor from `first` to `last` in the child; async-signal-safe.
void CloseRange(unsigned first, unsigned last)
{
    // Here first > last means an empty range, for example inherited == 3 gives (3, 2). That case
    // returns at once.
    if (first > last) {
        return;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0) == 0) {
        return;
    }
#endif
    // The fallback loop stops at 65536, so an upper bound of ~0U does not iterate four billion
    // times.
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) {
        close(static_cast<int>(fd));
    }
}

// Milliseconds left until `deadline`, at least 0, for poll().
int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<Milliseconds::rep>(0, left.count()));
}

// Only the shape is checked: "99:99:99" passes, "1:02:03" does not.
bool IsTimeOfDay(const std::string& text)
{
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') {
        return false;
    }
    for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// "\e[3<n>m" at `pos`; returns the colour and moves `pos` past it, or -1.
int TakeColour(const std::string& line, std::size_t& pos)
{
    if (line.compare(pos, 3, "\x1b[3") != 0) {
        return -1;
    }
    std::size_t end = pos + 3;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
        ++end;
    }
    if (end == pos + 3 || end >= line.size() || line[end] != 'm') {
        return -1;
    }
    const int colour = std::stoi(line.substr(pos + 3, end - pos - 3));
    pos = end + 1;
    return colour;
}

// There are two accepted layouts. Coloured: time at pos, "\x1b[36m " at pos+8, a six-character
// name at pos+14, "\x1b[0m " at pos+20, text from pos+25. Plain: "HH:MM:SS", a space, the name at
// 9 to 14, a space, text from 16. Any other line is kept whole as text, with colour, time and name
// left at their defaults.
LogLine ParseLogLine(const std::string& line)
{
    LogLine parsed;
    std::size_t pos = 0;
    const int colour = TakeColour(line, pos);
    if (colour >= 0) {
        // "\e[3Nm" HH:MM:SS "\e[36m" " " name(6) "\e[0m" " " text
        const std::string time = line.substr(pos, 8);
        if (IsTimeOfDay(time) && line.compare(pos + 8, 6, "\x1b[36m ") == 0 &&
            line.compare(pos + 20, 5, "\x1b[0m ") == 0 && line.size() >= pos + 25) {
            parsed.colour = colour;
            parsed.time = time;
            parsed.name = line.substr(pos + 14, 6);
            parsed.text = line.substr(pos + 25);
            return parsed;
        }
    } else if (line.size() >= 16 && IsTimeOfDay(line.substr(0, 8)) && line[8] == ' ' &&
               line[15] == ' ') {
        parsed.time = line.substr(0, 8);
        parsed.name = line.substr(9, 6);
        parsed.text = line.substr(16);
        return parsed;
    }
    parsed.text = line;
    return parsed;
}

} // namespace

// A missing key and an empty value both give "", so callers cannot tell them apart.
std::string JournalEntry::Field(const std::string& key) const
{
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

CoreProcess::CoreProcess() : CoreProcess(DVRCORE_BINARY) {}

// The layout under root is bin/ for the copied binary and its plugin folders, work/ as the core's
// working directory, and stdout.log when output goes to a file. mkdtemp creates the folder as
// 0700, so it is opened up afterwards.
CoreProcess::CoreProcess(const std::string& binary)
{
    char pattern[] = "/tmp/dvrcore-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        Fail("mkdtemp");
    }
    root = pattern;
    // Open to every uid, so a core running as an ordinary user can write its files.
    fs::permissions(root, fs::perms::all);
    fs::create_directory(root + "/bin");
    fs::create_directory(WorkDir());
    fs::permissions(WorkDir(), fs::perms::all);
    fs::copy_file(binary, BinaryPath());
    fs::permissions(BinaryPath(), static_cast<fs::perms>(0755));
}

// The order matters here. The reaper blocks until the core exits, so the kill must come before
// joining it. Only then is the zombie reaped. The stream thread is woken and joined before the
// descriptors it polls are closed. The journal is read once the core can no longer add to it.
CoreProcess::~CoreProcess()
{
    if (pid > 0) {
        if (!HasExited()) {
            // Not yet reaped (the reaper only waits with WNOWAIT), so the pid is still ours.
            kill(pid, SIGKILL);
        }
        if (reaperThread.joinable()) {
            reaperThread.join();
        }
        int status = 0;
        // The loop only retries on EINTR. It ends once the zombie that the reaper left in place is
        // collected.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // This write makes the stream thread's poll return even when a stream never reports end of
    // file.
    if (wakePipe[1] >= 0) {
        const char wake = 'x';
        const ssize_t ignored = write(wakePipe[1], &wake, 1);
        (void)ignored;
    }
    if (streamThread.joinable()) {
        streamThread.join();
    }
    for (int* fd : {&terminalMaster, &stderrRead, &wakePipe[0], &wakePipe[1], &testEnd,
                    &exitPipe[0], &exitPipe[1]}) {
        CloseDescriptor(*fd);
    }
    for (const auto& line : JournalLines()) {
        if (line.find(" script-error ") != std::string::npos) {
            ADD_FAILURE() << "test plugin did not understand its script: " << line;
        }
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// The folder is created on demand; create_directories does nothing if it already exists.
std::string CoreProcess::Folder(PluginFolder folder) const
{
    const std::string path =
        root + (folder == PluginFolder::Plugins ? "/bin/plugins" : "/bin/protected-plugins");
    fs::create_directories(path);
    return path;
}

// overwrite_existing lets a test replace a plugin of the same name. An empty script writes
// nothing, so an earlier script for the same stem stays in place.
void CoreProcess::AddPlugin(const std::string& fileName, const std::string& script,
                            PluginFolder folder, PluginBinary binary) const
{
    // A copy, never a link: the loader treats one inode as one library.
    const std::string target = Folder(folder) + "/" + fileName;
    fs::copy_file(PluginSource(binary), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, static_cast<fs::perms>(0755));
    if (!script.empty()) {
        WriteScript(StemOf(fileName), script);
    }
}

void CoreProcess::WriteScript(const std::string& stem, const std::string& script) const
{
    WriteFile("work/" + stem + ".script", script);
}

// Parent folders are created and existing content is truncated. A failed write throws instead of
// leaving the test to read stale data.
void CoreProcess::WriteFile(const std::string& relativePath, const std::string& content) const
{
    const fs::path path = fs::path(root) / relativePath;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Start may be called once per object. It prepares standard output (a pty or stdout.log), the
// stderr, wake and exit pipes, and the optional parent socket. Then it forks, and the child execs
// the copied binary in the work folder.
void CoreProcess::Start(const StartOptions& options)
{
    if (pid > 0) {
        throw std::logic_error("the core was started already");
    }
    outputTarget = options.output;

    int outputFd = -1;
    // With a pty slave as standard output, the core sees a terminal, unlike the stdout.log case.
    if (outputTarget == OutputTarget::Terminal) {
        int slave = -1;
        if (openpty(&terminalMaster, &slave, nullptr, nullptr, nullptr) < 0) {
            Fail("openpty");
        }
        fcntl(terminalMaster, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        // Raw mode: the bytes arrive as the core wrote them ("\n" not turned into "\r\n").
        termios mode{};
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        outputFd = slave;
    } else {
        outputFd =
            open((root + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outputFd < 0) {
            Fail("open stdout.log");
        }
    }
    int errorPipe[2] = {-1, -1};
    // All descriptors are made close-on-exec. In the child, dup2 onto 0 to 2 gives fresh
    // descriptors without the flag, so only those survive exec.
    if (pipe2(errorPipe, O_CLOEXEC) < 0 || pipe2(wakePipe, O_CLOEXEC) < 0 ||
        pipe2(exitPipe, O_CLOEXEC) < 0) {
        Fail("pipe2");
    }
    stderrRead = errorPipe[0];
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd < 0) {
        Fail("open /dev/null");
    }
    if (options.withParent) {
        int ends[2] = {-1, -1};
        // SOCK_SEQPACKET keeps message boundaries, so each send arrives as one recv.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) {
            Fail("socketpair");
        }
        testEnd = ends[0];
        coreEnd = ends[1];
    }

    // Everything the child needs is prepared here: after fork it may only make system calls.
    std::vector<std::string> arguments{BinaryPath()};
    // The PARENT_DESCRIPTOR placeholder is replaced by the number of the core's socket end. For
    // example, with coreEnd 9, {"-x", PARENT_DESCRIPTOR} becomes {bin, "-x", "9"}. With no
    // arguments, the socket number alone is appended.
    for (const auto& argument : options.arguments) {
        arguments.push_back(argument == PARENT_DESCRIPTOR ? std::to_string(coreEnd) : argument);
    }
    if (options.withParent && options.arguments.empty()) {
        arguments.push_back(std::to_string(coreEnd));
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const std::string workDir = WorkDir();
    const bool terminal = outputTarget == OutputTarget::Terminal;
    const int inherited = coreEnd;

    pid = fork();
    if (pid < 0) {
        Fail("fork");
    }
    if (pid == 0) {
        // A blocked mask and ignored dispositions survive exec. Resetting them keeps the core's
        // signal handling independent of the test process, which the stop-signal tests depend on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
            signal(signalNumber, SIG_DFL);
        }
        // A new session without a controlling terminal is required before TIOCSCTTY can make the
        // pty the core's terminal.
        setsid();
        if (terminal) {
            ioctl(outputFd, TIOCSCTTY, 0);
        }
        if (dup2(nullFd, 0) < 0 || dup2(outputFd, 1) < 0 || dup2(errorPipe[1], 2) < 0) {
            // The exit codes tell the failures apart. 125 means setup failed, 126 means beforeExec
            // refused, 127 means execv failed.
            _exit(125);
        }
        // Only 0, 1, 2 and the parent socket reach the core; the socket without FD_CLOEXEC.
        if (inherited >= 0) {
            // For example, with inherited 7, descriptors 3 to 6 and 8 upward are closed. Clearing
            // FD_CLOEXEC then lets the socket survive execv.
            CloseRange(3, static_cast<unsigned>(inherited) - 1);
            CloseRange(static_cast<unsigned>(inherited) + 1, ~0U);
            fcntl(inherited, F_SETFD, 0);
        } else {
            CloseRange(3, ~0U);
        }
        if (chdir(workDir.c_str()) < 0) {
            _exit(125);
        }
        if (options.beforeExec && !options.beforeExec()) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }

    // The parent drops its copies of the child's ends. Otherwise the stderr pipe would never
    // report end of file after the core exits.
    close(outputFd);
    close(errorPipe[1]);
    close(nullFd);
    if (inherited >= 0) {
        close(inherited);
    }
    // Both threads start only after pid is set, because Reap waits on it.
    streamThread = std::thread(&CoreProcess::ReadStreams, this);
    reaperThread = std::thread(&CoreProcess::Reap, this);
}

// poll ignores entries whose descriptor is negative, so in file mode only stderr and the wake pipe
// are watched. The loop ends when both streams are closed. A wake returns at once without setting
// streamsEnded.
void CoreProcess::ReadStreams()
{
    int terminalFd = terminalMaster;
    int errorFd = stderrRead;
    while (terminalFd >= 0 || errorFd >= 0) {
        pollfd fds[3] = {{terminalFd, POLLIN, 0}, {errorFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[2].revents != 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            // Each ready stream gets at most one 4096-byte read per poll round.
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (got <= 0) {
                // End of file, or EIO from the terminal once the core has closed its side.
                (i == 0 ? terminalFd : errorFd) = -1;
            } else {
                (i == 0 ? output : errors).append(buffer, static_cast<std::size_t>(got));
            }
            changed.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    streamsEnded = true;
    changed.notify_all();
}

// The result is rebuilt as a wait-style status so that the W* macros and DescribeStatus work. For
// example, exit 2 becomes 0x200, and SIGKILL becomes 9, or 0x89 with a core dump.
void CoreProcess::Reap()
{
    // WNOWAIT leaves the zombie in place, so the pid cannot be reused before the destructor
    // reaps it: a SIGKILL sent there always reaches the core.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    if (info.si_code == CLD_EXITED) {
        status = (info.si_status & 0xFF) << 8;
    } else {
        status = (info.si_status & 0x7F) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        exited = true;
        exitStatus = status;
    }
    changed.notify_all();
    const char wake = 'x';
    // Nobody reads the exit pipe, so it stays readable. Every later WaitForFileChange sees the
    // exit at once.
    const ssize_t ignored = write(exitPipe[1], &wake, 1);
    (void)ignored;
}

bool CoreProcess::HasExited()
{
    std::lock_guard<std::mutex> lock(mutex);
    return exited;
}

// Nothing is sent before Start. After the exit, the unreaped pid still names the zombie, so a
// signal cannot reach another process.
void CoreProcess::Signal(int signalNumber) const
{
    if (pid > 0) {
        kill(pid, signalNumber);
    }
}

// This returns nullopt when the core was never started or when the timeout passes first.
std::optional<int> CoreProcess::WaitExit(Milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Also wait for the output streams to drain, so Output() and Stderr() are complete.
    if (pid <= 0 || !changed.wait_for(lock, timeout, [this] { return exited && streamsEnded; })) {
        return std::nullopt;
    }
    return exitStatus;
}

bool CoreProcess::WaitForStream(const std::string& text, bool fromStderr, Milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The wait also stops once the streams have ended, since the text can no longer arrive. The
    // final check then decides the result.
    changed.wait_for(lock, timeout, [&] {
        return (fromStderr ? errors : output).find(text) != std::string::npos || streamsEnded;
    });
    return (fromStderr ? errors : output).find(text) != std::string::npos;
}

bool CoreProcess::WaitForOutput(const std::string& text, Milliseconds timeout)
{
    if (outputTarget == OutputTarget::File) {
        // In file mode stdout.log lies directly in root, so root is the folder watched.
        return WaitForFileChange(
            root, [&] { return Output().find(text) != std::string::npos; }, timeout);
    }
    return WaitForStream(text, false, timeout);
}

bool CoreProcess::WaitForStderr(const std::string& text, Milliseconds timeout)
{
    return WaitForStream(text, true, timeout);
}

// In file mode the file is read again on each call, so no lock is needed.
std::string CoreProcess::Output() const
{
    if (outputTarget == OutputTarget::File) {
        return ReadWholeFile(root + "/stdout.log");
    }
    std::lock_guard<std::mutex> lock(mutex);
    return output;
}

std::string CoreProcess::Stderr() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
}

std::vector<LogLine> CoreProcess::LogLines() const
{
    return ParseLogLines(Output());
}

// The text must match exactly, and the first matching line is returned.
std::optional<LogLine> CoreProcess::FindLogLine(const std::string& text) const
{
    for (const auto& line : LogLines()) {
        if (line.text == text) {
            return line;
        }
    }
    return std::nullopt;
}

bool CoreProcess::SendPacket(const std::vector<uint8_t>& packet) const
{
    // This is true only when the whole packet was sent. MSG_NOSIGNAL turns a closed peer into a
    // failed send instead of a SIGPIPE.
    return testEnd >= 0 && send(testEnd, packet.data(), packet.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(packet.size());
}

std::optional<std::vector<uint8_t>> CoreProcess::ReceivePacket(Milliseconds timeout) const
{
    if (testEnd < 0) {
        return std::nullopt;
    }
    pollfd fd{testEnd, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0 || (fd.revents & POLLIN) == 0) {
        return std::nullopt;
    }
    // A 128 KiB buffer is used; a longer seqpacket message would be cut to this size.
    std::vector<uint8_t> packet(2 * 65536);
    const ssize_t got = recv(testEnd, packet.data(), packet.size(), 0);
    if (got <= 0) {
        return std::nullopt;
    }
    packet.resize(static_cast<std::size_t>(got));
    return packet;
}

// Closing the test's end lets the core observe that its parent has gone.
void CoreProcess::CloseParent()
{
    CloseDescriptor(testEnd);
}

std::string CoreProcess::ReadWorkFile(const std::string& name) const
{
    return ReadWholeFile(WorkDir() + "/" + name);
}

bool CoreProcess::WaitForFileChange(const std::function<bool()>& done, Milliseconds timeout)
{
    return WaitForFileChange(WorkDir(), done, timeout);
}

// The watch covers only the given folder, not its subfolders. Each round waits for an event, the
// deadline or the core's exit. It drains the events and then asks done() again. The function
// returns done()'s last answer.
bool CoreProcess::WaitForFileChange(const std::string& directory, const std::function<bool()>& done,
                                    Milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) {
        Fail("inotify_init1");
    }
    inotify_add_watch(watch, directory.c_str(),
                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    bool found = done();
    while (!found) {
        // The exit pipe turns readable when the core has ended: then one last look.
        pollfd fds[2] = {{watch, POLLIN, 0}, {exitPipe[0], POLLIN, 0}};
        // Only when the exit pipe exists (after Start) is it polled alongside the watch.
        const int ready = poll(fds, exitPipe[0] >= 0 ? 2 : 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Drain the events before looking: a write landing after the look then leaves an event
        // for the next poll instead of being drained unseen.
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        found = done();
        // ready 0 means the deadline passed. A readable exit pipe means the core ended, and the
        // look just taken was the last one.
        if (ready <= 0 || fds[1].revents != 0) {
            break;
        }
    }
    close(watch);
    return found;
}

// Only existence counts: an empty file already satisfies the wait.
bool CoreProcess::WaitForWorkFile(const std::string& name, Milliseconds timeout)
{
    const std::string path = WorkDir() + "/" + name;
    return WaitForFileChange([&] { return access(path.c_str(), F_OK) == 0; }, timeout);
}

// A missing journal gives an empty list, and blank lines are dropped.
std::vector<std::string> CoreProcess::JournalLines() const
{
    std::vector<std::string> lines;
    std::istringstream in(ReadWorkFile("journal.log"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The text is split off first because it may contain spaces and '='. For example, "marker raised
// open level=50 text=plugin warning" gives stem "marker", call "raised", words ["open"], and
// fields level="50", text="plugin warning".
std::vector<JournalEntry> CoreProcess::Journal() const
{
    std::vector<JournalEntry> entries;
    for (const auto& line : JournalLines()) {
        JournalEntry entry;
        entry.line = line;
        std::string head = line;
        const auto text = line.find(" text=");
        if (text != std::string::npos) {
            entry.fields["text"] = line.substr(text + 6);
            head = line.substr(0, text);
        }
        std::istringstream tokens(head);
        tokens >> entry.stem >> entry.call;
        for (std::string token; tokens >> token;) {
            const auto equals = token.find('=');
            if (equals == std::string::npos) {
                entry.words.push_back(token);
            } else {
                entry.fields[token.substr(0, equals)] = token.substr(equals + 1);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool CoreProcess::WaitForJournal(const std::string& text, Milliseconds timeout)
{
    return WaitForFileChange(
        [&] { return ReadWorkFile("journal.log").find(text) != std::string::npos; }, timeout);
}

// Colours are stripped so that the report reads cleanly in a test failure message.
std::string CoreProcess::Diagnostics() const
{
    std::ostringstream out;
    out << "--- stdout\n"
        << StripColours(Output()) << "--- stderr\n"
        << Stderr() << "--- journal\n";
    for (const auto& line : JournalLines()) {
        out << line << '\n';
    }
    return out.str();
}

// The 16-byte header is four words: length, target, kind, word. A length of 0 means 16 plus the
// payload size, so "abc" gives 19. A nonzero length is written as given, even when it disagrees
// with the payload.
std::vector<uint8_t> BuildPacket(uint32_t target, uint32_t kind, uint32_t word,
                                 const std::string& payload, uint32_t length)
{
    const uint32_t words[4] = {length != 0 ? length : static_cast<uint32_t>(16 + payload.size()),
                               target, kind, word};
    std::vector<uint8_t> packet(16 + payload.size());
    std::memcpy(packet.data(), words, sizeof words); // host order, as the core reads it
    std::memcpy(packet.data() + 16, payload.data(), payload.size());
    return packet;
}

// Everything from ESC '[' up to and including the next 'm' is dropped. If there is no 'm', the
// rest of the text is dropped. For example, "\x1b[31mred\x1b[0m" gives "red".
std::string StripColours(const std::string& text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < text.size() && text[end] != 'm') {
                ++end;
            }
            i = end;
            continue;
        }
        plain += text[i];
    }
    return plain;
}

// A trailing '\r' is removed before parsing, so "\r\n" line ends parse like "\n".
std::vector<LogLine> ParseLogLines(const std::string& output)
{
    std::vector<LogLine> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(ParseLogLine(line));
    }
    return lines;
}

// For example, 0x200 gives "exit 2" and 9 gives "signal 9".
std::string DescribeStatus(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// Stems are listed in journal order, once per matching entry, so repeats are kept.
std::vector<std::string> StemsOf(const std::vector<JournalEntry>& journal, const std::string& call)
{
    std::vector<std::string> stems;
    for (const auto& entry : journal) {
        if (entry.call == call) {
            stems.push_back(entry.stem);
        }
    }
    return stems;
}

std::vector<std::string> CallsOf(const std::vector<JournalEntry>& journal, const std::string& stem)
{
    std::vector<std::string> calls;
    for (const auto& entry : journal) {
        if (entry.stem == stem) {
            calls.push_back(entry.call);
        }
    }
    return calls;
}

// This returns the position of the first entry with this stem and call, or -1 when there is none.
int IndexOf(const std::vector<JournalEntry>& journal, const std::string& stem,
            const std::string& call)
{
    for (std::size_t i = 0; i < journal.size(); ++i) {
        if (journal[i].stem == stem && journal[i].call == call) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// This counts every entry with this stem and call, so repeated calls are all counted.
int CountCalls(const std::vector<JournalEntry>& journal, const std::string& stem,
               const std::string& call)
{
    return static_cast<int>(std::count_if(journal.begin(), journal.end(), [&](const auto& entry) {
        return entry.stem == stem && entry.call == call;
    }));
}

} // namespace coretest
