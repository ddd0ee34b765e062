// HarnessInspect: a plugin file's architecture and its Load answer, learnt in a child process.
#include "dvrcore/harness.h"
#include "plugins/plugin_calls.h"
#include "plugins/plugin_info.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// poll waits at most this long for the child's answer; past it the child is killed and the text
// reports 10 seconds (10000 / 1000).
constexpr int LOAD_TIME_LIMIT_MS = 10000;
constexpr uint32_t MACHINE_I386 = 3;
constexpr uint32_t MACHINE_X86_64 = 62;

/// What the child sends back through its pipe in one write.
struct ChildAnswer {
    // 0 when Load was never called, because dlopen failed or no "Load" resolved; `text` then says
    // which.
    int32_t loaded; // 1: Load was called
    int32_t loadResult;
    uint32_t exports;
    uint32_t raised;
    _LoadParmsOut answer;
    char text[400];
};

// Counts AcceptEvent calls that passed the null check, so only calls with both records count.
uint32_t raisedInLoad = 0; // the child's only thread calls Load

/// The event entry of the child: takes everything, as the core's queue would during Load.
int32_t AcceptEvent(_EventParmsIn* in, _EventParmsOut* out) noexcept
{
    if (in == nullptr || out == nullptr) {
        return -1;
    }
    ++raisedInLoad;
    // Only payloads of this class are freed here; data of every other class is left alone.
    if (in->eventClass == EVENT_CLASS_TO_PARENT) {
        std::free(in->data); // the core's from this call on; there is no parent here
    }
    out->result = EVENT_RESULT_ACCEPTED;
    return 0;
}

// The machine number decides first; `elfClass` only matters for other machines, e.g. class 64 with
// a machine other than 3 or 62 gives "64-bit, not x86".
const char* Architecture(uint32_t elfClass, uint32_t machine)
{
    if (machine == MACHINE_I386) {
        return "i386";
    }
    if (machine == MACHINE_X86_64) {
        return "x86-64";
    }
    return elfClass == 64 ? "64-bit, not x86" : "32-bit, not x86";
}

[[noreturn]] void RunChild(const char* path, int answerPipe)
{
    ChildAnswer answer{};
    // RTLD_NOW resolves every symbol at once, so an unresolved reference fails here with the
    // loader's text instead of during a later call.
    void* handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr) {
        const char* text = dlerror();
        std::snprintf(answer.text, sizeof answer.text, "the loader refused it: %s",
                      text != nullptr ? text : "");
    } else {
        static const char* const NAMES[] = {"Load", "Unload", "Open", "Close",
                                            "Read", "Write",  "Seek", "IOCTL"};
        // Bit i of `exports` is set when NAMES[i] resolves: a plugin exporting only Load and IOCTL
        // gives 1 | 1 << 7 = 0x81.
        for (uint32_t i = 0; i < 8; ++i) {
            if (dlsym(handle, NAMES[i]) != nullptr) {
                answer.exports |= 1u << i;
            }
        }
        auto load = reinterpret_cast<PluginEntry>(dlsym(handle, "Load"));
        if (load == nullptr) {
            std::snprintf(answer.text, sizeof answer.text,
                          "it exports no \"Load\": the core refuses it (missing symbol)");
        } else {
            // The records as the core's Load wrapper builds them.
            auto in = MakeRecord<_LoadParmsIn>(3);
            in.eventEntry = AcceptEvent;
            answer.answer = MakeRecord<_LoadParmsOut>();
            answer.loadResult = CallEntry(load, in, answer.answer);
            answer.loaded = 1;
            answer.raised = raisedInLoad;
        }
    }
    // One write of the whole record; the parent counts only a read of exactly sizeof(ChildAnswer)
    // as an answer, so a short write reads as no answer.
    const ssize_t ignored = write(answerPipe, &answer, sizeof answer);
    (void)ignored;
    // _exit skips atexit handlers and stdio flushing, so the child runs none of the parent's
    // cleanup.
    _exit(0);
}

} // namespace

int32_t HarnessInspect(const char* path, HarnessPluginFile* file)
{
    // `size` is kept across the memset, so the caller's declared size survives the clearing.
    if (path == nullptr || file == nullptr || file->size < sizeof(HarnessPluginFile)) {
        return HARNESS_ERROR;
    }
    const uint32_t size = file->size;
    std::memset(file, 0, sizeof *file);
    file->size = size;
    file->hostClass = sizeof(void*) == 4 ? 32 : 64;

    unsigned char header[20] = {};
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        const int err = errno;
        std::snprintf(file->text, sizeof file->text, "cannot open %s: %s", path,
                      std::strerror(err));
        return HARNESS_NOT_LOADED;
    }
    const ssize_t got = read(descriptor, header, sizeof header);
    close(descriptor);
    // All 20 bytes are needed because the machine sits in bytes 18 and 19; a shorter file is
    // reported as having no ELF header.
    if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "\177ELF", 4) != 0) {
        std::snprintf(file->text, sizeof file->text, "%s is not a shared object (no ELF header)",
                      path);
        return HARNESS_NOT_LOADED;
    }
    // Any class byte other than 1 or 2 gives 0, which never equals `hostClass` and so ends in
    // HARNESS_WRONG_ARCH.
    file->elfClass = header[4] == 1 ? 32 : header[4] == 2 ? 64 : 0;
    // Read low byte first: bytes 0x3E, 0x00 give 62.
    file->machine = static_cast<uint32_t>(header[18]) | static_cast<uint32_t>(header[19]) << 8;
    const uint32_t hostMachine = file->hostClass == 32 ? MACHINE_I386 : MACHINE_X86_64;
    if (file->elfClass != file->hostClass || file->machine != hostMachine) {
        std::snprintf(file->text, sizeof file->text,
                      "this is a %u-bit plugin (%s) and this process is %u-bit (%s): a %u-bit core "
                      "cannot load it",
                      file->elfClass, Architecture(file->elfClass, file->machine), file->hostClass,
                      Architecture(file->hostClass, hostMachine), file->hostClass);
        return HARNESS_WRONG_ARCH;
    }

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        const int err = errno;
        std::snprintf(file->text, sizeof file->text, "cannot make a pipe: %s", std::strerror(err));
        return HARNESS_NOT_LOADED;
    }
    // A name without a slash is a file here, as for open above; dlopen would look for it in the
    // library path instead.
    const std::string loadPath =
        std::strchr(path, '/') != nullptr ? path : "./" + std::string(path);
    std::fflush(nullptr); // the child must not write out the parent's buffers again
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        // RunChild never returns, so the child never reaches the parent's code below.
        RunChild(loadPath.c_str(), pipeEnds[1]);
    }
    // With the write end closed here, a child that dies without writing makes poll report the pipe
    // readable and read return 0, instead of waiting out the limit.
    close(pipeEnds[1]);
    if (child < 0) {
        const int err = errno;
        close(pipeEnds[0]);
        std::snprintf(file->text, sizeof file->text, "cannot start a process: %s",
                      std::strerror(err));
        return HARNESS_NOT_LOADED;
    }
    ChildAnswer answer{};
    pollfd readable{pipeEnds[0], POLLIN, 0};
    int ready = 0;
    // An interrupted poll restarts with the full limit, so the total wait can exceed it.
    do {
        ready = poll(&readable, 1, LOAD_TIME_LIMIT_MS);
    } while (ready < 0 && errno == EINTR);
    const bool answered = ready > 0 && read(pipeEnds[0], &answer, sizeof answer) ==
                                           static_cast<ssize_t>(sizeof answer);
    close(pipeEnds[0]);
    // Only a timeout needs the kill; otherwise the child has written and is exiting, or has
    // already ended.
    if (ready == 0) {
        kill(child, SIGKILL);
    }
    int status = 0;
    // The child is reaped in every case after a successful fork, and `status` then tells a signal
    // from an ordinary exit.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!answered) {
        if (ready == 0) {
            std::snprintf(file->text, sizeof file->text, "Load did not return within %d seconds",
                          LOAD_TIME_LIMIT_MS / 1000);
        } else if (WIFSIGNALED(status)) {
            std::snprintf(file->text, sizeof file->text,
                          "the plugin crashed while being loaded (signal %d, %s)", WTERMSIG(status),
                          strsignal(WTERMSIG(status)));
        } else {
            // Reached when the child exited normally without a full answer, e.g. by calling exit
            // inside Load.
            std::snprintf(file->text, sizeof file->text, "the plugin ended the process in Load");
        }
        return HARNESS_NOT_LOADED;
    }
    file->exports = answer.exports;
    file->loadResult = answer.loadResult;
    file->loadAnswer = answer.answer;
    file->raisedInLoad = answer.raised;
    std::snprintf(file->text, sizeof file->text, "%s", answer.text);
    // The child's own text, copied above, explains why Load was not called.
    if (answer.loaded == 0) {
        return HARNESS_NOT_LOADED;
    }
    // A nonzero return or error replaces the child's text, since the plugin would be unloaded
    // straight after Load.
    if (answer.loadResult != 0 || answer.answer.error != 0) {
        std::snprintf(file->text, sizeof file->text,
                      "Load returned %d with error %d: the core unloads it at once",
                      static_cast<int>(answer.loadResult), static_cast<int>(answer.answer.error));
        return HARNESS_NOT_LOADED;
    }
    return HARNESS_OK;
}
