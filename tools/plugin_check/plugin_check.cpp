// dvrcore-plugin-check: runs one plugin through its whole life in the core's own parts (the
// harness: the plugin host, the router and its dispatch loop, the parent link with a stand-in
// parent), feeds it what it subscribes to, and reports each check as passed, failed or not
// applicable. The life runs in a child process, so that a plugin that crashes still gets a
// report naming what it was doing.
#include "dvrcore/harness.h"
#include "tools/plugin_check/checks.h"

#include <tinyxml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long each flush waits for the dispatch queue to drain. The delivery and robustness reasons
// say "5 seconds" to match this value.
constexpr uint32_t FLUSH_MS = 5000;
// This is given to HarnessClose in milliseconds and to CheckThreads for its message.
constexpr uint32_t STOP_LIMIT_SECONDS = 20;
constexpr uint32_t STREAM_SOURCE = 0x7FF00001u; // the synthetic stream's source

// Defaults for each option. ParseOptions enforces their bounds.
struct Options {
    std::string plugin;
    std::string junit;
    double seconds = 3;
    uint32_t rate = 50;      // records per second per subscribed class
    uint32_t size = 1024;    // payload bytes of a record
    uint32_t syncEvery = 25; // a sync point every this many records of a gated stream
};

const char USAGE[] =
    "usage: dvrcore-plugin-check [options] PLUGIN.so\n"
    "  --time SECONDS     how long to feed it (default 3)\n"
    "  --rate N           records per second of each class it subscribes to (default 50)\n"
    "  --size BYTES       payload bytes of each record (default 1024)\n"
    "  --sync-every N     a sync point every N records of a gated stream (default 25)\n"
    "  --junit FILE       also write the results as JUnit XML\n"
    "Exit status: 0 when every check passes or does not apply, 1 when one fails, 2 on bad use.\n";

// Each valued option consumes the next word. A trailing option with no value, an unknown word or a
// second plugin path returns false. Bad numbers parse as 0. For example "--rate x" becomes 0 and
// is rejected, while "--time x" becomes 0 seconds and is accepted. The bounds keep rate and
// syncEvery usable as a divisor and a modulus, and cap a record at 16 MiB.
bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (word == "-h" || word == "--help") {
            std::fputs(USAGE, stdout);
            // Help exits directly with status 0, before the plugin is needed.
            std::exit(0);
        } else if (word == "--time" && hasValue) {
            options.seconds = std::atof(argv[++i]);
        } else if (word == "--rate" && hasValue) {
            options.rate = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (word == "--size" && hasValue) {
            options.size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (word == "--sync-every" && hasValue) {
            options.syncEvery = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (word == "--junit" && hasValue) {
            options.junit = argv[++i];
        } else if (!word.empty() && word[0] != '-' && options.plugin.empty()) {
            options.plugin = word;
        } else {
            return false;
        }
    }
    return !options.plugin.empty() && options.seconds >= 0 && options.rate > 0 &&
           options.syncEvery > 0 && options.size <= 16u * 1024u * 1024u;
}

/// The child's side: one line per finished check, and the check under way before each step a
/// crash could end.
class Reporter {
public:
    // The child sends two kinds of line. "P name" marks the check under way, and "R name v reason"
    // carries a verdict, where v is p, f or n.
    explicit Reporter(int descriptor) : out(descriptor) {}
    // This is written before each risky step, so that if the child dies the parent can name the
    // check.
    void Begin(Check check) { Send("P " + std::string(CheckName(check)) + "\n"); }
    // Newlines in the reason become spaces, because the parent splits the pipe's data on newlines.
    // A result reads like "R open p Open returned 0".
    void Report(Check check, const CheckResult& result)
    {
        const char verdict = result.verdict == Verdict::Passed   ? 'p'
                             : result.verdict == Verdict::Failed ? 'f'
                                                                 : 'n';
        std::string reason = result.reason;
        for (char& c : reason) {
            c = c == '\n' ? ' ' : c;
        }
        Send("R " + std::string(CheckName(check)) + " " + verdict + " " + reason + "\n");
    }

private:
    // Each line goes out in one write. A short or failed write is not retried, and the parent
    // simply misses that line.
    void Send(const std::string& line)
    {
        const ssize_t ignored = write(out, line.data(), line.size());
        (void)ignored;
    }
    int out;
};

/// One class the plugin subscribes to, and the events that feed it.
struct Feed {
    // The class bit of the mask's index.
    uint32_t eventClass;
    // This is unfolded from the mask, so the record's delivery key matches the subscription.
    uint32_t dataType;
    uint32_t sourceId;
    bool gated;
    // The records raised so far. The count also serves as the payload's number and the sync-point
    // counter.
    uint32_t sent = 0;
};

/// The dataType whose delivery key is the mask itself, or the bits of it a key can have.
uint32_t UnfoldDeliveryKey(uint32_t mask)
{
    // Bits 0 to 23 are kept, and bits 25 to 31 move down one place to 24 to 30. Bit 24 of the mask
    // is dropped. Mask 0x02000001 gives 0x01000001.
    return (mask & 0x00FFFFFFu) | ((mask & 0xFE000000u) >> 1);
}

uint32_t UnfoldBroadcastKey(uint32_t mask)
{
    // Bits 0 to 22 are kept, and bits 23 to 30 move up one place to 24 to 31. Bit 31 of the mask
    // is dropped. Mask 0x00800004 gives 0x01000004.
    return (mask & 0x007FFFFFu) | ((mask & 0x7F800000u) << 1);
}

// The text bit wins over the XML bit. Text is NUL-terminated with the NUL counted, and XML has no
// NUL; both ignore size. Otherwise the payload is size bytes of i*31+number, so number 2 and size
// 3 give 2, 33, 64.
std::vector<uint8_t> Payload(uint32_t dataType, uint32_t number, uint32_t size)
{
    std::string text;
    if ((dataType & EVENT_DATA_TEXT) != 0) {
        text = "dvrcore-plugin-check line " + std::to_string(number);
        return std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1);
    }
    if ((dataType & EVENT_DATA_XML) != 0) {
        text = "<PluginCheck Number=\"" + std::to_string(number) + "\"/>";
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + number);
    }
    return bytes;
}

std::string Seconds(double seconds)
{
    char text[32];
    // %g drops trailing zeros: 3 prints as "3" and 0.5 as "0.5".
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// Entries the harness refuses to return are left out, so the vector can be shorter than count.
std::vector<HarnessRaised> AllRaised(Harness* harness, uint32_t count)
{
    std::vector<HarnessRaised> raised;
    for (uint32_t i = 0; i < count; ++i) {
        HarnessRaised one;
        if (HarnessGetRaised(harness, i, &one) == HARNESS_OK) {
            raised.push_back(one);
        }
    }
    return raised;
}

/// Lines of the core's log that say an entry of the plugin failed, and the first of them.
uint32_t EntryFailures(Harness* harness, uint32_t from, const char* call, std::string& first)
{
    uint32_t failures = 0;
    const std::string wording = std::string(" ") + call + " returned ";
    for (uint32_t i = from; i < HarnessLogCount(harness); ++i) {
        HarnessLogLine line;
        if (HarnessGetLog(harness, i, &line) == HARNESS_OK && line.sourceId == CORE_SOURCE_ID &&
            std::strstr(line.text, wording.c_str()) != nullptr) {
            // The post-increment makes only the first matching line set first.
            if (failures++ == 0) {
                first = line.text;
            }
        }
    }
    return failures;
}

/// The life of the plugin, in the child.
[[noreturn]] void RunLife(const Options& options, const HarnessPluginFile& file, Reporter& report)
{
    const _LoadParmsOut& answer = file.loadAnswer;
    report.Begin(Check::Open);
    char error[512];
    Harness* harness = HarnessCreate(options.plugin.c_str(), error, sizeof error);
    if (harness == nullptr) {
        // The child exits at once. Every later check stays unknown and is printed as not run.
        report.Report(Check::Open, Failed(std::string("the core did not load it: ") + error));
        _exit(0);
    }
    const int32_t openCode = HarnessOpenCode(harness);
    report.Report(Check::Open, openCode == 0 ? Passed("Open returned 0")
                                             : Failed("Open returned " + std::to_string(openCode) +
                                                      ": plugins.xml shows it as the open code; "
                                                      "the plugin stays loaded"));

    // What the core publishes at start, then the synthetic stream of every subscribed class.
    report.Begin(Check::Delivery);
    // The delivery step's log lines start here, so EntryFailures counts only failures from this
    // step.
    const uint32_t logStart = HarnessLogCount(harness);
    const std::string settings = "<?xml version=\"1.0\" ?><Vorn><Memory Throttling=\"1\"/>"
                                 "<Product Family=\"velmorVision\" Version=\"19.03.6\"/></Vorn>";
    HarnessSendConfig(harness, settings.c_str(), static_cast<uint32_t>(settings.size()));
    std::vector<Feed> feeds;
    // There is one feed per non-zero mask, and only when acceptsWrite is set. Otherwise the loop
    // does not run and feeds stays empty.
    for (int index = 0; index < EVENT_MASK_COUNT && answer.acceptsWrite != 0; ++index) {
        if (answer.eventMasks[index] == 0) {
            continue;
        }
        const uint32_t eventClass = EVENT_MASK_CLASS_BIT(index);
        const uint32_t dataType = UnfoldDeliveryKey(answer.eventMasks[index]);
        // Gated feeds come from STREAM_SOURCE and carry sync points. All others use
        // HARNESS_SOURCE_ID.
        const bool gated = eventClass == EVENT_CLASS_STREAM && (dataType & EVENT_DATA_CORE) != 0;
        feeds.push_back({eventClass, dataType, gated ? STREAM_SOURCE : HARNESS_SOURCE_ID, gated});
    }
    uint32_t refused = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(options.seconds);
    const auto interval = std::chrono::duration<double>(1.0 / options.rate);
    // Each tick raises one record per feed, then sleeps until an absolute tick time. Slow raises
    // therefore make later sleeps return at once instead of stretching the run. At rate 50 over 3
    // s the ticks fall at 0, 20, … 2980 ms, which is 150 records per feed.
    for (auto next = start; !feeds.empty() && next < end;) {
        for (Feed& feed : feeds) {
            const std::vector<uint8_t> payload = Payload(feed.dataType, feed.sent, options.size);
            _EventParmsIn record{};
            record.size = sizeof record;
            record.version = 1;
            record.dataLength = static_cast<uint32_t>(payload.size());
            record.data = const_cast<uint8_t*>(payload.data());
            record.sourceId = feed.sourceId;
            record.eventClass = feed.eventClass;
            record.dataType = feed.dataType;
            record.level = LOG_LEVEL_INFO;
            // With syncEvery 25, records 0, 25, 50 and so on are sync points, on gated feeds only.
            record.syncPoint = feed.gated && feed.sent % options.syncEvery == 0 ? 1 : 0;
            // Every raise the core did not accept is counted. The count appears in the passing
            // reason as refused by the gate.
            refused += HarnessRaise(harness, &record) != EVENT_RESULT_ACCEPTED ? 1u : 0u;
            ++feed.sent;
        }
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        std::this_thread::sleep_until(next);
    }
    if (feeds.empty()) {
        // A plugin fed nothing still runs for the whole time.
        std::this_thread::sleep_until(end); // its own threads run meanwhile
    }
    // Requests for every mask a broadcast can match.
    std::set<uint32_t> requests;
    // dataType 0 gives the byte pattern, at most 64 bytes of it.
    std::vector<uint8_t> question = Payload(0, 0, options.size < 64 ? options.size : 64);
    for (int index = 0; index < EVENT_MASK_COUNT && answer.asyncReader != 0; ++index) {
        if (answer.eventMasks[index] != 0) {
            // Ids 1000 plus the mask index are distinct per mask and form the sent set that
            // CheckRequests compares answers against.
            const uint32_t id = 1000u + static_cast<uint32_t>(index);
            HarnessRequest(harness, EVENT_MASK_CLASS_BIT(index),
                           UnfoldBroadcastKey(answer.eventMasks[index]), id, question.data(),
                           static_cast<uint32_t>(question.size()));
            requests.insert(id);
        }
    }
    // Each request gets a chance to be answered before the flush. The result is not checked, so an
    // unanswered request shows only in the requests verdict.
    for (const uint32_t id : requests) {
        HarnessWaitRaised(harness, 0, 0, id, 0, 1000);
    }
    const int32_t flushed = HarnessFlush(harness, FLUSH_MS);
    std::string firstFailure;
    const uint32_t writeFailures = EntryFailures(harness, logStart, "write", firstFailure);
    uint32_t fed = 0;
    for (const Feed& feed : feeds) {
        fed += feed.sent;
    }
    // Delivery verdicts take precedence in this order: a queue that did not drain, failed Write
    // calls, nothing fed, then a pass.
    const bool behind = flushed == HARNESS_TIMED_OUT;
    if (behind) {
        // One call that never returns and many slow ones look alike from here: the queue has not
        // drained.
        report.Report(Check::Delivery,
                      Failed("the " + std::to_string(fed) + " events fed (" +
                             std::to_string(options.rate) +
                             " a second per class) were still not all delivered 5 seconds after "
                             "the last: Write or IOCTL is too slow for them, or did not return; "
                             "they run on the one dispatch loop, so hand long work to a thread of "
                             "your own"));
    } else if (writeFailures != 0) {
        report.Report(Check::Delivery,
                      Failed(std::to_string(writeFailures) + " of " + std::to_string(fed) +
                             " deliveries failed (" + firstFailure + ")"));
    } else if (feeds.empty()) {
        report.Report(Check::Delivery, NotApplicable("it takes no routed events (acceptsWrite 0 or "
                                                     "no masks); it ran for " +
                                                     Seconds(options.seconds) + " s"));
    } else {
        report.Report(Check::Delivery,
                      Passed(std::to_string(fed) + " events of " + std::to_string(feeds.size()) +
                             " class(es) delivered, " + std::to_string(refused) +
                             " refused by the core's gate"));
    }

    // Documents and packets it did not expect: empty, garbage, and each twice.
    report.Begin(Check::Robustness);
    // The robustness step's log lines start here, for counting refused packets.
    const uint32_t robustStart = HarnessLogCount(harness);
    if ((file.exports & HARNESS_EXPORT_IOCTL) == 0) {
        report.Report(Check::Robustness,
                      NotApplicable("no IOCTL: it gets neither documents nor packets"));
    } else {
        const std::string garbage = "<Unexpected><Not closed";
        // Two rounds deliver each input twice. Each round sends an empty document, an unclosed
        // one, and three packets: one with no payload, one of one byte, and one carrying the
        // unclosed text.
        for (int round = 0; round < 2; ++round) {
            HarnessSendConfig(harness, "", 0);
            HarnessSendConfig(harness, garbage.c_str(), static_cast<uint32_t>(garbage.size()));
            HarnessSendToPlugin(harness, 0x7FFF0001u, 1, nullptr, 0);
            HarnessSendToPlugin(harness, 0x7FFF0002u, 2, "\x01", 1);
            HarnessSendToPlugin(harness, 0u, 3, garbage.c_str(),
                                static_cast<uint32_t>(garbage.size()));
        }
        // Only a queue that did not drain fails this check. Packets refused with an error word
        // still pass.
        if (HarnessFlush(harness, FLUSH_MS) == HARNESS_TIMED_OUT) {
            report.Report(Check::Robustness,
                          Failed("it did not return from IOCTL within 5 seconds of an unexpected "
                                 "document or packet"));
        } else {
            std::string first;
            const uint32_t packetFailures = EntryFailures(harness, robustStart, "ipc ioctl", first);
            report.Report(Check::Robustness,
                          Passed("survived empty, malformed and repeated documents and packets" +
                                 std::string(packetFailures != 0
                                                 ? " (refusing " + std::to_string(packetFailures) +
                                                       " packets with an error word, which is fine)"
                                                 : "")));
        }
    }

    // Events raised up to here are the ones the requests check may judge. Later ones come from the
    // close.
    const uint32_t beforeClose = HarnessRaisedCount(harness);
    report.Begin(Check::Threads);
    HarnessReport stop{};
    stop.size = sizeof stop;
    // The close waits up to the stop limit, and finished is true only on HARNESS_OK.
    const bool finished = HarnessClose(harness, STOP_LIMIT_SECONDS * 1000, &stop) == HARNESS_OK;
    CheckResult threads = CheckThreads(stop, finished, STOP_LIMIT_SECONDS, answer);
    // A close that timed out with no entry point reported slow, after deliveries were already
    // behind, is put down to the backlog rather than to threads.
    if (!finished && behind && stop.slow == 0) {
        threads = Failed("the stop did not finish within " + std::to_string(STOP_LIMIT_SECONDS) +
                         " s: the core delivers every queued event before it closes a plugin, "
                         "and this one's deliveries were still behind (see delivery)");
    }
    report.Report(Check::Threads, threads);
    // Leaks are queried only after a completed close, which unloads the plugin.
    if (!finished) {
        report.Report(Check::Buffers, NotApplicable("not known: the plugin was never unloaded"));
    } else {
        std::vector<HarnessLeak> leaks(stop.leakClasses);
        for (uint32_t i = 0; i < stop.leakClasses; ++i) {
            HarnessGetLeak(harness, i, &leaks[i]);
        }
        report.Report(Check::Buffers, CheckBuffers(stop, leaks));
    }
    // The events and log checks see everything raised, including during the close. The requests
    // check sees only events raised before it, with no request counted as cancelled.
    const std::vector<HarnessRaised> raised = AllRaised(harness, HarnessRaisedCount(harness));
    const std::vector<HarnessRaised> beforeStop(
        raised.begin(), raised.begin() + std::min<std::size_t>(beforeClose, raised.size()));
    report.Report(Check::Events, CheckEvents(raised, HarnessPluginId(harness)));
    report.Report(Check::Requests,
                  CheckRequests(beforeStop, answer.asyncReader != 0, requests, {}));
    report.Report(Check::Log, CheckLog(raised));
    // Each received packet is recorded with its length and first four bytes. A packet that could
    // not be read, or is under four bytes, gets header 0.
    std::vector<std::pair<uint32_t, uint32_t>> received;
    for (uint32_t i = 0; i < HarnessPacketCount(harness); ++i) {
        const void* data = nullptr;
        uint32_t length = 0;
        uint32_t header = 0;
        if (HarnessGetPacket(harness, i, &data, &length) == HARNESS_OK && length >= 4) {
            std::memcpy(&header, data, sizeof header);
        }
        received.emplace_back(length, header);
    }
    report.Report(Check::Packets, CheckPackets(raised, received));
    // A harness whose close did not finish is not freed, and _exit below ends the process without
    // it.
    if (finished) {
        HarnessFree(harness);
    }
    _exit(0); // a stop that never finished leaves plugin threads behind: end without them
}

/// The parent's side: the verdicts the child sent, and what a crash leaves.
struct Results {
    // Checks are indexed by Check and start as Unknown. underWay holds the name from the last "P"
    // line.
    CheckResult checks[static_cast<int>(Check::Count)];
    std::string underWay;
};

// Names are looked up one by one. Check::Count means the name is unknown.
Check CheckNamed(const std::string& name)
{
    for (int i = 0; i < static_cast<int>(Check::Count); ++i) {
        if (name == CheckName(static_cast<Check>(i))) {
            return static_cast<Check>(i);
        }
    }
    return Check::Count;
}

// Reads until end of file, which comes once the child has exited and the parent has closed its own
// write end, or until an error other than EINTR. Only complete lines are parsed, and a later
// verdict for the same check replaces an earlier one. In "R log n it logged nothing", nameEnd is
// 5, the verdict is at 6 and the reason starts at 8.
void ReadChild(int descriptor, Results& results)
{
    std::string buffer;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(descriptor, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        buffer.append(chunk, static_cast<std::size_t>(got > 0 ? got : 0));
    }
    std::size_t start = 0;
    for (std::size_t end = buffer.find('\n'); end != std::string::npos;
         start = end + 1, end = buffer.find('\n', start)) {
        const std::string line = buffer.substr(start, end - start);
        if (line.rfind("P ", 0) == 0) {
            results.underWay = line.substr(2);
            continue;
        }
        const std::size_t nameEnd = line.find(' ', 2);
        // Report always puts a space after the verdict, so a valid line is at least nameEnd+3 long
        // even with an empty reason.
        if (line.rfind("R ", 0) != 0 || nameEnd == std::string::npos || line.size() < nameEnd + 3) {
            continue;
        }
        const Check check = CheckNamed(line.substr(2, nameEnd - 2));
        if (check == Check::Count) {
            continue;
        }
        const char verdict = line[nameEnd + 1];
        const std::string reason = line.size() > nameEnd + 3 ? line.substr(nameEnd + 3) : "";
        results.checks[static_cast<int>(check)] = verdict == 'p'   ? Passed(reason)
                                                  : verdict == 'f' ? Failed(reason)
                                                                   : NotApplicable(reason);
    }
}

// There is one testcase per check. A pass carries its reason as output, while a failure or
// not-applicable verdict becomes a failure or skipped element with the reason as its message.
// Nodes created with new are owned by the TinyXML document once linked. main calls this after it
// has replaced every unknown verdict.
bool WriteJunit(const std::string& path, const std::string& plugin, const Results& results)
{
    int failures = 0;
    int skipped = 0;
    for (const CheckResult& result : results.checks) {
        failures += result.verdict == Verdict::Failed ? 1 : 0;
        skipped += result.verdict == Verdict::NotApplicable ? 1 : 0;
    }
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    auto* suites = new TiXmlElement("testsuites");
    document.LinkEndChild(suites);
    auto* suite = new TiXmlElement("testsuite");
    suites->LinkEndChild(suite);
    suite->SetAttribute("name", "dvrcore-plugin-check");
    suite->SetAttribute("tests", static_cast<int>(Check::Count));
    suite->SetAttribute("failures", failures);
    suite->SetAttribute("skipped", skipped);
    for (int i = 0; i < static_cast<int>(Check::Count); ++i) {
        const CheckResult& result = results.checks[i];
        auto* testCase = new TiXmlElement("testcase");
        suite->LinkEndChild(testCase);
        testCase->SetAttribute("classname", plugin.c_str());
        testCase->SetAttribute("name", CheckName(static_cast<Check>(i)));
        if (result.verdict == Verdict::Passed) {
            auto* output = new TiXmlElement("system-out");
            output->LinkEndChild(new TiXmlText(result.reason.c_str()));
            testCase->LinkEndChild(output);
        } else {
            auto* outcome =
                new TiXmlElement(result.verdict == Verdict::Failed ? "failure" : "skipped");
            outcome->SetAttribute("message", result.reason.c_str());
            testCase->LinkEndChild(outcome);
        }
    }
    return document.SaveFile(path.c_str());
}

} // namespace

// main parses options, judges the file without running it, runs the plugin's life in a child when
// its load answer passed, and attributes a crash. It then prints every verdict and writes optional
// JUnit. The exit status is 2 for bad use or an unwritable report, 1 for a failure and 0
// otherwise.
int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    Results results;
    // The checker's own word size comes from its pointer size.
    const char* const ownArchitecture = sizeof(void*) == 4 ? "32-bit (i386)" : "64-bit (x86-64)";
    HarnessPluginFile file{};
    file.size = sizeof file;
    const int32_t inspected = HarnessInspect(options.plugin.c_str(), &file);
    auto& checks = results.checks;
    const auto at = [&](Check check) -> CheckResult& { return checks[static_cast<int>(check)]; };
    // A wrong-architecture result names the file's ELF class. Any other result with a known class
    // passes. With no class, the reason is the harness's text.
    if (inspected == HARNESS_WRONG_ARCH) {
        at(Check::Architecture) = Failed("this is a " + std::to_string(file.elfClass) +
                                         "-bit plugin; use the " + std::to_string(file.elfClass) +
                                         "-bit checker (this one is " + ownArchitecture + ")");
    } else if (file.elfClass != 0) {
        at(Check::Architecture) =
            Passed(std::string(ownArchitecture) + " plugin, " + ownArchitecture + " checker");
    } else {
        at(Check::Architecture) = Failed(file.text);
    }
    // The load checks run only when inspection succeeded. A valid ELF that did not load fails
    // Load. Any other outcome leaves these checks unknown, and they print as not run.
    if (inspected == HARNESS_OK) {
        at(Check::Load) =
            Passed("Load returned 0" +
                   (file.raisedInLoad != 0 ? "; it raised " + std::to_string(file.raisedInLoad) +
                                                 " events during Load (their source shows as \"?\")"
                                           : std::string()));
        at(Check::LoadAnswer) = CheckLoadAnswer(file.loadAnswer);
        at(Check::Masks) = CheckMasks(file.loadAnswer);
        at(Check::Exports) = CheckExports(file.loadAnswer, file.exports);
    } else if (inspected == HARNESS_NOT_LOADED && file.elfClass != 0) {
        at(Check::Load) = Failed(file.text);
    }

    // The life runs only for a plugin the core would load with an identity it accepts.
    if (inspected == HARNESS_OK && at(Check::LoadAnswer).verdict == Verdict::Passed) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            std::perror("dvrcore-plugin-check: pipe");
            return 2;
        }
        // stdio buffers are emptied before fork, so the child starts with nothing pending.
        std::fflush(nullptr);
        const pid_t child = fork();
        // The child keeps only the write end. RunLife never returns.
        if (child == 0) {
            close(pipeEnds[0]);
            Reporter reporter(pipeEnds[1]);
            RunLife(options, file, reporter);
        }
        // The parent closes its write end so that ReadChild sees end of file once the child exits.
        close(pipeEnds[1]);
        ReadChild(pipeEnds[0], results);
        close(pipeEnds[0]);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // The crash is pinned on the check named by the last "P" line, replacing any verdict
        // already given. When no such line arrived, the crash is pinned on Open.
        if (WIFSIGNALED(status)) {
            const Check crashed = CheckNamed(results.underWay);
            const std::string text = "the plugin crashed (signal " +
                                     std::to_string(WTERMSIG(status)) + ", " +
                                     strsignal(WTERMSIG(status)) + ") during this check";
            if (crashed != Check::Count) {
                at(crashed) = Failed(text);
            } else {
                at(Check::Open) = Failed(text);
            }
        }
    }

    int failed = 0;
    int passed = 0;
    int notApplicable = 0;
    std::printf("dvrcore-plugin-check %s\n", options.plugin.c_str());
    for (int i = 0; i < static_cast<int>(Check::Count); ++i) {
        CheckResult& result = checks[i];
        // Any check still unknown, because it was skipped or the child died before reaching it,
        // becomes not applicable.
        if (result.verdict == Verdict::Unknown) {
            result = NotApplicable("not run: an earlier check failed");
        }
        const char* word = result.verdict == Verdict::Passed   ? "pass"
                           : result.verdict == Verdict::Failed ? "FAIL"
                                                               : "n/a ";
        passed += result.verdict == Verdict::Passed ? 1 : 0;
        failed += result.verdict == Verdict::Failed ? 1 : 0;
        notApplicable += result.verdict == Verdict::NotApplicable ? 1 : 0;
        std::printf("  %s  %-12s %s\n", word, CheckName(static_cast<Check>(i)),
                    result.reason.c_str());
    }
    std::printf("%d passed, %d failed, %d not applicable\n", passed, failed, notApplicable);
    // A report that cannot be written gives status 2 even when every check passed.
    if (!options.junit.empty() && !WriteJunit(options.junit, options.plugin, results)) {
        std::fprintf(stderr, "dvrcore-plugin-check: cannot write %s\n", options.junit.c_str());
        return 2;
    }
    return failed == 0 ? 0 : 1;
}
