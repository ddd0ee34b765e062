// The code ranges and thread names crash reports use.
#include "plugins/crash_context.h"

#include <atomic>
#include <cstring>

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>

namespace {

/// One executable segment of a loaded object. `end` is written last and cleared first: a range
/// with `end` 0 is free, and the handler reads the others only after a non-zero `end`.
struct CodeRange {
    std::atomic<uintptr_t> end{0};
    std::atomic<uintptr_t> start{0};
    std::atomic<uintptr_t> base{0};
    std::atomic<void*> handle{nullptr};
    bool isCore = false;
    char name[64] = {};
};

// Plugins have one or two executable segments each; far more than any installation loads.
constexpr std::size_t MAX_CODE_RANGES = 512;
CodeRange codeRanges[MAX_CODE_RANGES];

thread_local const char* threadRole = nullptr;
thread_local const char* threadPlugin = nullptr;

constexpr std::size_t CRASH_STACK_SIZE = 64 * 1024;

struct Search {
    const char* path; // the object's name as the loader has it; "" for the executable
    void* handle;
    const char* name;
};

void Record(void* handle, const char* name, uintptr_t base, uintptr_t start, uintptr_t end)
{
    for (CodeRange& range : codeRanges) {
        uintptr_t expected = 0;
        // Claim a free range by its start first, so that two threads cannot take the same one.
        if (range.end.load(std::memory_order_acquire) == 0 &&
            range.start.compare_exchange_strong(expected, start, std::memory_order_acq_rel)) {
            range.base.store(base, std::memory_order_relaxed);
            range.handle.store(handle, std::memory_order_relaxed);
            range.isCore = name == nullptr;
            if (name != nullptr) {
                std::strncpy(range.name, name, sizeof range.name - 1);
                range.name[sizeof range.name - 1] = '\0';
            }
            range.end.store(end, std::memory_order_release);
            return;
        }
    }
    // Full: that object's crashes are reported without its name.
}

int RecordSegments(dl_phdr_info* info, std::size_t, void* data)
{
    const auto* search = static_cast<const Search*>(data);
    const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (std::strcmp(path, search->path) != 0) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
            const uintptr_t start = info->dlpi_addr + header.p_vaddr;
            Record(search->handle, search->name, info->dlpi_addr, start, start + header.p_memsz);
        }
    }
    return 1; // found: stop
}

} // namespace

void RecordCode(void* handle, const char* name)
{
    Search search{"", handle, name};
    if (name != nullptr) {
        link_map* map = nullptr;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
            map->l_name == nullptr) {
            return;
        }
        search.path = map->l_name;
    }
    dl_iterate_phdr(RecordSegments, &search);
}

void ForgetCode(void* handle)
{
    for (CodeRange& range : codeRanges) {
        if (range.end.load(std::memory_order_acquire) != 0 &&
            range.handle.load(std::memory_order_relaxed) == handle) {
            range.end.store(0, std::memory_order_release);
            range.start.store(0, std::memory_order_release);
        }
    }
}

bool FindCode(uintptr_t address, const char*& name, uintptr_t& offset)
{
    for (const CodeRange& range : codeRanges) {
        const uintptr_t end = range.end.load(std::memory_order_acquire);
        if (end != 0 && address >= range.start.load(std::memory_order_relaxed) && address < end) {
            name = range.isCore ? nullptr : range.name;
            offset = address - range.base.load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

void NameThreadForCrashes(const char* role, const char* plugin)
{
    threadRole = role;
    threadPlugin = plugin;
}

void ThreadNameForCrashes(const char*& role, const char*& plugin)
{
    role = threadRole;
    plugin = threadPlugin;
}

CrashStack::CrashStack()
{
    void* stack = mmap(nullptr, CRASH_STACK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return;
    }
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = CRASH_STACK_SIZE;
    if (sigaltstack(&alternate, nullptr) != 0) {
        munmap(stack, CRASH_STACK_SIZE);
        return;
    }
    memory = stack;
    size = CRASH_STACK_SIZE;
}

CrashStack::~CrashStack()
{
    if (memory == nullptr) {
        return;
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, size);
}
