// The fatal signal handler. It may neither lock nor allocate: the line is built by hand in a
// static buffer and written with write() and send(), the only calls it makes besides backtrace(),
// which is loaded before the first signal can come.
#include "core/crash_report.h"

#include "plugins/crash_context.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int BACKTRACE_DEPTH = 32;
constexpr int SYSLOG_CRITICAL_USER = 8 + 2; // LOG_USER | LOG_CRIT

int syslogSocket = -1;
bool consoleIsTerminal = false;

/// A line under construction in a fixed buffer; what does not fit is dropped.
class Line {
public:
    void Text(const char* text)
    {
        while (*text != '\0' && length < sizeof buffer - 1) {
            buffer[length++] = *text++;
        }
    }
    void Hex(uintptr_t value)
    {
        char digits[2 * sizeof value];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        Text("0x");
        while (count > 0 && length < sizeof buffer - 1) {
            buffer[length++] = digits[--count];
        }
    }
    void Decimal(unsigned value, int width = 1)
    {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || count < width);
        while (count > 0 && length < sizeof buffer - 1) {
            buffer[length++] = digits[--count];
        }
    }
    const char* Data() const { return buffer; }
    std::size_t Length() const { return length; }

private:
    char buffer[512] = {};
    std::size_t length = 0;
};

const char* SignalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

uintptr_t ProgramCounter(const void* context)
{
    const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__i386__)
    return static_cast<uintptr_t>(machine->gregs[REG_EIP]);
#elif defined(__x86_64__)
    return static_cast<uintptr_t>(machine->gregs[REG_RIP]);
#else
    (void)machine;
    return 0;
#endif
}

/// Where the code that was running lies: the faulting instruction when it is the core's or a
/// plugin's, else the innermost return address that is (a plugin calling abort() returns into
/// libc's abort first).
void AppendCode(Line& line, uintptr_t pc)
{
    const char* name = nullptr;
    uintptr_t offset = 0;
    bool found = FindCode(pc, name, offset);
    if (!found) {
        void* frames[BACKTRACE_DEPTH];
        const int depth = backtrace(frames, BACKTRACE_DEPTH);
        // The first frames are this handler's own, in the core, up to the signal's trampoline.
        int frame = 0;
        while (frame < depth &&
               FindCode(reinterpret_cast<uintptr_t>(frames[frame]), name, offset) &&
               name == nullptr) {
            ++frame;
        }
        for (; frame < depth && !found; ++frame) {
            found = FindCode(reinterpret_cast<uintptr_t>(frames[frame]), name, offset);
        }
    }
    if (!found) {
        line.Text("in neither the core nor a plugin, at ");
        line.Hex(pc);
        return;
    }
    if (name == nullptr) {
        line.Text("in the core at offset ");
    } else {
        line.Text("in plugin ");
        line.Text(name);
        line.Text(" at offset ");
    }
    line.Hex(offset);
}

void AppendThread(Line& line)
{
    const char* role = nullptr;
    const char* plugin = nullptr;
    ThreadNameForCrashes(role, plugin);
    if (role == nullptr) {
        // A thread the core did not start: a plugin's own, named by the kernel's name of it.
        char name[17] = {};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        line.Text("thread ");
        line.Text(name);
        return;
    }
    line.Text(role);
    if (plugin != nullptr) {
        line.Text(" ");
        line.Text(plugin);
    }
}

void WriteAll(int descriptor, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(descriptor, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void OnFatalSignal(int signalNumber, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    Line text;
    text.Text("fatal signal ");
    text.Text(SignalName(signalNumber));
    if (signalNumber != SIGABRT && info != nullptr && info->si_code > 0) {
        text.Text(" at address ");
        text.Hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    text.Text(" on ");
    AppendThread(text);
    text.Text(", ");
    AppendCode(text, context != nullptr ? ProgramCounter(context) : 0);

    if (syslogSocket >= 0) {
        Line message;
        message.Text("<");
        message.Decimal(SYSLOG_CRITICAL_USER);
        message.Text(">dvrcore: ");
        message.Text(text.Data());
        send(syslogSocket, message.Data(), message.Length(), MSG_NOSIGNAL);
    }
    if (consoleIsTerminal) {
        // The console's form of an error line: UTC time, the source "core", in red.
        const unsigned secondOfDay = static_cast<unsigned>(std::time(nullptr) % 86400);
        Line console;
        console.Text("\x1b[31m");
        console.Decimal(secondOfDay / 3600, 2);
        console.Text(":");
        console.Decimal(secondOfDay / 60 % 60, 2);
        console.Text(":");
        console.Decimal(secondOfDay % 60, 2);
        console.Text("\x1b[36m core  \x1b[0m ");
        console.Text(text.Data());
        console.Text("\n");
        WriteAll(STDOUT_FILENO, console.Data(), console.Length());
    }
    errno = savedErrno;
    // The handler was reset to the default action as it was entered. A fault comes back as soon
    // as the instruction runs again, abort() raises the signal once more, and a signal that was
    // sent is raised here; each then takes its default action.
    if (info == nullptr || info->si_code <= 0) {
        raise(signalNumber);
    }
}

void OpenSyslogSocket()
{
    const int descriptor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return;
    }
    syslogSocket = descriptor;
}

} // namespace

void InstallCrashReport()
{
    RecordCode(nullptr, nullptr);
    consoleIsTerminal = isatty(STDOUT_FILENO) != 0;
    OpenSyslogSocket();
    // backtrace() loads the unwinder on its first call, which allocates: make that call now.
    void* frames[1];
    backtrace(frames, 1);
    for (int signalNumber : CRASH_SIGNALS) {
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}
