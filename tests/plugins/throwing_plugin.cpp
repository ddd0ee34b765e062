// tests/plugins/throwing_plugin.cpp: a C++ plugin that throws out of the entries its script names
// and hands the core null event records, to show that neither brings the core down.
//
// Script "<stem>.script" in the working directory, one "<key> <value>" per line:
//   id <hex>            the plugin's id (default 0x7200000)
//   throw <call>        throw std::runtime_error("<stem> threw in <call>") from that call, every
//                       time: load, open, close, unload, write, config, ipc, worker, reader,
//                       request
//   throw_int <call>    throw an int instead (not a standard exception)
//   worker 1            ask for a worker thread      reader 1  ask for a reader thread
//   raise 1             Open raises two class-0x2 events to every plugin, one configuration
//                       document and one request broadcast
//   null 1              Open calls the event entry with a null input record, a null output record
//                       and both null, and journals the results: "null in=<r> out=<r> both=<r>"
// Every call journals "<stem> <Call>" first (capitalised: "<stem> Open"); long-running worker and
// reader calls return at Close.
#include "plugins/plugin_abi.h"
extern "C" {
#include "tests/plugins/journal.h"
}

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

struct State {
    std::string stem;
    uint32_t id = 0x7200000u;
    std::set<std::string> throws;
    std::set<std::string> throwsInt;
    bool worker = false;
    bool reader = false;
    bool raise = false;
    bool nullRecords = false;
    EventEntry eventEntry = nullptr;
    std::atomic<bool> closing{false};
};

State& plugin()
{
    static State state;
    return state;
}

void ReadScript()
{
    Dl_info info{};
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&ReadScript), &info) != 0 && info.dli_fname != nullptr) {
        path = info.dli_fname;
    }
    std::string stem = path.substr(path.rfind('/') + 1);
    const auto dot = stem.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        stem.resize(dot);
    }
    plugin().stem = stem;
    JournalSetStem(plugin().stem.c_str());
    FILE* script = std::fopen((stem + ".script").c_str(), "re");
    if (script == nullptr) {
        return;
    }
    char key[64];
    char value[64];
    while (std::fscanf(script, "%63s %63s", key, value) == 2) {
        const std::string name = key;
        if (name == "id") {
            plugin().id = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
        } else if (name == "throw") {
            plugin().throws.insert(value);
        } else if (name == "throw_int") {
            plugin().throwsInt.insert(value);
        } else if (name == "worker") {
            plugin().worker = std::strcmp(value, "1") == 0;
        } else if (name == "reader") {
            plugin().reader = std::strcmp(value, "1") == 0;
        } else if (name == "raise") {
            plugin().raise = std::strcmp(value, "1") == 0;
        } else if (name == "null") {
            plugin().nullRecords = std::strcmp(value, "1") == 0;
        }
    }
    std::fclose(script);
}

// Journals the call, then throws when the script says so.
void Enter(const char* call)
{
    std::string name = call; // journaled capitalised, as the scripted test plugin names calls
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    Journal("%s", name.c_str());
    if (plugin().throws.count(call) != 0) {
        throw std::runtime_error(plugin().stem + " threw in " + call);
    }
    if (plugin().throwsInt.count(call) != 0) {
        throw 42;
    }
}

int32_t Raise(uint32_t sourceId, uint32_t eventClass, uint32_t dataType, const char* text,
              uint32_t requestId = 0)
{
    _EventParmsIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.sourceId = sourceId;
    in.eventClass = eventClass;
    in.dataType = dataType;
    in.requestId = requestId;
    in.data = const_cast<char*>(text);
    in.dataLength = static_cast<uint32_t>(std::strlen(text));
    _EventParmsOut out{sizeof out, 1, -99};
    plugin().eventEntry(&in, &out);
    return out.result;
}

void WaitForClose()
{
    while (!plugin().closing.load()) {
        usleep(10000);
    }
}

} // namespace

extern "C" {

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    ReadScript();
    plugin().eventEntry = in->eventEntry;
    Enter("load");
    out->id = plugin().id;
    out->eventMasks[1] = 0xFFFFFFFFu; // class 0x2 alone: never the core's own log lines
    out->workerThread = plugin().worker ? 1 : 0;
    out->asyncReader = plugin().reader ? 1 : 0;
    out->acceptsWrite = 1;
    return 0;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn*, _OpenParmsOut*)
{
    if (plugin().nullRecords) {
        _EventParmsIn in{};
        in.size = sizeof in;
        in.version = 1;
        in.sourceId = plugin().id;
        in.eventClass = 0x2u;
        _EventParmsOut out{sizeof out, 1, -99};
        const int32_t noIn = plugin().eventEntry(nullptr, &out);
        const int32_t noOut = plugin().eventEntry(&in, nullptr);
        const int32_t neither = plugin().eventEntry(nullptr, nullptr);
        Journal("null in=%d out=%d both=%d result=%d", noIn, noOut, neither, out.result);
    }
    if (plugin().raise) {
        Raise(plugin().id, 0x2u, 0, "first");
        Raise(plugin().id, 0x2u, 0, "second");
        Raise(plugin().id, EVENT_CLASS_CONFIG, EVENT_DATA_XML, "<config/>");
        Raise(0, 0x2u, 0, "request", 7);
    }
    Enter("open");
    return 0;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn*, _CloseParmsOut*)
{
    plugin().closing.store(true);
    Enter("close");
    return 0;
}

PLUGIN_EXPORT int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*)
{
    Enter("unload");
    return 0;
}

PLUGIN_EXPORT int32_t Read(_ReadParmsIn* in, _ReadParmsOut*)
{
    if (in->requestId != 0) {
        Enter("request");
        return 0;
    }
    Enter("reader");
    WaitForClose();
    return 0;
}

PLUGIN_EXPORT int32_t Write(_WriteParmsIn*, _WriteParmsOut*)
{
    Enter("write");
    return 0;
}

PLUGIN_EXPORT int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut*)
{
    switch (in->command) {
    case IOCTL_WORKER_THREAD:
        Enter("worker");
        WaitForClose();
        return 0;
    case IOCTL_UPDATE_CONFIG:
        Enter("config");
        return 0;
    case IOCTL_IPC:
        Enter("ipc");
        return 0;
    default:
        return 0;
    }
}

} // extern "C"
