// plugin_inspect: loads one plugin file the way the core does and prints what it declares, or
// goes through a core's folder and prints what the core will make of its plugins.
//
//   plugin_inspect [--no-unload] <plugin.so>
//   plugin_inspect [--no-unload] <folder>
//
// One file: the file is mapped with dlopen(RTLD_NOW) and its "Load" called with an event entry
// of our own, which prints every event the plugin raises during Load. Then the answer is
// printed: identifier, name, masks per class bit, flags and exported entries; then Unload is
// called (unless --no-unload) and the file unmapped. No worker thread, Open or Close: the
// plugin is only looked at. Build it for the plugin's architecture (the i386 tree for the
// product's plugins).
//
// A folder: the core's program folder (with plugins/ and protected-plugins/ beside the program),
// or an installation prefix holding lib/dvrcore/. Every plugin file is looked at in the core's
// load order and loaded as above, all of them kept mapped until the end, as the core keeps them;
// then the report: the load order with what becomes of each file, the plugin list, the close
// order, the module numbers the parent's packets go by, and the subscriptions (folder_report.h).
//
// Exit status, one file: 0 the core would load the plugin; 1 bad usage or the loader refused
// the file (dlerror's text is printed); 2 no "Load"; 3 Load failed; 4 the core would refuse its
// id. A folder: 0 the core would load every file looked at; 1 bad usage or no core's folder;
// 5 some file would fail to load or be refused.
#include "tools/plugin_inspect/folder_report.h"
#include "tools/plugin_inspect/plugin_load.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

int InspectFile(const char* path, bool unload)
{
    // A path without a slash would be searched for like a library; the core always gives one.
    std::string fullPath = std::strchr(path, '/') != nullptr ? path : std::string("./") + path;
    std::printf("file          %s\n", fullPath.c_str());
    void* handle = dlopen(fullPath.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        const char* text = dlerror();
        std::printf("refused       %s\n", text != nullptr ? text : "");
        std::fprintf(stderr, "%s\n", text != nullptr ? text : "dlopen failed");
        return 1;
    }
    PluginEntry entries[ENTRY_COUNT] = {};
    LookUpEntries(handle, entries);
    std::string exported;
    std::string missing;
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        (entries[i] != nullptr ? exported : missing) += std::string(" ") + ENTRY_NAMES[i];
    }
    std::printf("name          %s\n", PluginName(fullPath).c_str());
    std::printf("exports      %s\n", exported.c_str());
    std::printf("missing      %s\n", missing.empty() ? " -" : missing.c_str());
    if (entries[0] == nullptr) {
        std::printf("refused       no \"Load\": the core unmaps the file (missing symbol)\n");
        dlclose(handle);
        return 2;
    }

    _LoadParmsOut out{};
    const int32_t result = CallLoad(entries[0], out, RaisedEvents::Print);
    std::printf("load          result %ld error %ld, %d event(s) raised\n",
                static_cast<long>(result), static_cast<long>(out.error), RaisedEventCount());
    if (result != 0 || out.error != 0) {
        std::printf("refused       Load failed: the core unmaps the file\n");
        dlclose(handle);
        return 3;
    }
    std::printf("id            0x%08lX (module 0x%03lX)\n", static_cast<unsigned long>(out.id),
                static_cast<unsigned long>((out.id >> 16) & 0xFFFu));
    for (int i = 0; i < EVENT_MASK_COUNT; ++i) {
        std::printf("mask 0x%04lX   0x%08lX\n", static_cast<unsigned long>(EVENT_MASK_CLASS_BIT(i)),
                    static_cast<unsigned long>(out.eventMasks[i]));
    }
    std::printf("workerThread  %d\n", out.workerThread);
    std::printf("asyncReader   %d\n", out.asyncReader);
    std::printf("acceptsWrite  %d\n", out.acceptsWrite);
    // What the core makes of flags without the entry behind them.
    if (out.workerThread != 0 && entries[7] == nullptr) {
        std::printf("note          workerThread without \"IOCTL\": no worker thread\n");
    }
    if (out.asyncReader != 0 && entries[4] == nullptr) {
        std::printf("note          asyncReader without \"Read\": no reader thread, no requests\n");
    }
    if (out.acceptsWrite != 0 && entries[5] == nullptr) {
        std::printf("note          acceptsWrite without \"Write\": no routed events\n");
    }
    int status = 0;
    if (out.id == CORE_SOURCE_ID) {
        std::printf("refused       id 0x%08lX is the core's own: \"already loaded\"\n",
                    static_cast<unsigned long>(out.id));
        status = 4;
    }
    if (unload && entries[1] != nullptr) {
        int32_t error = 0;
        const int32_t unloaded = CallUnload(entries[1], error);
        std::printf("unload        result %ld error %ld\n", static_cast<long>(unloaded),
                    static_cast<long>(error));
    }
    dlclose(handle);
    return status;
}

bool IsFolder(const char* path)
{
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

int main(int argc, char** argv)
{
    bool unload = true;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-unload") == 0) {
            unload = false;
        } else if (argv[i][0] == '-' || path != nullptr) {
            path = nullptr;
            break;
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) {
        std::fprintf(stderr,
                     "usage: %s [--no-unload] <plugin.so>\n       %s [--no-unload] <folder>\n",
                     argv[0], argv[0]);
        return 1;
    }
    if (IsFolder(path)) {
        return ReportFolder(path, unload);
    }
    return InspectFile(path, unload);
}
