// What the report of a fatal signal needs to know: where the core's and each plugin's code lies,
// and what each thread of the core is. Recorded as they come and go; read by the signal handler,
// which may neither lock nor allocate.
#pragma once

#include <cstddef>
#include <cstdint>

/// Records the executable code of the loaded object `handle` under `name`, its file name (the
/// first 63 bytes are kept). A null `name` is the core itself.
void RecordCode(void* handle, const char* name);
/// Forgets the code of `handle`; called before the object is unmapped.
void ForgetCode(void* handle);

/// Names the calling thread in crash reports: `role` ("worker of", "reader of", "request thread
/// of") followed by `plugin` when given, or `role` alone ("dvrcore-io"). Both must stay valid
/// while the thread runs.
void NameThreadForCrashes(const char* role, const char* plugin = nullptr);

/// An alternate signal stack for the calling thread while it lives, so that the report of a
/// stack overflow has a stack to run on. Does nothing when none can be had.
class CrashStack {
public:
    CrashStack();
    CrashStack(const CrashStack&) = delete;
    CrashStack& operator=(const CrashStack&) = delete;
    CrashStack(CrashStack&&) = delete;
    CrashStack& operator=(CrashStack&&) = delete;
    ~CrashStack();

private:
    void* memory = nullptr;
    std::size_t size = 0;
};

// Async-signal-safe readers, for the handler.
/// Finds the recorded object whose code holds `address`: its name (null: the core) and the
/// address's offset from the object's load address. False when none holds it.
bool FindCode(uintptr_t address, const char*& name, uintptr_t& offset);
/// The calling thread's role and plugin, as NameThreadForCrashes left them (null when never set).
void ThreadNameForCrashes(const char*& role, const char*& plugin);
