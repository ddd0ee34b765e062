// plugin_inspect: loads one plugin file the way the core does and prints what it declares.
//
//   plugin_inspect [--no-unload] <plugin.so>
//
// The file is mapped with dlopen(RTLD_NOW) and its "Load" called with an event entry of our own,
// which prints every event the plugin raises during Load. Then the answer is printed: identifier,
// name, masks per class bit, flags and exported entries; then Unload is called (unless
// --no-unload) and the file unmapped. No worker thread, Open or Close: the plugin is only
// looked at. Build it for the plugin's architecture (the i386 tree for the product's plugins).
//
// Exit status: 0 the core would load the plugin; 1 bad usage or the loader refused the file
// (dlerror's text is printed); 2 no "Load"; 3 Load failed; 4 the core would refuse its id.
#include "plugins/plugin_abi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>

namespace {

constexpr const char* ENTRY_NAMES[] = {"Load", "Unload", "Open", "Close",
                                       "Read", "Write",  "Seek", "IOCTL"};

int eventCount = 0; // main thread only: the plugin raises during Load, on our thread

/// The file stem, lower-cased, as the core names the plugin in its log.
std::string PluginName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        name.erase(dot);
    }
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

/// The text of an event's payload, bounded by its length, for printing.
std::string PayloadText(const _EventParmsIn& in)
{
    if (in.data == nullptr || in.dataLength == 0 ||
        (in.dataType & (EVENT_DATA_TEXT | EVENT_DATA_XML)) == 0) {
        return {};
    }
    const char* text = static_cast<const char*>(in.data);
    return " \"" + std::string(text, strnlen(text, in.dataLength)) + "\"";
}

extern "C" int32_t InspectorEventEntry(_EventParmsIn* in, _EventParmsOut* out) noexcept
{
    ++eventCount;
    std::printf("event         class 0x%04lX dataType 0x%08lX source 0x%08lX request %lu level "
                "%ld length %lu%s\n",
                static_cast<unsigned long>(in->eventClass),
                static_cast<unsigned long>(in->dataType), static_cast<unsigned long>(in->sourceId),
                static_cast<unsigned long>(in->requestId), static_cast<long>(in->level),
                static_cast<unsigned long>(in->dataLength), PayloadText(*in).c_str());
    if (in->eventClass == EVENT_CLASS_TO_PARENT) {
        std::free(in->data); // the core would own it; here nobody sends it
    }
    out->result = EVENT_RESULT_ACCEPTED;
    return 0;
}

template <typename R> R MakeRecord(uint32_t version = 1)
{
    R record{};
    record.size = sizeof(R);
    record.version = version;
    return record;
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
        std::fprintf(stderr, "usage: %s [--no-unload] <plugin.so>\n", argv[0]);
        return 1;
    }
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
    PluginEntry entries[8] = {};
    std::string exported;
    std::string missing;
    for (int i = 0; i < 8; ++i) {
        entries[i] = reinterpret_cast<PluginEntry>(dlsym(handle, ENTRY_NAMES[i]));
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

    auto in = MakeRecord<_LoadParmsIn>(3);
    in.context = nullptr;
    in.eventEntry = InspectorEventEntry;
    auto out = MakeRecord<_LoadParmsOut>();
    const int32_t result = entries[0](&in, &out);
    std::printf("load          result %ld error %ld, %d event(s) raised\n",
                static_cast<long>(result), static_cast<long>(out.error), eventCount);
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
        auto unloadIn = MakeRecord<_UnloadParmsIn>();
        auto unloadOut = MakeRecord<_UnloadParmsOut>();
        const int32_t unloaded = entries[1](&unloadIn, &unloadOut);
        std::printf("unload        result %ld error %ld\n", static_cast<long>(unloaded),
                    static_cast<long>(unloadOut.error));
    }
    dlclose(handle);
    return status;
}
