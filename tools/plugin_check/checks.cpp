// The verdicts of dvrcore-plugin-check over what the harness collected, with the reason a plugin
// author reads for each.
#include "tools/plugin_check/checks.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace {

constexpr uint32_t SPECIAL_CLASSES =
    EVENT_CLASS_RELEASE | EVENT_CLASS_CANCEL | EVENT_CLASS_TO_PARENT;

/// Collects the distinct problems of one check: the first is the reason, the rest are counted.
class Problems {
public:
    // Problems are matched by their exact text, so a problem repeated by many records is kept
    // once, and the list keeps the order in which each first appeared.
    void Add(const std::string& problem)
    {
        if (seen.insert(problem).second) {
            list.push_back(problem);
        }
    }
    bool Empty() const { return list.empty(); }
    // The list must not be empty: every caller tests Empty first. With three distinct problems the
    // result is "first (and 2 more problems of this kind)". With two it is "first (and 1 more
    // problem of this kind)".
    std::string Reason() const
    {
        std::string reason = list.front();
        if (list.size() > 1) {
            reason += " (and " + std::to_string(list.size() - 1) + " more problem" +
                      (list.size() > 2 ? "s" : "") + " of this kind)";
        }
        return reason;
    }

private:
    // seen answers "already added?" in one lookup, and list keeps the order for Reason.
    std::set<std::string> seen;
    std::vector<std::string> list;
};

// Events and log lines the plugin raised are the kinds whose source, class and requestId are
// judged. Releases, requests and packets are not.
bool IsReply(const HarnessRaised& raised)
{
    return raised.kind == HARNESS_RAISED_EVENT || raised.kind == HARNESS_RAISED_LOG;
}

} // namespace

// Indexed by the enum's value. The static_assert stops the build when a check is added without a
// name. The names also travel as single words in the child's pipe lines and are looked up again by
// name, so each must be distinct and contain no space.
const char* CheckName(Check check)
{
    static const char* const NAMES[] = {
        "architecture", "load",    "load-answer", "masks",  "exports",  "open", "delivery",
        "robustness",   "threads", "buffers",     "events", "requests", "log",  "packets"};
    static_assert(sizeof NAMES / sizeof NAMES[0] == static_cast<std::size_t>(Check::Count));
    return NAMES[static_cast<int>(check)];
}

CheckResult Passed(std::string reason)
{
    return {Verdict::Passed, std::move(reason)};
}

CheckResult Failed(std::string reason)
{
    return {Verdict::Failed, std::move(reason)};
}

CheckResult NotApplicable(std::string reason)
{
    return {Verdict::NotApplicable, std::move(reason)};
}

// The width is a minimum with zero padding and upper-case digits. Hex(0x40, 4) gives "0x0040", and
// Hex(0x12345, 3) gives "0x12345".
std::string Hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*lX", digits, static_cast<unsigned long>(value));
    return text;
}

// Checks run in a fixed order and the first problem found is the verdict. The header must be the
// one the core wrote, the id must be neither 0 nor the core's, the reserved words must be 0, and
// each flag must be 0 or 1.
CheckResult CheckLoadAnswer(const _LoadParmsOut& answer)
{
    if (answer.size != sizeof(_LoadParmsOut) || answer.version != 1) {
        return Failed("Load overwrote the answer's size or version (" +
                      std::to_string(answer.size) + "/" + std::to_string(answer.version) +
                      ", the core built 64/1): fill the fields, leave the header");
    }
    if (answer.id == 0) {
        return Failed("the identifier is 0: choose a non-zero id whose module number (bits 16 to "
                      "27) no other plugin uses");
    }
    if (answer.id == CORE_SOURCE_ID) {
        return Failed("the identifier is the core's own (CORE_SOURCE_ID): the core refuses it as "
                      "already loaded");
    }
    if (answer.reserved1 != 0 || answer.reserved2 != 0 || answer.reserved3 != 0) {
        return Failed("Load wrote into reserved fields of its answer: leave them 0");
    }
    // Each flag is a byte. The first one above 1, taken in this order, names the verdict.
    for (const uint8_t flag : {answer.workerThread, answer.asyncReader, answer.acceptsWrite}) {
        if (flag > 1) {
            return Failed("a flag of the answer is " + std::to_string(flag) + ": use 0 or 1");
        }
    }
    // The module number is bits 16 to 27 of the id. For id 0x01230004 the text shows "module
    // 0x123".
    return Passed("id " + Hex(answer.id) + " (module " + Hex((answer.id >> 16) & 0xFFFu, 3) +
                  "), workerThread " + std::to_string(answer.workerThread) + ", asyncReader " +
                  std::to_string(answer.asyncReader) + ", acceptsWrite " +
                  std::to_string(answer.acceptsWrite));
}

// Masks that are 0 are skipped. The first non-zero mask that breaks a rule ends the check with a
// failure. Otherwise every non-zero mask is listed with its class.
CheckResult CheckMasks(const _LoadParmsOut& answer)
{
    std::string subscribed;
    for (int index = 0; index < EVENT_MASK_COUNT; ++index) {
        const uint32_t mask = answer.eventMasks[index];
        if (mask == 0) {
            continue;
        }
        // The class bit is used only to name the mask in the text.
        const uint32_t classBit = EVENT_MASK_CLASS_BIT(index);
        // A subscription is useless when the plugin takes neither writes nor requests.
        if (answer.acceptsWrite == 0 && answer.asyncReader == 0) {
            return Failed("mask of class " + Hex(classBit, 4) +
                          " is set but the plugin sets neither acceptsWrite nor asyncReader: "
                          "nothing is ever delivered to it");
        }
        // Delivery keys never have bit 24: EVENT_DATA_CORE folds to bit 25.
        if ((mask & EVENT_DATA_CORE) != 0 && answer.asyncReader == 0) {
            // This rule applies only to plugins without asyncReader. With asyncReader set, bit 24
            // in a mask passes.
            return Failed("mask of class " + Hex(classBit, 4) + " is " + Hex(mask) +
                          ": bit 24 is never in a delivered key (EVENT_DATA_CORE folds to bit 25); "
                          "build masks with EVENT_DELIVERY_KEY");
        }
        // For example, the text reads "class 0x0040: 0x00000001, class 0x0080: 0x00000004".
        subscribed += (subscribed.empty() ? "" : ", ") + std::string("class ") + Hex(classBit, 4) +
                      ": " + Hex(mask);
    }
    // Every mask is 0. With acceptsWrite set the plugin still gets the events whose key is 0.
    if (subscribed.empty()) {
        return answer.acceptsWrite != 0
                   ? Passed("every mask is 0: Write gets only events whose key is 0")
                   : Passed("subscribes to nothing");
    }
    return Passed(subscribed);
}

// A flag whose entry point is missing fails first, checked in the order IOCTL, Read, Write.
// Otherwise the check passes, listing the exported entries and appending notes on what a missing
// one means.
CheckResult CheckExports(const _LoadParmsOut& answer, uint32_t exports)
{
    static const std::pair<uint32_t, const char*> ENTRIES[] = {
        {HARNESS_EXPORT_LOAD, "Load"}, {HARNESS_EXPORT_UNLOAD, "Unload"},
        {HARNESS_EXPORT_OPEN, "Open"}, {HARNESS_EXPORT_CLOSE, "Close"},
        {HARNESS_EXPORT_READ, "Read"}, {HARNESS_EXPORT_WRITE, "Write"},
        {HARNESS_EXPORT_SEEK, "Seek"}, {HARNESS_EXPORT_IOCTL, "IOCTL"}};
    if (answer.workerThread != 0 && (exports & HARNESS_EXPORT_IOCTL) == 0) {
        return Failed("asks for a worker thread but exports no IOCTL: the core starts none");
    }
    if (answer.asyncReader != 0 && (exports & HARNESS_EXPORT_READ) == 0) {
        return Failed("sets asyncReader but exports no Read: no reader thread, no requests");
    }
    if (answer.acceptsWrite != 0 && (exports & HARNESS_EXPORT_WRITE) == 0) {
        return Failed("sets acceptsWrite but exports no Write: no events are delivered");
    }
    std::string present;
    // The names are joined by spaces in the table's order, such as "Load Unload Open Close Write".
    for (const auto& [bit, name] : ENTRIES) {
        if ((exports & bit) != 0) {
            present += (present.empty() ? "" : " ") + std::string(name);
        }
    }
    std::string missing;
    if ((exports & HARNESS_EXPORT_IOCTL) == 0) {
        missing += "; no IOCTL: no packets from the parent and no configuration documents";
    }
    // This note is added unless all three of Open, Close and Unload are exported.
    if ((exports & (HARNESS_EXPORT_OPEN | HARNESS_EXPORT_CLOSE | HARNESS_EXPORT_UNLOAD)) !=
        (HARNESS_EXPORT_OPEN | HARNESS_EXPORT_CLOSE | HARNESS_EXPORT_UNLOAD)) {
        missing += "; a missing Open, Close or Unload is skipped as if it had succeeded";
    }
    return Passed(present + missing);
}

// Every raised record is examined, and all distinct problems are gathered rather than stopping at
// the first. Releases are judged only on their header and source. The data test covers every other
// kind. The source and class tests cover only events and log lines.
CheckResult CheckEvents(const std::vector<HarnessRaised>& raised, uint32_t pluginId)
{
    Problems problems;
    for (const HarnessRaised& event : raised) {
        const _EventParmsIn& record = event.record;
        if (record.size != sizeof(_EventParmsIn) || record.version != 1) {
            problems.Add("an event record has size " + std::to_string(record.size) + " version " +
                         std::to_string(record.version) + "; it must be " +
                         std::to_string(sizeof(_EventParmsIn)) + " and 1");
        }
        if (event.outSize != sizeof(_EventParmsOut) || event.outVersion != 1) {
            problems.Add("an answer record (_EventParmsOut) has size " +
                         std::to_string(event.outSize) + " version " +
                         std::to_string(event.outVersion) + "; it must be 12 and 1");
        }
        // A release is handled completely here. Its class and data are not judged further.
        if (event.kind == HARNESS_RAISED_RELEASE) {
            if (record.sourceId != pluginId) {
                problems.Add("a release names source " + Hex(record.sourceId) +
                             ", not the plugin's id " + Hex(pluginId) +
                             ": the core keeps the buffer");
            }
            continue;
        }
        // This counts as a problem only when the harness kept no payload and the data pointer is
        // null.
        if (record.dataLength != 0 && event.payloadKept == 0 && record.data == nullptr) {
            problems.Add("an event of class " + Hex(record.eventClass, 4) + " has dataLength " +
                         std::to_string(record.dataLength) + " and no data");
        }
        // Requests and packets stop here. Only events and log lines go on to the source and class
        // tests.
        if (!IsReply(event)) {
            continue;
        }
        if (record.sourceId == CORE_SOURCE_ID) {
            problems.Add("an event uses the core's source id (CORE_SOURCE_ID): use the plugin's "
                         "id or one of its streams");
        }
        const uint32_t routed = record.eventClass & EVENT_CLASS_ROUTED_BITS;
        // These branches give at most one class problem per event. Any release, cancel or parent
        // bit in an event or log line is reported before anything else. A configuration-class
        // event with no routed bit passes.
        if ((record.eventClass & SPECIAL_CLASSES) != 0) {
            problems.Add("class " + Hex(record.eventClass, 4) +
                         " mixes a release, cancel or parent bit with others: those count only as "
                         "the whole eventClass");
        } else if (routed == 0 && (record.eventClass & EVENT_CLASS_CONFIG) == 0) {
            problems.Add("class " + Hex(record.eventClass, 4) +
                         " has no routed bit (0x04FF): the event reaches nobody");
        } else if (routed != 0 && EVENT_DELIVERY_KEY(record.dataType) == 0) {
            problems.Add("an event of class " + Hex(record.eventClass, 4) +
                         " has dataType 0: its key is in every mask, so it reaches every plugin "
                         "that accepts writes");
        }
    }
    // Problems decide before emptiness, so an empty list of raised events gives a not-applicable
    // verdict.
    if (!problems.Empty()) {
        return Failed(problems.Reason());
    }
    if (raised.empty()) {
        return NotApplicable("it raised no events");
    }
    // The count includes releases, requests and packets, not only events.
    return Passed(std::to_string(raised.size()) + " events, all well formed");
}

// Answers are counted per request id. Problems fail the check first. Then come the two
// not-applicable cases. Last, the check passes with how many of the sent ids had at least one
// accepted answer.
CheckResult CheckRequests(const std::vector<HarnessRaised>& raised, bool asyncReader,
                          const std::set<uint32_t>& sent, const std::set<uint32_t>& cancelled)
{
    // An answer may name a request the tool sent, or one the plugin broadcast itself. Any other
    // non-zero requestId is a problem.
    std::set<uint32_t> known = sent;
    for (const HarnessRaised& event : raised) {
        if (event.kind == HARNESS_RAISED_REQUEST) {
            known.insert(event.record.requestId); // its own broadcasts may be answered too
        }
    }
    Problems problems;
    std::map<uint32_t, uint32_t> answers;
    for (const HarnessRaised& event : raised) {
        const uint32_t id = event.record.requestId;
        // A requestId of 0 marks an event that answers nothing, so it is not judged here.
        if (!IsReply(event) || id == 0) {
            continue;
        }
        if (known.count(id) == 0) {
            problems.Add("an event carries requestId " + std::to_string(id) +
                         ", which no request had: set requestId only on answers");
        } else if (event.result == EVENT_RESULT_REFUSED && cancelled.count(id) == 0) {
            problems.Add("an answer to request " + std::to_string(id) +
                         " was refused: raise answers on the request's own thread, inside Read");
        } else {
            ++answers[id];
        }
    }
    if (!problems.Empty()) {
        return Failed(problems.Reason());
    }
    // A plugin without asyncReader that answered nothing is not applicable. One with asyncReader
    // that was sent nothing and answered nothing is not applicable either.
    if (!asyncReader && answers.empty()) {
        return NotApplicable("no asyncReader: it gets no requests");
    }
    if (sent.empty() && answers.empty()) {
        return NotApplicable("none of its masks takes a request");
    }
    // Only the sent ids are counted. With sent {1000, 1002} and answers to 1000 and to the
    // plugin's own request 5, the text reads "1 of 2".
    uint32_t answered = 0;
    for (const uint32_t id : sent) {
        answered += answers.count(id) != 0 ? 1u : 0u;
    }
    return Passed(std::to_string(answered) + " of " + std::to_string(sent.size()) +
                  " requests answered, each answer with its request's id");
}

// Only log lines are examined. A single line can add several distinct problems, and all of them
// are gathered before the verdict.
CheckResult CheckLog(const std::vector<HarnessRaised>& raised)
{
    Problems problems;
    uint32_t lines = 0;
    for (const HarnessRaised& event : raised) {
        if (event.kind != HARNESS_RAISED_LOG) {
            continue;
        }
        ++lines;
        const _EventParmsIn& record = event.record;
        // Exactly four levels are accepted.
        if (record.level != LOG_LEVEL_DETAIL && record.level != LOG_LEVEL_INFO &&
            record.level != LOG_LEVEL_WARNING && record.level != LOG_LEVEL_ERROR) {
            problems.Add("a log line has level " + std::to_string(record.level) +
                         ": use 0 (detail), 25 (information), 50 (warning) or 100 (error)");
        }
        // The NUL must lie within dataLength. This is tested only when the harness kept the
        // payload.
        if (event.payloadKept != 0 &&
            std::memchr(record.data, '\0', record.dataLength) == nullptr) {
            problems.Add("a log line has no NUL within its dataLength of " +
                         std::to_string(record.dataLength) + ": count the NUL in dataLength");
        }
        if (record.data == nullptr || record.dataLength == 0) {
            problems.Add("a log line carries no text");
        }
    }
    if (!problems.Empty()) {
        return Failed(problems.Reason());
    }
    if (lines == 0) {
        return NotApplicable("it logged nothing");
    }
    return Passed(std::to_string(lines) + " log lines, at sensible levels, each terminated");
}

// Packets the plugin raised are judged in this order: missing data, shorter than the header,
// longer than the limit, then the length word, which is read only when the payload was kept.
// Packets the parent received are judged on their length word alone.
CheckResult CheckPackets(const std::vector<HarnessRaised>& raised,
                         const std::vector<std::pair<uint32_t, uint32_t>>& received)
{
    Problems problems;
    uint32_t packets = 0;
    for (const HarnessRaised& event : raised) {
        if (event.kind != HARNESS_RAISED_PACKET) {
            continue;
        }
        ++packets;
        const uint32_t length = event.record.dataLength;
        if (event.record.data == nullptr && length != 0) {
            problems.Add("a packet for the parent has dataLength " + std::to_string(length) +
                         " and no data");
        } else if (length < 16) {
            problems.Add("a packet for the parent has " + std::to_string(length) +
                         " bytes, less than its 16-byte header");
        } else if (length > 65536) {
            problems.Add("a packet for the parent has " + std::to_string(length) +
                         " bytes; the limit is 65,536");
        } else if (event.payloadKept != 0) {
            // The first four bytes, read in host byte order, must equal the whole length. A
            // 16-byte header plus 20 bytes of payload must say 36.
            uint32_t header = 0;
            std::memcpy(&header, event.record.data, sizeof header);
            if (header != length) {
                problems.Add("a packet's header says length " + std::to_string(header) +
                             " but dataLength is " + std::to_string(length) +
                             ": the length word counts the whole packet, header included");
            }
        }
    }
    // Received packets under 16 bytes are not judged. Their header word is 0 whenever the parent
    // could not read four bytes.
    for (const auto& [length, header] : received) {
        if (length >= 16 && header != length) {
            problems.Add("the parent received a packet of " + std::to_string(length) +
                         " bytes whose header says " + std::to_string(header));
        }
    }
    if (!problems.Empty()) {
        return Failed(problems.Reason());
    }
    if (packets == 0) {
        return NotApplicable("it sent no packets to the parent");
    }
    return Passed(std::to_string(packets) + " packets to the parent, each framed by its header");
}

// The slow bits are tested in a fixed order, and the first one set decides, so only one slowness
// is reported. When the stop did not finish, each text gains a suffix. With 20 s waited it reads "
// (still not returned 20 s later)".
CheckResult CheckThreads(const HarnessReport& report, bool finished, uint32_t waitedSeconds,
                         const _LoadParmsOut& answer)
{
    const std::string still =
        finished ? "" : " (still not returned " + std::to_string(waitedSeconds) + " s later)";
    if ((report.slow & HARNESS_SLOW_CLOSE) != 0) {
        return Failed("Close did not return within 2 seconds" + still +
                      ": it runs after the dispatch loop has ended; wait for nothing it does");
    }
    if ((report.slow & HARNESS_SLOW_WORKER) != 0) {
        return Failed("the worker thread did not return after Close; long calls must end once "
                      "Close has been called" +
                      still);
    }
    if ((report.slow & HARNESS_SLOW_READER) != 0) {
        return Failed("the reader thread's Read did not return after Close; long calls must end "
                      "once Close has been called" +
                      still);
    }
    if ((report.slow & HARNESS_SLOW_REQUESTS) != 0) {
        return Failed("Read on a request thread did not return within 2 seconds of Close" + still);
    }
    if ((report.slow & HARNESS_SLOW_IO) != 0) {
        return Failed("IOCTL(IOCTL_IPC) held the core's I/O thread for more than 2 seconds" +
                      still);
    }
    if ((report.slow & HARNESS_SLOW_UNLOAD) != 0) {
        return Failed("Unload did not return within 2 seconds" + still);
    }
    // No entry point was reported slow, yet the stop still did not complete in time.
    if (!finished) {
        return Failed("the stop did not finish within " + std::to_string(waitedSeconds) + " s");
    }
    // The wording depends only on whether the plugin asked for a worker or reader thread.
    if (answer.workerThread == 0 && answer.asyncReader == 0) {
        return Passed("no worker or reader thread; Close and Unload returned promptly");
    }
    return Passed("its worker and reader calls returned within 2 seconds of Close");
}

// The count alone decides the verdict. The per-class list only adds detail to a failure.
CheckResult CheckBuffers(const HarnessReport& report, const std::vector<HarnessLeak>& leaks)
{
    if (report.leakedBuffers == 0) {
        return Passed("no buffer kept with retain was left unreleased at Unload");
    }
    std::string byClass;
    for (const HarnessLeak& leak : leaks) {
        // The first entry is preceded by ": " and later ones by ", ". Only configuration documents
        // take a plural. Leaks of {configuration 2, class 0x0040 1} give ": 2 configuration
        // documents, 1 of class 0x0040".
        byClass +=
            (byClass.empty() ? ": " : ", ") + std::to_string(leak.buffers) +
            (leak.eventClass == EVENT_CLASS_CONFIG ? " configuration document"
                                                   : " of class " + Hex(leak.eventClass, 4)) +
            (leak.buffers == 1 || leak.eventClass != EVENT_CLASS_CONFIG ? "" : "s");
    }
    return Failed("kept " + std::to_string(report.leakedBuffers) + " buffer" +
                  (report.leakedBuffers == 1 ? "" : "s") + " (" +
                  std::to_string(report.leakedBytes) + " bytes) with retain and never released " +
                  (report.leakedBuffers == 1 ? "it" : "them") + byClass +
                  "; give each back with an EVENT_CLASS_RELEASE event");
}
