// The harness's C interface: each call checks its arguments and forwards to the host.
#include "dvrcore/harness.h"

#include "harness/harness_host.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

// A handle returned by HarnessCreate always holds a host until HarnessFree, so the calls below
// check only the handle for null, never `host`. `slot` stays -1 until a slot is reserved.
struct Harness {
    int slot = -1;
    std::unique_ptr<HarnessHost> host;
};

namespace {

std::chrono::milliseconds Milliseconds(uint32_t timeoutMs)
{
    return std::chrono::milliseconds(timeoutMs);
}

// Copies with truncation: snprintf always ends the text with a zero when outSize > 0. A null
// buffer or a zero size writes nothing.
void CopyText(const std::string& text, char* out, size_t outSize)
{
    if (out != nullptr && outSize > 0) {
        std::snprintf(out, outSize, "%s", text.c_str());
    }
}

} // namespace

Harness* HarnessCreate(const char* path, char* error, size_t errorSize)
{
    // Cleared first so that a caller's error buffer reads "" after a successful create.
    CopyText("", error, errorSize);
    if (path == nullptr) {
        CopyText("no plugin file given", error, errorSize);
        return nullptr;
    }
    // The unique_ptr frees the handle on every early return below; only the final release hands it
    // to the caller.
    std::unique_ptr<Harness> harness(new (std::nothrow) Harness);
    if (!harness) {
        CopyText("out of memory", error, errorSize);
        return nullptr;
    }
    // A negative slot means every host slot is in use; nothing has been allocated for the host
    // yet, so only the handle is freed.
    harness->slot = HarnessHost::Reserve();
    if (harness->slot < 0) {
        CopyText("every host is taken: free one first", error, errorSize);
        return nullptr;
    }
    std::string reason;
    // Both failure paths, a false Start and an exception from construction or Start, detach the
    // slot before destroying the host so the slot never points at a freed host. Only the exception
    // path fills `reason` here; Start fills it otherwise.
    try {
        harness->host = std::make_unique<HarnessHost>(harness->slot);
        // Attached before Load: the plugin may raise events from its Load on.
        HarnessHost::Attach(harness->slot, harness->host.get());
        if (!harness->host->Start(path, reason)) {
            HarnessHost::Attach(harness->slot, nullptr);
            harness->host.reset();
        }
    } catch (const std::exception& failure) {
        reason = failure.what();
        HarnessHost::Attach(harness->slot, nullptr);
        harness->host.reset();
    }
    // A missing host means one of the failures above; the slot is given back so a later create can
    // take it.
    if (!harness->host) {
        HarnessHost::Release(harness->slot);
        CopyText(reason, error, errorSize);
        return nullptr;
    }
    return harness.release();
}

uint32_t HarnessPluginId(Harness* harness)
{
    // A null handle gives plugin id 0, unlike the other getters, which give HARNESS_ERROR.
    return harness != nullptr ? harness->host->PluginId() : 0;
}

int32_t HarnessOpenCode(Harness* harness)
{
    return harness != nullptr ? harness->host->OpenCode() : HARNESS_ERROR;
}

void HarnessSetMemoryLow(Harness* harness, int32_t low)
{
    if (harness != nullptr) {
        // Any non-zero `low` counts as memory being short.
        harness->host->SetMemoryLow(low != 0);
    }
}

int32_t HarnessRaise(Harness* harness, const _EventParmsIn* event)
{
    if (harness == nullptr || event == nullptr) {
        return HARNESS_ERROR;
    }
    return harness->host->Raise(*event);
}

int32_t HarnessDeliver(Harness* harness, uint32_t eventClass, uint32_t dataType, const void* data,
                       uint32_t length, uint8_t syncPoint)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.dataLength = length;
    event.data = const_cast<void*>(data); // the router copies it before it returns
    event.sourceId = HARNESS_SOURCE_ID;
    event.eventClass = eventClass;
    event.dataType = dataType;
    event.syncPoint = syncPoint;
    return HarnessRaise(harness, &event);
}

// Value-initialisation leaves sourceId 0, which is what makes the raise a request broadcast.
int32_t HarnessRequest(Harness* harness, uint32_t eventClass, uint32_t dataType, uint32_t requestId,
                       const void* data, uint32_t length)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.dataLength = length;
    event.data = const_cast<void*>(data); // each request thread gets a copy of its own
    event.requestId = requestId;
    event.eventClass = eventClass;
    event.dataType = dataType;
    return HarnessRaise(harness, &event);
}

// No payload and sourceId 0: only the request id identifies what is cancelled.
int32_t HarnessCancel(Harness* harness, uint32_t requestId)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.requestId = requestId;
    event.eventClass = EVENT_CLASS_CANCEL;
    return HarnessRaise(harness, &event);
}

int32_t HarnessSendConfig(Harness* harness, const char* document, uint32_t length)
{
    // A null document is accepted only together with a zero length.
    if (harness == nullptr || (document == nullptr && length != 0)) {
        return HARNESS_ERROR;
    }
    return harness->host->SendConfig(document, length);
}

int32_t HarnessSendPacket(Harness* harness, const void* packet, uint32_t length)
{
    if (harness == nullptr || packet == nullptr) {
        return HARNESS_ERROR;
    }
    return harness->host->SendPacket(packet, length);
}

int32_t HarnessSendToPlugin(Harness* harness, uint32_t kind, uint32_t word, const void* payload,
                            uint32_t length)
{
    // The cap keeps the whole packet, 16-byte header plus payload, at 65536 bytes or less, so `16
    // + length` cannot wrap.
    if (harness == nullptr || (payload == nullptr && length != 0) || length > 65536u - 16u) {
        return HARNESS_ERROR;
    }
    std::string packet(16 + length, '\0');
    // The target carries the plugin's module number (id bits 16 to 27) in bits 20 to 31. For
    // example, id 0x00140005 shifted left by 4 gives 0x01400050, and the mask leaves 0x01400000.
    // The low 16 bits of the id are dropped.
    const uint32_t header[4] = {16 + length, (harness->host->PluginId() << 4) & 0xFFF00000u, kind,
                                word};
    // The four header words are copied in this process's byte order.
    packet.replace(0, sizeof header, reinterpret_cast<const char*>(header), sizeof header);
    if (length != 0) {
        packet.replace(16, length, static_cast<const char*>(payload), length);
    }
    return harness->host->SendPacket(packet.data(), static_cast<uint32_t>(packet.size()));
}

int32_t HarnessFlush(Harness* harness, uint32_t timeoutMs)
{
    return harness != nullptr ? harness->host->Flush(Milliseconds(timeoutMs)) : HARNESS_ERROR;
}

uint32_t HarnessRaisedCount(Harness* harness)
{
    return harness != nullptr ? harness->host->RaisedCount() : 0;
}

int32_t HarnessGetRaised(Harness* harness, uint32_t index, HarnessRaised* raised)
{
    // GetRaised fails for an index at or past the count, which turns into HARNESS_ERROR here.
    if (harness == nullptr || raised == nullptr || !harness->host->GetRaised(index, *raised)) {
        return HARNESS_ERROR;
    }
    return HARNESS_OK;
}

int32_t HarnessWaitRaised(Harness* harness, uint32_t kind, uint32_t eventClass, uint32_t requestId,
                          uint32_t from, uint32_t timeoutMs)
{
    if (harness == nullptr) {
        return HARNESS_ERROR;
    }
    return harness->host->WaitRaised(kind, eventClass, requestId, from, Milliseconds(timeoutMs));
}

uint32_t HarnessLogCount(Harness* harness)
{
    return harness != nullptr ? harness->host->LogCount() : 0;
}

int32_t HarnessGetLog(Harness* harness, uint32_t index, HarnessLogLine* line)
{
    if (harness == nullptr || line == nullptr || !harness->host->GetLog(index, *line)) {
        return HARNESS_ERROR;
    }
    return HARNESS_OK;
}

int32_t HarnessWaitLog(Harness* harness, const char* text, uint32_t from, uint32_t timeoutMs)
{
    if (harness == nullptr || text == nullptr) {
        return HARNESS_ERROR;
    }
    return harness->host->WaitLog(text, from, Milliseconds(timeoutMs));
}

uint32_t HarnessPacketCount(Harness* harness)
{
    return harness != nullptr ? harness->host->PacketCount() : 0;
}

int32_t HarnessGetPacket(Harness* harness, uint32_t index, const void** data, uint32_t* length)
{
    if (harness == nullptr || data == nullptr || length == nullptr ||
        !harness->host->GetPacket(index, *data, *length)) {
        return HARNESS_ERROR;
    }
    return HARNESS_OK;
}

int32_t HarnessWaitPacket(Harness* harness, uint32_t kind, uint32_t from, uint32_t timeoutMs)
{
    if (harness == nullptr) {
        return HARNESS_ERROR;
    }
    return harness->host->WaitPacket(kind, from, Milliseconds(timeoutMs));
}

int32_t HarnessClose(Harness* harness, uint32_t timeoutMs, HarnessReport* report)
{
    // A report built with a smaller `size` is refused; a null report is allowed and receives
    // nothing.
    if (harness == nullptr || (report != nullptr && report->size < sizeof(HarnessReport))) {
        return HARNESS_ERROR;
    }
    return harness->host->Close(Milliseconds(timeoutMs), report);
}

int32_t HarnessGetLeak(Harness* harness, uint32_t index, HarnessLeak* leak)
{
    if (harness == nullptr || leak == nullptr || !harness->host->GetLeak(index, *leak)) {
        return HARNESS_ERROR;
    }
    return HARNESS_OK;
}

void HarnessFree(Harness* harness)
{
    if (harness == nullptr) {
        return;
    }
    // An unbounded wait: this returns only when the stop sequence has finished, or at once if the
    // host was already closed.
    harness->host->Close(std::chrono::milliseconds::max(), nullptr);
    // Nothing calls the entries any more: the plugin is unloaded and its threads are joined.
    HarnessHost::Attach(harness->slot, nullptr);
    harness->host.reset();
    HarnessHost::Release(harness->slot);
    delete harness;
}
