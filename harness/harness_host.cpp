// One plugin in the core's parts: loading, the threads of the core, what the plugin raises, the
// stand-in parent, and the stop sequence with its leak report.
#include "harness/harness_host.h"

#include "events/log_message.h"
#include "ipc/packet.h"
#include "plugins/call_watch.h"
#include "plugins/plugin_info.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include <dlfcn.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Payload bytes kept of what the plugin raises; later payloads are recorded without a copy.
constexpr uint64_t KEPT_PAYLOAD_LIMIT = 64u * 1024u * 1024u;
// The kind of the marker packets HarnessFlush sends to the observer.
constexpr uint32_t MARKER_PACKET_KIND = 0x534E5248u; // "HRNS"
// Checked by ObserverIoctl against the first word of a config buffer of exactly EventMarker's
// size; on a match the buffer counts as a flush marker, otherwise it is noted as an ordinary
// config buffer.
constexpr uint32_t MARKER_MAGIC = 0x4B52414Du;       // "MARK"

/// The payload of the marker event that follows everything raised before a flush.
struct EventMarker {
    // Must equal MARKER_MAGIC for the observer to take the buffer as a marker.
    uint32_t magic;
    // The flush's sequence number; ObserverIoctl keeps the highest seen, so a marker that arrives
    // late never moves eventMarkerSeen back.
    uint32_t number;
};

// One host per slot, read without a lock by the entry functions below; the acquire loads there
// pair with the release store in Attach.
std::atomic<HarnessHost*> slots[HARNESS_SLOTS];
// Guards slotTaken only; the slots themselves are atomics.
std::mutex slotMutex;
// Marks slots handed out by Reserve, apart from whether a host is attached, so a slot stays
// reserved from Reserve until Release.
bool slotTaken[HARNESS_SLOTS]; // slotMutex

// One instantiation per slot, so a bare function pointer is enough to find its host.
template <int Slot> int32_t PluginEntryOf(_EventParmsIn* in, _EventParmsOut* out) noexcept
{
    HarnessHost* host = slots[Slot].load(std::memory_order_acquire);
    if (host == nullptr) {
        // With no host attached the call still goes to the router's entry, with a null router.
        return EventRouter::Enter(nullptr, in, out);
    }
    return host->PluginEvent(in, out);
}

// Same lookup as PluginEntryOf, but for the core's own calls, which CoreEvent does not record.
template <int Slot> int32_t CoreEntryOf(_EventParmsIn* in, _EventParmsOut* out) noexcept
{
    HarnessHost* host = slots[Slot].load(std::memory_order_acquire);
    if (host == nullptr) {
        return EventRouter::Enter(nullptr, in, out);
    }
    return host->CoreEvent(in, out);
}

// Returns 0 when no host is attached; otherwise the untyped record is passed on as a write record.
template <int Slot> int32_t ObserverWriteOf(void* in, void*) noexcept
{
    HarnessHost* host = slots[Slot].load(std::memory_order_acquire);
    return host != nullptr ? host->ObserverWrite(static_cast<_WriteParmsIn*>(in)) : 0;
}

template <int Slot> int32_t ObserverIoctlOf(void* in, void*) noexcept
{
    HarnessHost* host = slots[Slot].load(std::memory_order_acquire);
    return host != nullptr ? host->ObserverIoctl(static_cast<_IoctlParmsIn*>(in)) : 0;
}

/// The entries of one slot: plain functions, since neither a plugin nor the parts pass a
/// context back to them.
struct SlotEntries {
    // Handed to the plugins for the events they raise; PluginEvent records each one.
    EventEntry plugin;
    // Used by the core's parts (router, parent link, logging, call watch); passes through without
    // recording.
    EventEntry core;
    PluginEntry observerWrite;
    PluginEntry observerIoctl;
};

// Expands into one SlotEntries per index, binding the four templates to that index at compile
// time.
template <std::size_t... Slot>
constexpr std::array<SlotEntries, sizeof...(Slot)> MakeSlotEntries(std::index_sequence<Slot...>)
{
    return {{{PluginEntryOf<Slot>, CoreEntryOf<Slot>, ObserverWriteOf<Slot>,
              ObserverIoctlOf<Slot>}...}};
}

// Indexed by slot in the constructor and Start, so a slot must be below HARNESS_SLOTS.
constexpr std::array<SlotEntries, HARNESS_SLOTS> ENTRIES =
    MakeSlotEntries(std::make_index_sequence<HARNESS_SLOTS>());

// The order of tests decides the kind: release and to-parent classes win first, then a zero
// sourceId means request or cancel, then log class with text data; e.g. a text log record with
// sourceId 0 counts as a request.
uint32_t KindOf(const _EventParmsIn& record)
{
    if (record.eventClass == EVENT_CLASS_RELEASE) {
        return HARNESS_RAISED_RELEASE;
    }
    if (record.eventClass == EVENT_CLASS_TO_PARENT) {
        return HARNESS_RAISED_PACKET;
    }
    if (record.sourceId == 0) {
        return record.eventClass == EVENT_CLASS_CANCEL ? HARNESS_RAISED_CANCEL
                                                       : HARNESS_RAISED_REQUEST;
    }
    if ((record.eventClass & EVENT_CLASS_LOG) != 0 && (record.dataType & EVENT_DATA_TEXT) != 0) {
        return HARNESS_RAISED_LOG;
    }
    return HARNESS_RAISED_EVENT;
}

/// The module number's target word of a packet for `id`.
uint32_t PacketTarget(uint32_t id)
{
    // Moves bits 16–27 of the id into bits 20–31: 0x08A1FFFF shifts to 0x8A1FFFF0 and masks to
    // 0x8A100000.
    return (id << 4) & 0xFFF00000u;
}

/// A folder with plugins/<file name> linking to the plugin, for the plugin host's loader; gone
/// with the object.
class LoadFolder {
public:
    // Copy and move are deleted so exactly one object removes what Make created.
    LoadFolder() = default;
    LoadFolder(const LoadFolder&) = delete;
    LoadFolder& operator=(const LoadFolder&) = delete;
    LoadFolder(LoadFolder&&) = delete;
    LoadFolder& operator=(LoadFolder&&) = delete;
    // Removes in reverse order of creation: link, plugins folder, root. Each step is skipped if
    // its path was never set, and failures are ignored, so a Make that failed halfway cleans up
    // only what it got to.
    ~LoadFolder()
    {
        if (!link.empty()) {
            unlink(link.c_str());
        }
        if (!pluginFolder.empty()) {
            rmdir(pluginFolder.c_str());
        }
        if (!root.empty()) {
            rmdir(root.c_str());
        }
    }

    // mkdtemp rewrites the trailing XXXXXX in place, so pattern holds the real folder name
    // afterwards; TMPDIR, when set, replaces /tmp.
    bool Make(const std::string& target, const std::string& fileName, std::string& error)
    {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern =
            std::string(temporary != nullptr ? temporary : "/tmp") + "/dvrcore-harness-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            // errno is saved before strings are built, since allocation may change it.
            const int err = errno;
            error = "cannot make a folder to load from: " + std::string(std::strerror(err));
            return false;
        }
        root = pattern;
        // Set before mkdir, so the destructor tries rmdir even if mkdir failed; that rmdir simply
        // fails.
        pluginFolder = root + "/plugins";
        if (mkdir(pluginFolder.c_str(), 0700) != 0 ||
            symlink(target.c_str(), (pluginFolder + "/" + fileName).c_str()) != 0) {
            const int err = errno;
            error = "cannot make a folder to load from: " + std::string(std::strerror(err));
            return false;
        }
        // Recorded only once symlink succeeded, so the destructor never unlinks a file it did not
        // make.
        link = pluginFolder + "/" + fileName;
        return true;
    }

    // The folder handed to the loader; it exists only while this object lives.
    const std::string& Root() const { return root; }

private:
    std::string root;
    std::string pluginFolder;
    std::string link;
};

} // namespace

// The lambdas reach parent, router and plugins only when called: the parent link's first two
// events request the router's stop, packets from the parent go to the plugins by target word, and
// the router's packets for the parent go out through the parent link.
HarnessHost::HarnessHost(int hostSlot)
    : slot(hostSlot), plugins(this, ENTRIES[hostSlot].plugin, ENTRIES[hostSlot].core), sink(*this),
      router(*this, plugins, sink, ENTRIES[hostSlot].core,
             [this](void* packet, uint32_t length) { return parent.Send(packet, length); }),
      parent(io, ENTRIES[hostSlot].core,
             ParentLinkEvents{[this] { router.RequestStop(); },
                              [this] { router.RequestStop(); },
                              {},
                              [this](uint32_t target, void* packet, uint32_t length) {
                                  plugins.DeliverPacket(target, packet, length);
                              }})
{
    // Gives the core's source id a name for the plugins' name table.
    plugins.AddName(CORE_SOURCE_ID, "core");
}

// If Start's threads still run, Close with an unbounded timeout runs the stop sequence and waits
// for it; stopThread is joined after, since Close may have started it.
HarnessHost::~HarnessHost()
{
    if (dispatchThread.joinable() || ioThread.joinable()) {
        Close(std::chrono::milliseconds::max(), nullptr);
    }
    if (stopThread.joinable()) {
        stopThread.join();
    }
    // The harness's socket end is closed last, after the stop sequence has joined the thread that
    // reads it.
    if (parentSide >= 0) {
        close(parentSide);
    }
}

// Hands out the lowest free slot, or -1 when all HARNESS_SLOTS are taken.
int HarnessHost::Reserve()
{
    std::lock_guard<std::mutex> lock(slotMutex);
    for (int index = 0; index < HARNESS_SLOTS; ++index) {
        if (!slotTaken[index]) {
            slotTaken[index] = true;
            return index;
        }
    }
    return -1;
}

// Only publishes the host; reservation is kept separately in slotTaken.
void HarnessHost::Attach(int hostSlot, HarnessHost* host)
{
    slots[hostSlot].store(host, std::memory_order_release);
}

// The pointer is cleared before the slot is freed, so a later Reserve never gets a slot that still
// names this host.
void HarnessHost::Release(int hostSlot)
{
    Attach(hostSlot, nullptr);
    std::lock_guard<std::mutex> lock(slotMutex);
    slotTaken[hostSlot] = false;
}

// Resolves the path, makes the socket pair, loads the plugin through a temporary folder, adds the
// observer, then starts the I/O and parent-reading threads, opens the plugins, starts their
// readers and finally the dispatch thread. Any failure before the threads start returns false with
// error set.
bool HarnessHost::Start(const std::string& path, std::string& error)
{
    char resolved[PATH_MAX];
    // The resolved absolute path keeps the link valid from inside the temporary folder.
    if (realpath(path.c_str(), resolved) == nullptr) {
        const int err = errno;
        error = "cannot find " + path + ": " + std::strerror(err);
        return false;
    }
    // The loader takes files named *.so from its folders; the link gives the file that name.
    fileName = boost::filesystem::path(path).filename().string();
    // e.g. "libfoo" becomes "libfoo.so", "x.so" is kept, and "ab", shorter than the suffix,
    // becomes "ab.so".
    if (fileName.size() < 3 || fileName.compare(fileName.size() - 3, 3, ".so") != 0) {
        fileName += ".so";
    }

    int pair[2];
    // SOCK_SEQPACKET keeps packet boundaries, so each recv in ReadParentSide returns exactly one
    // packet.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        const int err = errno;
        error = std::string("cannot make the parent's socket pair: ") + std::strerror(err);
        return false;
    }
    // pair[1] is the harness's end for SendPacket and ReadParentSide; pair[0] goes to the parent
    // link.
    parentSide = pair[1];
    if (!parent.Adopt(pair[0])) {
        // Only pair[0] is closed here; parentSide stays open until the destructor.
        close(pair[0]);
        error = "the parent link refused its socket";
        return false;
    }

    {
        // The folder and its link are removed as soon as Load returns, at the end of this block.
        LoadFolder folder;
        if (!folder.Make(resolved, fileName, error)) {
            return false;
        }
        plugins.Load(folder.Root());
    }
    const std::vector<DeliveryTarget> loaded = plugins.DeliveryTargets();
    if (loaded.empty()) {
        // The loader has said why, in the log: the last warning or error is the reason.
        std::lock_guard<std::mutex> lock(mutex);
        error = "the core did not load " + fileName;
        // Every log line so far is scanned, so the error ends up as the last line at warning level
        // or above from any source, or keeps the generic message if there is none.
        for (const HarnessLogLine& line : logLines) {
            if (line.level >= LOG_LEVEL_WARNING) {
                error = line.text;
            }
        }
        return false;
    }
    // Only one plugin is loaded, so the first delivery target is it.
    pluginId = loaded.front().id;

    // The observer has a module number of its own, so that the markers never reach the plugin,
    // and comes after the plugin in delivery order.
    observerId = ((((pluginId >> 16) & 0xFFFu) ^ 0x800u) << 16) | 0xFFFFu;
    PLUGININFO observer;
    observer.handle = dlopen(nullptr, RTLD_NOW); // the program's own: unloading unmaps nothing
    observer.Write = ENTRIES[slot].observerWrite;
    observer.IOCTL = ENTRIES[slot].observerIoctl;
    observer.loadInfo = MakeRecord<_LoadParmsOut>();
    observer.loadInfo.id = observerId;
    // All mask bits set: the observer is offered every event class.
    std::fill(std::begin(observer.loadInfo.eventMasks), std::end(observer.loadInfo.eventMasks),
              0xFFFFFFFFu);
    // Without this the observer would not get ObserverWrite calls, and the leak report would lack
    // buffer classes.
    observer.loadInfo.acceptsWrite = 1;
    observer.fileName = "harness";
    plugins.AddName(observerId, "harness");
    plugins.Adopt(std::move(observer));

    parent.StartReading();
    // io.run is restarted after each exception, which is logged at error level through the core's
    // entry; the thread ends only when run returns without throwing, as it does after
    // StopSequence's io.stop.
    ioThread = std::thread([this] {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& failure) {
                LogMessage(CORE_SOURCE_ID, ENTRIES[slot].core, LOG_LEVEL_ERROR,
                           "i/o thread error: %s", failure.what());
            }
        }
    });
    parentThread = std::thread([this] { ReadParentSide(); });

    // Open runs before the readers and the dispatch loop start; openCode keeps its earlier value
    // if the plugin has no status entry.
    plugins.Open();
    for (const PluginStatus& status : plugins.Status()) {
        if (status.id == pluginId) {
            openCode = status.openCode;
        }
    }
    plugins.StartReaders();
    // Started last; the destructor takes this thread's being joinable as a sign the host is still
    // running.
    dispatchThread = std::thread([this] { router.DispatchEvents(); });
    return true;
}

// Null records bypass recording. Otherwise the record, kind, out size and version, and the calling
// thread id are taken before routing, and the return code and result after it.
int32_t HarnessHost::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    if (in == nullptr || out == nullptr) {
        return EventRouter::Enter(&router, in, out);
    }
    Collected entry;
    HarnessRaised& raised = entry.raised;
    // This copies the data pointer too; below it is swapped for the kept copy when there is one.
    std::memcpy(&raised.record, in, sizeof raised.record);
    raised.kind = KindOf(raised.record);
    raised.outSize = out->size;
    raised.outVersion = out->version;
    raised.thread = static_cast<uint32_t>(syscall(SYS_gettid));
    // Copied before the router sees it: a packet for the parent is the core's from then on.
    const uint32_t length = raised.record.dataLength;
    // The budget is reserved under the lock before allocating, and keptPayloadBytes only grows in
    // this file: with 63 MiB already kept, a 2 MiB payload is not copied and its record keeps the
    // plugin's pointer without payloadKept being set.
    if (raised.kind != HARNESS_RAISED_RELEASE && raised.record.data != nullptr && length != 0) {
        bool keep = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            keep = keptPayloadBytes + length <= KEPT_PAYLOAD_LIMIT;
            if (keep) {
                keptPayloadBytes += length;
            }
        }
        if (keep) {
            entry.payload.reset(new (std::nothrow) uint8_t[length]);
        }
        if (entry.payload) {
            std::memcpy(entry.payload.get(), raised.record.data, length);
            raised.record.data = entry.payload.get();
            raised.payloadKept = 1;
        }
    }
    raised.returned = EventRouter::Enter(&router, in, out);
    raised.result = out->result;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Appended only after the router returns, so the order of raisedEvents is the order in
        // which calls returned.
        raisedEvents.push_back(std::move(entry));
    }
    // Wakes WaitRaised and any other WaitFor caller so they re-check.
    changed.notify_all();
    return raised.returned;
}

int32_t HarnessHost::CoreEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    return EventRouter::Enter(&router, in, out);
}

// Notes each written buffer's class and length by address; a later write at the same address
// overwrites the entry, and Router::FreePayloadMemory removes it.
int32_t HarnessHost::ObserverWrite(_WriteParmsIn* in)
{
    if (in->data != nullptr) {
        std::lock_guard<std::mutex> lock(classMutex);
        bufferClasses[in->data] = {in->eventClass, in->dataLength};
    }
    return 0;
}

int32_t HarnessHost::ObserverIoctl(_IoctlParmsIn* in)
{
    // Requires at least a full _BufferParms and a data pointer; anything else is ignored.
    if (in->buffer.size < sizeof(_BufferParms) || in->buffer.data == nullptr) {
        return 0;
    }
    if (in->command == IOCTL_UPDATE_CONFIG) {
        EventMarker marker{};
        // A config buffer of any other length leaves the marker zeroed, so its magic fails and it
        // is noted as a config buffer.
        if (in->buffer.dataLength == sizeof marker) {
            std::memcpy(&marker, in->buffer.data, sizeof marker);
        }
        if (marker.magic == MARKER_MAGIC) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                eventMarkerSeen = std::max(eventMarkerSeen, marker.number);
            }
            changed.notify_all();
        } else {
            std::lock_guard<std::mutex> lock(classMutex);
            bufferClasses[in->buffer.data] = {EVENT_CLASS_CONFIG, in->buffer.dataLength};
        }
    } else if (in->command == IOCTL_IPC && in->buffer.dataLength >= sizeof(PacketHeader)) {
        const PacketHeader header = ReadPacketHeader(static_cast<const uint8_t*>(in->buffer.data));
        if (header.kind == MARKER_PACKET_KIND) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                packetMarkerSeen = std::max(packetMarkerSeen, header.word);
            }
            changed.notify_all();
        }
    }
    return 0;
}

void HarnessHost::Sink::WriteLog(uint32_t sourceId, int32_t level, const char* text)
{
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        // A null text is kept as an empty line; logLines stores a pointer into the string just
        // added to logTexts.
        host.logTexts.emplace_back(text != nullptr ? text : "");
        host.logLines.push_back({sourceId, level, host.logTexts.back().c_str()});
        if (sourceId == CORE_SOURCE_ID && text != nullptr) {
            // Runs under host.mutex, so slow is written under the same lock that Close reads it
            // with.
            host.NoteSlowStep(text);
        }
    }
    host.changed.notify_all();
}

// e.g. "still waiting for plugin foo.so to close after 10 seconds" leaves step starting with
// "plugin foo.so ", then matches "to close after" and sets HARNESS_SLOW_CLOSE. Bits only
// accumulate, and the caller holds the mutex.
void HarnessHost::NoteSlowStep(const char* text)
{
    // The stop watch's one wording: "still waiting for <step> after <n> seconds".
    static const char WAITING[] = "still waiting for ";
    if (std::strncmp(text, WAITING, sizeof WAITING - 1) != 0) {
        return;
    }
    const std::string step = text + sizeof WAITING - 1;
    const std::string plugin = "plugin " + fileName + " ";
    static const std::pair<const char*, uint32_t> STEPS[] = {
        {"to close after", HARNESS_SLOW_CLOSE},
        {"reader thread to end after", HARNESS_SLOW_READER},
        {"worker thread to end after", HARNESS_SLOW_WORKER},
        {"to unload after", HARNESS_SLOW_UNLOAD}};
    if (step.compare(0, plugin.size(), plugin) == 0) {
        for (const auto& [wording, bit] : STEPS) {
            if (step.compare(plugin.size(), std::strlen(wording), wording) == 0) {
                slow |= bit;
            }
        }
    } else if (step.rfind("the i/o thread to end", 0) == 0) {
        slow |= HARNESS_SLOW_IO;
    } else if (step.rfind("request threads to return", 0) == 0) {
        slow |= HARNESS_SLOW_REQUESTS;
    }
}

// The class entry is dropped before the memory is freed, so a later buffer at the same address
// does not inherit it.
void HarnessHost::Router::FreePayloadMemory(void* data)
{
    {
        std::lock_guard<std::mutex> lock(host.classMutex);
        host.bufferClasses.erase(data);
    }
    EventRouter::FreePayloadMemory(data);
}

// Works on a copy, so the caller's record is untouched; out starts refused in case the router
// leaves result unset. This calls the router directly, so nothing is recorded in raisedEvents.
int32_t HarnessHost::Raise(const _EventParmsIn& event)
{
    _EventParmsIn in = event;
    auto out = MakeRecord<_EventParmsOut>();
    out.result = EVENT_RESULT_REFUSED;
    router.PluginEvent(&in, &out);
    return out.result;
}

// Refused once a stop is requested; otherwise it reports accepted whatever the raise did.
int32_t HarnessHost::SendConfig(const char* document, uint32_t length)
{
    if (router.StopRequested()) {
        return EVENT_RESULT_REFUSED;
    }
    router.RaiseDocument(document, length, EVENT_CLASS_CONFIG);
    return EVENT_RESULT_ACCEPTED;
}

// Refused once Close has begun; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a short
// send counts as an error.
int32_t HarnessHost::SendPacket(const void* packet, uint32_t length)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing) {
            return HARNESS_ERROR;
        }
    }
    // A packet of no bytes reads as the parent's end of the socket: it is never sent.
    if (length == 0 ||
        send(parentSide, packet, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
        return HARNESS_ERROR;
    }
    return HARNESS_OK;
}

// Two stages share one deadline: the packet marker proves the packets are through, then the event
// marker proves the events are. Each call takes its own number, e.g. 1 for the first flush, and
// the >= tests let a later marker also satisfy an earlier wait.
int32_t HarnessHost::Flush(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint32_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        number = ++packetMarkerSent;
    }
    // Packets are handed over in order on the I/O thread: once the observer has the marker,
    // every packet before it has been through the plugin's IOCTL.
    const PacketHeader marker{sizeof(PacketHeader), PacketTarget(observerId), MARKER_PACKET_KIND,
                              number};
    if (SendPacket(&marker, sizeof marker) != HARNESS_OK) {
        return HARNESS_ERROR;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_until(lock, deadline, [&] { return packetMarkerSeen >= number; })) {
            return HARNESS_TIMED_OUT;
        }
    }
    // Events are delivered in order: the marker, raised in the plugin's name so that only the
    // observer gets it, comes after everything raised so far, the packets' answers included.
    EventMarker payload{MARKER_MAGIC, number};
    auto in = MakeRecord<_EventParmsIn>();
    in.dataLength = sizeof payload;
    in.data = &payload;
    in.sourceId = pluginId;
    in.eventClass = EVENT_CLASS_CONFIG;
    in.dataType = EVENT_DATA_CORE | EVENT_DATA_XML;
    if (Raise(in) != EVENT_RESULT_ACCEPTED) {
        return HARNESS_ERROR;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_until(lock, deadline, [&] { return eventMarkerSeen >= number; })) {
        return HARNESS_TIMED_OUT;
    }
    return HARNESS_OK;
}

// The timeout is clamped to a year so that adding it to now cannot overflow, e.g. for the
// destructor's milliseconds::max. The predicate runs under the mutex and must return a negative
// value for "not yet"; the last value it returned is the result.
template <typename Predicate>
int32_t HarnessHost::WaitFor(std::chrono::milliseconds timeout, const Predicate& find)
{
    const auto now = std::chrono::steady_clock::now();
    const auto deadline =
        timeout > std::chrono::hours(24 * 365) ? now + std::chrono::hours(24 * 365) : now + timeout;
    std::unique_lock<std::mutex> lock(mutex);
    int32_t found = HARNESS_TIMED_OUT;
    changed.wait_until(lock, deadline, [&] {
        found = find();
        return found >= 0;
    });
    return found;
}

uint32_t HarnessHost::RaisedCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(raisedEvents.size());
}

bool HarnessHost::GetRaised(uint32_t index, HarnessRaised& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= raisedEvents.size()) {
        return false;
    }
    // The copy's data pointer, when payloadKept is set, points into the payload owned by the
    // raisedEvents entry.
    out = raisedEvents[index].raised;
    return true;
}

int32_t HarnessHost::WaitRaised(uint32_t kind, uint32_t eventClass, uint32_t requestId,
                                uint32_t from, std::chrono::milliseconds timeout)
{
    // Zero in kind, eventClass or requestId means any, and eventClass matches on any shared bit;
    // the search starts at from, so passing the last index plus one finds the next match.
    return WaitFor(timeout, [&]() -> int32_t {
        for (std::size_t i = from; i < raisedEvents.size(); ++i) {
            const HarnessRaised& candidate = raisedEvents[i].raised;
            if ((kind == 0 || candidate.kind == kind) &&
                (eventClass == 0 || (candidate.record.eventClass & eventClass) != 0) &&
                (requestId == 0 || candidate.record.requestId == requestId)) {
                return static_cast<int32_t>(i);
            }
        }
        return HARNESS_TIMED_OUT;
    });
}

uint32_t HarnessHost::LogCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(logLines.size());
}

bool HarnessHost::GetLog(uint32_t index, HarnessLogLine& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= logLines.size()) {
        return false;
    }
    line = logLines[index];
    return true;
}

int32_t HarnessHost::WaitLog(const std::string& text, uint32_t from,
                             std::chrono::milliseconds timeout)
{
    return WaitFor(timeout, [&]() -> int32_t {
        for (std::size_t i = from; i < logLines.size(); ++i) {
            // Substring match; an empty text matches the first line at or after from.
            if (std::strstr(logLines[i].text, text.c_str()) != nullptr) {
                return static_cast<int32_t>(i);
            }
        }
        return HARNESS_TIMED_OUT;
    });
}

uint32_t HarnessHost::PacketCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(packets.size());
}

bool HarnessHost::GetPacket(uint32_t index, const void*& data, uint32_t& length)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= packets.size()) {
        return false;
    }
    data = packets[index].data();
    length = static_cast<uint32_t>(packets[index].size());
    return true;
}

int32_t HarnessHost::WaitPacket(uint32_t kind, uint32_t from, std::chrono::milliseconds timeout)
{
    return WaitFor(timeout, [&]() -> int32_t {
        for (std::size_t i = from; i < packets.size(); ++i) {
            PacketHeader header{};
            // A packet shorter than a header is compared with the rest zero-filled; kind 0 matches
            // any packet.
            std::memcpy(&header, packets[i].data(), std::min(packets[i].size(), sizeof header));
            if (kind == 0 || header.kind == kind) {
                return static_cast<int32_t>(i);
            }
        }
        return HARNESS_TIMED_OUT;
    });
}

void HarnessHost::ReadParentSide()
{
    // One packet per receive, whatever its size (MSG_TRUNC gives the whole length); reads until
    // the stop has ended the I/O thread and nothing is left in the socket.
    std::vector<uint8_t> buffer(IPC_BUFFER_SIZE + 1);
    for (;;) {
        pollfd readable{parentSide, POLLIN, 0};
        // The 20 ms poll lets the loop notice parentDone; it checks the flag only when nothing is
        // readable, so queued packets are drained first.
        const int ready = poll(&readable, 1, 20);
        if (ready <= 0) {
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (parentDone.load(std::memory_order_acquire)) {
                return;
            }
            continue;
        }
        const ssize_t length = recv(parentSide, buffer.data(), buffer.size(), MSG_TRUNC);
        // A zero-length receive or an error other than EINTR ends the reader.
        if (length <= 0) {
            if (length < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        const std::size_t kept = std::min(static_cast<std::size_t>(length), buffer.size());
        {
            std::lock_guard<std::mutex> lock(mutex);
            packets.emplace_back(buffer.begin(),
                                 buffer.begin() + static_cast<std::ptrdiff_t>(kept));
        }
        changed.notify_all();
    }
}

// Only the first call starts the stop thread; later calls just wait. slow is always reported, but
// the leak figures stay zero until the stop has finished.
int32_t HarnessHost::Close(std::chrono::milliseconds timeout, HarnessReport* report)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!closing) {
        closing = true;
        stopThread = std::thread([this] { StopSequence(); });
    }
    const auto now = std::chrono::steady_clock::now();
    const auto deadline =
        timeout > std::chrono::hours(24 * 365) ? now + std::chrono::hours(24 * 365) : now + timeout;
    changed.wait_until(lock, deadline, [&] { return stopped; });
    if (report != nullptr) {
        report->slow = slow;
        report->leakedBuffers = stopped ? leakedBuffers : 0;
        report->leakClasses = stopped ? static_cast<uint32_t>(leaks.size()) : 0;
        report->leakedBytes = stopped ? leakedBytes : 0;
    }
    return stopped ? HARNESS_OK : HARNESS_TIMED_OUT;
}

// True after a Close that timed out, until StopSequence has finished.
bool HarnessHost::StopUnfinished()
{
    std::lock_guard<std::mutex> lock(mutex);
    return closing && !stopped;
}

bool HarnessHost::GetLeak(uint32_t index, HarnessLeak& leak)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Leaks are only listed once the stop has finished and filled them in.
    if (!stopped || index >= leaks.size()) {
        return false;
    }
    leak = leaks[index];
    return true;
}

// Runs on stopThread. The dispatch loop is joined before the plugins close; parentDone is set only
// after unloading, so packets the core sends up to then are still read.
void HarnessHost::StopSequence()
{
    // The core's stop, in its order: the dispatch loop ends, the plugins close, the I/O thread
    // ends, request threads return, then the plugin host joins the plugin's threads and unloads.
    router.RequestStop();
    if (dispatchThread.joinable()) {
        dispatchThread.join();
    }
    {
        // This thread's stop steps alone: other hosts of the process have watches of their own.
        CallWatch watch(ENTRIES[slot].core, ThreadCallSlot(),
                        std::chrono::seconds(HARNESS_STOP_STEP_SECONDS));
        // The watch's messages through the core's entry are the wording NoteSlowStep looks for.
        watch.Start();
        plugins.Close();
        io.stop();
        {
            const WatchStep step("the i/o thread to end");
            if (ioThread.joinable()) {
                ioThread.join();
            }
        }
        // Runs after the I/O thread has ended.
        parent.DropUnsent();
        {
            const WatchStep step("request threads to return from read");
            router.Requests().CloseAndWait();
        }
        plugins.Unload();
        watch.Stop();
    }
    parentDone.store(true, std::memory_order_release);
    if (parentThread.joinable()) {
        parentThread.join();
    }

    // Holds left now are the plugin's: it is gone, and nobody else keeps a buffer. The core would
    // leave them; the harness frees them once counted, so that a leak checker names only what
    // the plugin itself leaked.
    std::set<void*> kept;
    router.Holders().ReportAndClear(
        [&](const void* data, uint32_t) { kept.insert(const_cast<void*>(data)); });
    std::map<uint32_t, HarnessLeak> byClass;
    uint64_t bytes = 0;
    {
        std::lock_guard<std::mutex> classLock(classMutex);
        for (void* data : kept) {
            const auto found = bufferClasses.find(data);
            // A buffer the observer never saw counts under a default BufferClass's class and
            // length.
            const BufferClass known = found != bufferClasses.end() ? found->second : BufferClass{};
            HarnessLeak& leak = byClass[known.eventClass];
            leak.eventClass = known.eventClass;
            ++leak.buffers;
            leak.bytes += known.length;
            bytes += known.length;
            bufferClasses.erase(data);
        }
    }
    for (void* data : kept) {
        std::free(data);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The map gives the leaks in ascending class order.
        for (const auto& [eventClass, leak] : byClass) {
            leaks.push_back(leak);
        }
        leakedBuffers = static_cast<uint32_t>(kept.size());
        leakedBytes = bytes;
        // Set last, under the mutex, so Close and GetLeak see all the leak figures at once.
        stopped = true;
    }
    changed.notify_all();
}
