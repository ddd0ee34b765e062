// The simulated parent: identifies itself, polls the status responder, queries the recordings,
// shows the core's console with a live status line, and stops the core by packet.
#include "tools/parent_sim/parent_session.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The status queries' pace, which OnTimers keeps tied to the schedule rather than to each send.
constexpr std::chrono::milliseconds STATUS_PERIOD{1000};
// At this pace the IDENTIFY_TRIES identifications last about ten seconds. They end sooner once a
// reply shows the plugins open or the core logs its start.
constexpr std::chrono::milliseconds IDENTIFY_PERIOD{250};
// How long BeginStop waits for camera_sim to confirm the hold before the stop packet goes anyway.
constexpr std::chrono::seconds HOLD_WAIT{3};
// The time from the stop packet to the first SIGKILL, and then between further ones while the core
// is not reaped.
constexpr std::chrono::seconds EXIT_WAIT{30};
constexpr uint64_t IDENTIFY_TRIES = 40;
// With QUERY_TO_AGO_MS, the recording query covers the two seconds that end half a second before
// it is sent: at wall clock 100000 ms it asks for 97500 to 99500.
constexpr uint64_t QUERY_FROM_AGO_MS = 2500;
constexpr uint64_t QUERY_TO_AGO_MS = 500;
/// How often the status socket is tried while the core stops, when its final figures' socket
/// could not be asked. A core that is stopping keeps a client until its plugins are closed, so
/// this is the pace of the tries that find no socket yet, or a core that has not taken the stop
/// packet.
constexpr std::chrono::milliseconds CORE_STATUS_PERIOD{15};

// Run sets it before installing the handlers, so the handler always has a descriptor to write to.
int signalWriteFd = -1; // the self-pipe the signal handler writes to

// The handler does one write of the signal number as a byte, which Loop reads back and passes to
// OnSignal. errno is restored so the interrupted code sees its own value.
extern "C" void OnSignalNumber(int signalNumber)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    if (write(signalWriteFd, &byte, 1) < 0) {
        // a full pipe already holds a wake-up
    }
    errno = savedErrno;
}

// Milliseconds since the epoch by the realtime clock, the time base of the recording query and of
// the entries it returns.
uint64_t WallClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Eight upper-case hex digits after "0x": 42 becomes "0x0000002A".
std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
    return text;
}

/// The bytes in hex, the first `limit` of them, and how many more there are.
std::string HexBytes(const uint8_t* bytes, std::size_t length, std::size_t limit)
{
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < length && i < limit; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    // For example, 70 bytes with a limit of 64 give 128 digits followed by "... (6 more)".
    if (length > limit) {
        text += "... (" + std::to_string(length - limit) + " more)";
    }
    return text;
}

/// The bytes as text when they are printable (a trailing NUL allowed), else empty.
std::string PrintableText(const uint8_t* bytes, std::size_t length)
{
    // Only one trailing NUL is dropped, so "ok\0" reads as "ok" while "ok\0\0" stays unprintable.
    if (length > 0 && bytes[length - 1] == 0) {
        --length;
    }
    // An empty payload has no text to show, and payloads over 200 bytes are left to the hex dump.
    if (length == 0 || length > 200) {
        return {};
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] < 0x20 || bytes[i] > 0x7E) {
            return {};
        }
    }
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string Bytes(uint64_t bytes)
{
    char text[32];
    // Decimal units: 999 gives "999 B", 1500 gives "1.5 kB", 2500000 gives "2.5 MB".
    if (bytes >= 1000000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1000) {
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    }
    return text;
}

std::string TimeOfDay(uint64_t ms)
{
    // UTC to the millisecond: 3723004 ms after midnight reads "01:02:03.004".
    const auto seconds = static_cast<time_t>(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03u", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<unsigned>(ms % 1000));
    return text;
}

/// The stream ids named in camera counters ("camera.0x.........sent").
std::set<std::string> StreamIds(const KeyValues& values)
{
    std::set<std::string> ids;
    for (const auto& [key, value] : values) {
        // The key is 22 characters: "camera.", a 10-character id like Hex's output, then ".sent".
        // The same stream's other counters end differently and are not matched.
        if (key.size() == 7 + 10 + 5 && key.compare(0, 7, "camera.") == 0 &&
            key.compare(17, 5, ".sent") == 0) {
            ids.insert(key.substr(7, 10));
        }
    }
    return ids;
}

uint64_t DroppedFrames(const KeyValues& camera, const std::string& id)
{
    // Every way a stream lost frames: dropped after the gate's answers 3, 4 and 5, plus refused.
    const std::string prefix = "camera." + id;
    return NumberOf(camera, prefix + ".dropped.3") + NumberOf(camera, prefix + ".dropped.4") +
           NumberOf(camera, prefix + ".dropped.5") + NumberOf(camera, prefix + ".refused");
}

/// What the core counted for one plugin (or "other") and, for the demo's camera and recorder,
/// whether the plugin's own summary agrees.
struct CoreRow {
    // The plugin's file name as the snapshot gives it, shown in the readable table.
    std::string file;
    std::string key; ///< the file name without ".so", for the batch keys
    uint64_t raised = 0;
    uint64_t delivered = 0;
    uint64_t gate[3] = {}; ///< refusals by the gate's answer 3, 4, 5
    // Set only for rows checked against a plugin summary; agrees means nothing while this is
    // false.
    bool compared = false;
    bool agrees = false;
    std::string pluginSays; ///< the plugin's own figures, as they are compared
    std::string note;       ///< what else the reader should know, if anything
};

std::string Triple(const uint64_t (&values)[3])
{
    // Three counts as "a/b/c", the format of the gate columns.
    return std::to_string(values[0]) + "/" + std::to_string(values[1]) + "/" +
           std::to_string(values[2]);
}

/// The core's rows of a snapshot, each compared with the summary of its plugin where there is
/// one: camera_sim's events the core accepted and its frames the gate refused, the recorder's
/// Write calls.
std::vector<CoreRow> CoreRows(const Snapshot& snapshot, const KeyValues& camera,
                              const KeyValues& recorder)
{
    std::vector<CoreRow> rows;
    for (const Figures& plugin : snapshot.plugins) {
        CoreRow row;
        row.file = plugin.String("file");
        row.key = row.file;
        // Only a real suffix is cut: "recorder.so" gives "recorder", while a bare ".so" stays as
        // it is.
        if (row.key.size() > 3 && row.key.compare(row.key.size() - 3, 3, ".so") == 0) {
            row.key.resize(row.key.size() - 3);
        }
        // Turns the snapshot's double figures into whole counts.
        const auto count = [&plugin](const char* name) {
            return static_cast<uint64_t>(plugin.Number(name));
        };
        row.raised = count("raised");
        row.delivered = count("delivered");
        row.gate[0] = count("not_admitted");
        row.gate[1] = count("budget_exceeded");
        row.gate[2] = count("throttled");
        // Base 16 also accepts a leading "0x". An id that does not parse gives 0.
        const unsigned long id = std::strtoul(plugin.String("id").c_str(), nullptr, 16);
        if (id == DEMO_CAMERA_ID && !camera.empty()) {
            // The camera drops a stream from the gate's refusal up to its next key frame: the
            // frames after the refused one are held back, never offered, and the core never
            // sees them.
            uint64_t refused[3] = {};
            uint64_t heldBack[3] = {};
            // Example for one stream: gate.3 = 2 and dropped.3 = 7 count 2 refused and 5 held
            // back. When dropped is at most gate, nothing counts as held back.
            for (const std::string& stream : StreamIds(camera)) {
                for (int answer = 0; answer < 3; ++answer) {
                    const std::string prefix = "camera." + stream + ".";
                    const std::string suffix = "." + std::to_string(answer + 3);
                    const uint64_t gate = NumberOf(camera, prefix + "gate" + suffix);
                    const uint64_t dropped = NumberOf(camera, prefix + "dropped" + suffix);
                    refused[answer] += gate;
                    heldBack[answer] += dropped > gate ? dropped - gate : 0;
                }
            }
            const uint64_t raised = NumberOf(camera, "camera.raised");
            row.compared = true;
            // Agreement needs the raised count and all three gate answers to match exactly.
            row.agrees = raised == row.raised && refused[0] == row.gate[0] &&
                         refused[1] == row.gate[1] && refused[2] == row.gate[2];
            row.pluginSays =
                "camera: raised " + std::to_string(raised) + ", gate " + Triple(refused);
            if (heldBack[0] + heldBack[1] + heldBack[2] != 0) {
                row.note = "camera_sim dropped " + Triple(heldBack) +
                           " more frames up to the next key frame without offering them";
            }
        } else if (id == DEMO_RECORDER_ID && !recorder.empty()) {
            const uint64_t writeCalls = NumberOf(recorder, "recorder.write_calls");
            row.compared = true;
            // Each event the core delivered to the recorder should be one Write call.
            row.agrees = writeCalls == row.delivered;
            row.pluginSays = "recorder: " + std::to_string(writeCalls) + " Write calls";
        }
        rows.push_back(row);
    }
    return rows;
}

std::string StreamLabel(const std::string& id)
{
    // The id is read as hex, and the label numbers the stream by its distance from DEMO_CAMERA_ID
    // in unsigned arithmetic.
    const unsigned long value = std::strtoul(id.c_str(), nullptr, 16);
    return "s" + std::to_string(value - DEMO_CAMERA_ID);
}

} // namespace

ParentSession::ParentSession(ParentOptions parentOptions) : options(std::move(parentOptions)) {}

int ParentSession::Run()
{
    // The escape codes of the live status line go out only when stdout is a terminal and --batch
    // is off.
    interactive = !options.batch && isatty(STDOUT_FILENO) != 0;
    if (!options.consoleLog.empty()) {
        // The log is truncated, so it holds this run alone.
        consoleLog.open(options.consoleLog, std::ios::out | std::ios::trunc);
    }
    // The pipe is created before the core is forked, so O_CLOEXEC keeps it out of the core.
    // O_NONBLOCK stops the handler's write from blocking when the pipe is full.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("parent_sim: pipe2");
        return 2;
    }
    signalWriteFd = signalPipe[1];
    struct sigaction action {};
    action.sa_handler = OnSignalNumber;
    sigemptyset(&action.sa_mask);
    // SA_NOCLDSTOP: SIGCHLD comes only when the core ends, not when it stops or continues. Its
    // byte wakes poll, so Loop notices the exit at once.
    action.sa_flags = SA_NOCLDSTOP; // no SA_RESTART: poll returns at once
    for (int signalNumber : {SIGINT, SIGTERM, SIGCHLD}) {
        sigaction(signalNumber, &action, nullptr);
    }

    std::string error;
    // When Start fails the core is not running, and 2 is the same status main gives for usage
    // errors.
    if (!core.Start(options.corePath, options.workDir, error)) {
        std::fprintf(stderr, "parent_sim: cannot start %s: %s\n", options.corePath.c_str(),
                     error.c_str());
        return 2;
    }
    // started, on the steady clock, drives the timers. startedWallClock, in seconds, is compared
    // with file times in ReadSummary.
    started = Clock::now();
    startedWallClock = std::time(nullptr);
    phase = Phase::Running;
    nextIdentification = started;
    nextStatusQuery = started + STATUS_PERIOD;
    // A duration of 0 means no deadline; stopAt is then never consulted.
    hasStopAt = options.durationSeconds > 0;
    const auto seconds = [](double value) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
    };
    stopAt = started + seconds(options.durationSeconds);
    double queryAtSeconds = options.queryAtSeconds;
    // A negative query time takes the default: half the duration, but no earlier than 2 s. So 10 s
    // gives 5 s and 0 gives 2 s.
    if (queryAtSeconds < 0) {
        queryAtSeconds = std::max(2.0, options.durationSeconds / 2);
    }
    queryAt = started + seconds(queryAtSeconds);
    Note("started " + options.corePath + " (pid " + std::to_string(core.Pid()) + ") in " +
         options.workDir);

    Loop();
    // Loop returns only once PollExit has a status, so the fallback 0 is never used.
    const int waitStatus = core.PollExit().value_or(0);
    PrintSummary(waitStatus);
    // 0 only for a normal exit with status 0; an ending by signal or any other status gives 1.
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 ? 0 : 1;
}

void ParentSession::Loop()
{
    // Each pass runs in this order: exit check, timers, wait, poll, then the readers whose
    // descriptors are ready.
    for (;;) {
        if (core.PollExit()) {
            // Everything the core wrote before it ended is still to be read: its last snapshot
            // included, whose end the core's exit has marked.
            ReadPackets();
            ReadConsole(true);
            // The final snapshot is read only if its socket is already open; no new connection is
            // tried once the core is gone.
            if (coreStatus.Fd() >= 0) {
                ReadCoreStatus(Clock::now());
            }
            phase = Phase::Ended;
            return;
        }
        const Clock::time_point now = Clock::now();
        OnTimers(now);

        // At most a second between passes, so the exit check runs even when nothing else is due.
        Clock::time_point next = now + std::chrono::seconds(1);
        if ((phase == Phase::Running || phase == Phase::Holding) && options.demoTraffic) {
            next = std::min(next, nextStatusQuery);
        }
        if (phase == Phase::Running || phase == Phase::Holding) {
            if (options.identify && !coreOpened && !coreStarted &&
                identifications < IDENTIFY_TRIES) {
                next = std::min(next, nextIdentification);
            }
        }
        if (phase == Phase::Running) {
            // The query time counts only until the query is sent, and only with demo traffic.
            next = querySent || !options.demoTraffic ? next : std::min(next, queryAt);
            next = hasStopAt ? std::min(next, stopAt) : next;
        }
        if (phase == Phase::Holding) {
            next = std::min(next, holdDeadline);
        }
        if (phase == Phase::Stopping) {
            next = std::min(next, killAt);
            // The retry time of the status socket matters only while no socket is open and no
            // final snapshot has come in.
            if (WantsCoreStatus() && coreStatus.Fd() < 0) {
                next = std::min(next, nextCoreStatusRead);
            }
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        // The +1 makes poll wake just after a deadline rather than just before it: 250.4 ms
        // truncates to 250 and waits 251. A past deadline gives 0, and waits never exceed a
        // second.
        const int timeoutMs = static_cast<int>(std::clamp<long long>(wait.count() + 1, 0, 1000));

        // A closed descriptor reads as -1 and poll ignores negative entries, so each index keeps
        // its meaning.
        pollfd fds[4] = {{signalPipe[0], POLLIN, 0},
                         {core.SocketFd(), POLLIN, 0},
                         {core.ConsoleFd(), POLLIN, 0},
                         {coreStatus.Fd(), POLLIN, 0}};
        if (poll(fds, 4, timeoutMs) <= 0) {
            continue; // timeout or EINTR: timers and the exit check come first
        }
        if ((fds[0].revents & POLLIN) != 0) {
            unsigned char numbers[16];
            // Up to 16 pending signal bytes are handled per pass; any more stay in the pipe and
            // wake the next poll.
            const ssize_t count = read(signalPipe[0], numbers, sizeof numbers);
            for (ssize_t i = 0; i < count; ++i) {
                OnSignal(numbers[i]);
            }
        }
        // Any revents, including hangup or error, sends the reader in, and the reader closes the
        // descriptor once the other end is gone.
        if (fds[1].revents != 0) {
            ReadPackets();
        }
        if (fds[2].revents != 0) {
            ReadConsole(false);
        }
        if (fds[3].revents != 0) {
            ReadCoreStatus(Clock::now());
        }
    }
}

void ParentSession::OnTimers(Clock::time_point now)
{
    // Identification and status queries go on during the hold, so figures keep arriving while
    // camera_sim is asked to hold.
    if (phase == Phase::Running || phase == Phase::Holding) {
        // The core waits once for the identification, without remembering one that came before
        // its wait began; repeating it until the plugins are open makes sure one is seen.
        if (options.identify && !coreOpened && !coreStarted && identifications < IDENTIFY_TRIES &&
            now >= nextIdentification) {
            SendIdentification();
            nextIdentification = now + IDENTIFY_PERIOD;
        }
        if (options.demoTraffic && now >= nextStatusQuery) {
            SendStatusQuery();
            // The next query is due one period after the last due time. A loop that is 3.5 s late
            // sends now and again on the next pass, then returns to one per second, with no burst
            // for the missed periods.
            nextStatusQuery = std::max(nextStatusQuery + STATUS_PERIOD, now);
        }
    }
    if (phase == Phase::Running) {
        // querySent limits each run to a single recording query.
        if (options.demoTraffic && !querySent && now >= queryAt) {
            SendRecordingQuery();
        }
        if (hasStopAt && now >= stopAt) {
            BeginStop("duration");
        }
    }
    // Without a confirmation within HOLD_WAIT the stop goes anyway, so a silent camera_sim delays
    // it by no more than that.
    if (phase == Phase::Holding && now >= holdDeadline) {
        Note("camera_sim did not confirm the hold; stopping anyway");
        SendStop();
    }
    // A status socket is retried only while none is open: the final one failed to open, or a read
    // ended without a stopped snapshot.
    if (phase == Phase::Stopping && WantsCoreStatus() && coreStatus.Fd() < 0 &&
        now >= nextCoreStatusRead) {
        StartCoreStatusRead(now);
    }
    if (phase == Phase::Stopping && now >= killAt) {
        Note("the core has not ended; sending SIGKILL");
        core.Signal(SIGKILL);
        // The timer is rearmed, so SIGKILL repeats every EXIT_WAIT until the core is reaped.
        killAt = now + EXIT_WAIT;
    }
}

void ParentSession::OnSignal(int signalNumber)
{
    // SIGCHLD's byte has already done its job of waking the poll.
    if (signalNumber != SIGINT && signalNumber != SIGTERM) {
        return; // SIGCHLD: the loop reaps
    }
    // A first Ctrl-C while running holds the camera. A second one, or a first during a hold that
    // the duration began, sends the stop packet at once. While stopping, only the third and later
    // signals send SIGKILL.
    ++interrupts;
    if (interrupts == 1 && phase == Phase::Running) {
        BeginStop("signal");
    } else if (phase == Phase::Running || phase == Phase::Holding) {
        stopReason = "signal";
        SendStop();
    } else if (interrupts >= 3) {
        Note("killing the core");
        core.Signal(SIGKILL);
    }
}

void ParentSession::BeginStop(const char* reason)
{
    stopReason = reason;
    // Without demo traffic there is no camera to hold, so the stop packet goes at once.
    if (!options.demoTraffic) {
        Note(std::string("stopping (") + reason + ")");
        SendStop();
        return;
    }
    // Frames accepted before the stop are delivered; a frame offered during the stop may be
    // refused. Holding the camera first makes every frame's fate known.
    Note(std::string("stopping (") + reason + "): holding camera_sim");
    phase = Phase::Holding;
    holdDeadline = Clock::now() + HOLD_WAIT;
    // The hold takes a sequence word like any query. If it cannot be sent no confirmation can
    // come, so the stop goes ahead at once.
    if (!SendPacket(PARENT_PACKET_TARGET(DEMO_CAMERA_ID), DEMO_KIND_CAMERA_HOLD, nextWord++,
                    nullptr, 0)) {
        SendStop();
    }
}

void ParentSession::SendStop()
{
    // The core's final counters are asked for first, on the socket that answers only once the
    // core has stopped: however quickly it stops, they are not missed. Without that socket the
    // other one is tried while the core stops.
    stopSent = true;
    // This is preset so that a core ending before any status read leaves it as the reason
    // CoreCountersMissing reports. A successful read clears it.
    coreStatusError = "the core ended before its status socket could be read";
    if (!coreStatus.Start(StatusSocketPath(options.workDir, core.Pid(), true), false)) {
        coreStatusError = coreStatus.Error();
    }
    // If the final socket could not be opened, OnTimers tries the other socket from the next pass,
    // since it asks only while no status socket is open.
    nextCoreStatusRead = Clock::now();
    Note("sending the stop packet");
    // Target and word are 0, as for the identification.
    SendPacket(0, PARENT_PACKET_KIND_STOP, 0, nullptr, 0);
    phase = Phase::Stopping;
    // From here only the kill timer and the status reads run; identification and queries have
    // stopped.
    killAt = Clock::now() + EXIT_WAIT;
}

bool ParentSession::WantsCoreStatus() const
{
    // Only a snapshot whose core state reads "stopped" ends the tries. Earlier snapshots are kept
    // but are not final.
    return !coreSnapshotFinal;
}

void ParentSession::StartCoreStatusRead(Clock::time_point now)
{
    // Without waiting: a full accept queue is a failed try like a missing socket.
    if (!coreStatus.Start(StatusSocketPath(options.workDir, core.Pid(), false), false)) {
        coreStatusError = coreStatus.Error();
        // With no socket there yet, tries come every 15 ms until one connects or the core is
        // reaped.
        nextCoreStatusRead = now + CORE_STATUS_PERIOD;
    }
}

void ParentSession::ReadCoreStatus(Clock::time_point now)
{
    // Reading means the snapshot has not fully arrived, and the next readiness calls this again.
    if (coreStatus.Read() == StatusReader::Progress::Reading) {
        return;
    }
    // The next try is scheduled even after a good read; it matters only while the snapshot is not
    // final.
    nextCoreStatusRead = now + CORE_STATUS_PERIOD;
    std::optional<Snapshot> snapshot = ParseSnapshot(coreStatus.Text());
    if (!snapshot) {
        coreStatusError = coreStatus.Text().empty()
                              ? "the status socket closed without a snapshot"
                              : "the status socket sent something that is not a snapshot";
        return;
    }
    // A snapshot taken before the core stopped is kept, so CoreCountersMissing can describe it,
    // and the tries go on.
    coreSnapshotFinal = snapshot->core.String("state") == "stopped";
    coreSnapshot = std::move(snapshot);
    coreStatusError.clear();
}

bool ParentSession::SendPacket(uint32_t target, uint32_t kind, uint32_t word, const void* payload,
                               std::size_t length)
{
    if (core.SocketFd() < 0) {
        return false;
    }
    // Header and payload share one buffer, so one send makes one SEQPACKET record. The header's
    // length counts both.
    std::vector<uint8_t> packet(sizeof(ParentPacketHeader) + length);
    const ParentPacketHeader header{static_cast<uint32_t>(packet.size()), target, kind, word};
    std::memcpy(packet.data(), &header, sizeof header);
    if (length > 0) {
        std::memcpy(packet.data() + sizeof header, payload, length);
    }
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE. Only a complete send
    // counts as success.
    return send(core.SocketFd(), packet.data(), packet.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(packet.size());
}

void ParentSession::SendIdentification()
{
    // The payload is the name alone when the version is empty, otherwise name, NUL and version,
    // with no terminating NUL.
    std::string payload = options.parentName;
    if (!options.parentVersion.empty()) {
        payload += '\0';
        payload += options.parentVersion;
    }
    if (SendPacket(0, PARENT_PACKET_KIND_IDENTIFY, 0, payload.data(), payload.size())) {
        // Only identifications that were actually sent count toward IDENTIFY_TRIES.
        ++identifications;
    }
}

void ParentSession::SendStatusQuery()
{
    // The sequence word advances even when the send fails; only sent queries are counted.
    if (SendPacket(PARENT_PACKET_TARGET(DEMO_STATUS_ID), DEMO_KIND_STATUS_QUERY, nextWord++,
                   nullptr, 0)) {
        ++statusQueries;
    }
}

void ParentSession::SendRecordingQuery()
{
    // querySent is set before sending, so a failed send is not retried either.
    querySent = true;
    const uint64_t now = WallClockMs();
    query = DemoRecordingQuery{DEMO_QUERY_MAGIC, 0, now - QUERY_FROM_AGO_MS, now - QUERY_TO_AGO_MS};
    // The word is remembered so that OnPacket accepts a recording reply only when it carries this
    // word.
    queryWord = nextWord++;
    SendPacket(PARENT_PACKET_TARGET(DEMO_STATUS_ID), DEMO_KIND_RECORDING_QUERY, queryWord, &query,
               sizeof query);
    Note("recording query for " + TimeOfDay(query.fromMs) + " to " + TimeOfDay(query.toMs) +
         " (UTC)");
}

void ParentSession::SendOutgoingPackets()
{
    packetsSent = true;
    for (const OutgoingPacket& packet : options.packets) {
        // These words continue the same sequence as the demo's queries.
        const uint32_t word = nextWord++;
        const bool sent = SendPacket(packet.target, packet.kind, word, packet.payload.data(),
                                     packet.payload.size());
        char text[128];
        // The module printed is the target's top 12 bits: target 0x12300000 shows module 0x123.
        std::snprintf(text, sizeof text,
                      "%s packet: target 0x%08" PRIX32 " (module 0x%03" PRIX32 ") kind 0x%" PRIX32
                      " word 0x%" PRIX32 ", %zu byte(s) of payload",
                      sent ? "sent" : "could not send", packet.target, packet.target >> 20,
                      packet.kind, word, packet.payload.size());
        Note(text);
    }
}

void ParentSession::OnAnswer(const ParentPacketHeader& header, const uint8_t* payload,
                             std::size_t length)
{
    // This counts every packet that OnPacket does not recognise, and --answers compares its number
    // with this count.
    ++answers;
    char head[96];
    std::snprintf(head, sizeof head,
                  "target=0x%08" PRIX32 " kind=0x%" PRIX32 " word=0x%" PRIX32 " length=%" PRIu32,
                  header.target, header.kind, header.word, header.length);
    // The stored copy keeps the whole payload in hex for the batch output, while the note below
    // cuts it at 64 bytes.
    answerTexts.push_back(std::string(head) + " payload=" + HexBytes(payload, length, length));
    char module[32];
    std::snprintf(module, sizeof module, "answer from module 0x%03" PRIX32 ": ",
                  header.target >> 20);
    const std::string text = PrintableText(payload, length);
    Note(module + std::string(head) + " payload=" + HexBytes(payload, length, 64) +
         (text.empty() ? "" : " \"" + text + "\""));
    // Only while running; an answer during a hold or a stop does not begin the stop again.
    if (phase == Phase::Running && options.answersWanted != 0 && answers >= options.answersWanted) {
        BeginStop("answers");
    }
}

void ParentSession::ReadPackets()
{
    // SEQPACKET gives one record per recv, and the buffer has room for twice the largest packet.
    std::vector<uint8_t> buffer(2 * PARENT_PACKET_MAX_LENGTH);
    while (core.SocketFd() >= 0) {
        // MSG_DONTWAIT ends the drain at EAGAIN, also when this is called after the core has
        // exited.
        const ssize_t length = recv(core.SocketFd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (length > 0) {
            OnPacket(buffer.data(), static_cast<std::size_t>(length));
        } else if (length < 0 && errno == EINTR) {
            continue;
        } else if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // A zero read or any other error ends the socket. SocketFd becomes -1, so poll skips
            // it and SendPacket refuses to send.
            core.CloseSocket(); // the core has closed its end: it is ending
            return;
        }
    }
}

void ParentSession::OnPacket(const uint8_t* bytes, std::size_t length)
{
    ++packetsReceived;
    ParentPacketHeader header{};
    // A packet too short for a header counts as other, but not as an answer.
    if (length < sizeof header) {
        ++otherPackets;
        Note("short packet of " + std::to_string(length) + " bytes");
        return;
    }
    std::memcpy(&header, bytes, sizeof header);
    const uint8_t* payload = bytes + sizeof header;
    const std::size_t payloadLength = length - sizeof header;
    // Status replies are matched by kind alone, whatever their word.
    if (header.kind == DEMO_KIND_STATUS_REPLY) {
        OnStatusReply(std::string(reinterpret_cast<const char*>(payload), payloadLength));
    } else if (header.kind == DEMO_KIND_RECORDING_REPLY && header.word == queryWord) {
        OnRecordingReply(payload, payloadLength);
    } else if (header.kind == DEMO_KIND_CAMERA_HELD) {
        held = true;
        heldCounters =
            ParseKeyValues(std::string(reinterpret_cast<const char*>(payload), payloadLength));
        Note("camera_sim holds its streams");
        // Once HOLD_WAIT has run out the phase is already Stopping, so a late confirmation only
        // records the counters.
        if (phase == Phase::Holding) {
            SendStop();
        }
    } else {
        ++otherPackets;
        OnAnswer(header, payload, payloadLength);
    }
}

void ParentSession::OnStatusReply(const std::string& text)
{
    ++statusReplies;
    KeyValues values = ParseKeyValues(text);
    // The flag never resets: once any reply shows status.opened as non-zero, identification stops
    // for good.
    coreOpened = coreOpened || NumberOf(values, "status.opened") != 0;
    // Events routed to the recorder per second, over its last few publications (its own clock,
    // so the rate does not depend on when our queries happen to be answered).
    const uint64_t clockMs = NumberOf(values, "recorder.clock_ms");
    // A sample is added only when the recorder's clock has moved forward, so a repeated
    // publication is not counted twice.
    if (clockMs != 0 && (recorderSamples.empty() || recorderSamples.back().first < clockMs)) {
        recorderSamples.emplace_back(clockMs, NumberOf(values, "recorder.writes"));
        // Four samples span three intervals: (1000, 0) to (4000, 160) gives 1000 × 160 / 3000 ≈
        // 53.3 ev/s.
        if (recorderSamples.size() > 4) {
            recorderSamples.pop_front();
        }
        const auto& [firstMs, firstCount] = recorderSamples.front();
        const auto& [lastMs, lastCount] = recorderSamples.back();
        // Falling counts leave the previous rate in place.
        if (lastMs > firstMs && lastCount >= firstCount) {
            eventsPerSecond = 1000.0 * static_cast<double>(lastCount - firstCount) /
                              static_cast<double>(lastMs - firstMs);
        }
    }
    lastStatus = std::move(values);
    DrawStatusLine();
    // Conditions are checked only while running, so a stop already under way is not begun again.
    if (phase == Phase::Running && ConditionsHold()) {
        BeginStop("condition");
    }
}

bool ParentSession::ConditionsHold() const
{
    // Without --until, or before the recording query is answered, nothing holds. Keys missing from
    // the reply read as 0, so KEY>=1 needs the key to be present.
    if (options.until.empty() || !queryAnswered) {
        return false;
    }
    for (const auto& [key, value] : options.until) {
        if (NumberOf(lastStatus, key) < value) {
            return false;
        }
    }
    return true;
}

void ParentSession::OnRecordingReply(const uint8_t* payload, std::size_t length)
{
    // reply is the fixed part, followed by DemoIndexEntry records.
    if (length < sizeof reply) {
        Note("recording reply too short");
        return;
    }
    std::memcpy(&reply, payload, sizeof reply);
    // Integer division drops a trailing partial entry.
    const std::size_t count = (length - sizeof reply) / sizeof(DemoIndexEntry);
    answerEntries.resize(count);
    if (count > 0) {
        std::memcpy(answerEntries.data(), payload + sizeof reply, count * sizeof(DemoIndexEntry));
    }
    queryAnswered = true;
    entriesInRange = 0;
    // The file is rewritten on every accepted reply, so it holds the last answer.
    std::ofstream csv(options.workDir + "/query_answer.csv", std::ios::out | std::ios::trunc);
    csv << "stream,sequence,timestamp_ms,segment,offset,length,key\n";
    std::set<uint32_t> streams;
    for (const DemoIndexEntry& entry : answerEntries) {
        // Both ends of the queried window count as in range.
        entriesInRange += entry.timestampMs >= query.fromMs && entry.timestampMs <= query.toMs;
        streams.insert(entry.streamId);
        csv << Hex(entry.streamId) << ',' << entry.sequence << ',' << entry.timestampMs << ','
            << entry.segment << ',' << entry.offset << ',' << entry.length << ','
            << ((entry.flags & DEMO_FRAME_KEY) != 0 ? 1 : 0) << '\n';
    }
    Note("recording query answered: " + std::to_string(answerEntries.size()) + " of " +
         std::to_string(reply.total) + " entries from " + std::to_string(streams.size()) +
         " stream(s), " + std::to_string(entriesInRange) + " in range");
}

// draining is true after the core has exited; then an empty read also ends the console.
void ParentSession::ReadConsole(bool draining)
{
    char buffer[4096];
    while (core.ConsoleFd() >= 0) {
        const ssize_t length = read(core.ConsoleFd(), buffer, sizeof buffer);
        // errno is saved at once, before anything else can change it.
        const int err = errno;
        if (length > 0) {
            consolePending.append(buffer, static_cast<std::size_t>(length));
            std::size_t newline = 0;
            // Complete lines are passed on, and an unfinished one waits in consolePending for the
            // rest.
            while ((newline = consolePending.find('\n')) != std::string::npos) {
                ConsoleLine(consolePending.substr(0, newline));
                consolePending.erase(0, newline + 1);
            }
            continue;
        }
        if (length < 0 && err == EINTR) {
            continue;
        }
        // While draining, an empty non-blocking read counts as the end, since the core will write
        // nothing more.
        if (length < 0 && (err == EAGAIN || err == EWOULDBLOCK) && !draining) {
            return;
        }
        // EIO once every holder of the terminal's other side is gone, or nothing left after the
        // core has ended: no more output will come.
        if (!consolePending.empty()) {
            ConsoleLine(consolePending);
            consolePending.clear();
        }
        // ConsoleFd becomes -1, which ends this loop and drops the pty from poll.
        core.CloseConsole();
    }
}

void ParentSession::ConsoleLine(const std::string& line)
{
    // Logged once every plugin is open and the configuration documents are out.
    if (!coreStarted && line.find("successfully started core version") != std::string::npos) {
        // Set once, so only the first matching line sends the outgoing packets.
        coreStarted = true;
        // The --packet packets go once, and only while running.
        if (!options.packets.empty() && !packetsSent && phase == Phase::Running) {
            SendOutgoingPackets();
        }
    }
    if (consoleLog.is_open()) {
        // Each line is flushed, so the log is complete even if this process is killed.
        consoleLog << line << '\n' << std::flush;
    }
    if (interactive) {
        // \r and erase-line wipe the status line, the console line takes its place, and the status
        // line is drawn again beneath it.
        std::printf("\r\x1b[K%s\n", line.c_str());
        DrawStatusLine();
    } else if (!options.batch) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

void ParentSession::Note(const std::string& text)
{
    // The prefix tells the simulator's notes apart from the core's lines in the shared output and
    // log.
    const std::string line = "zorover-sim: " + text;
    if (consoleLog.is_open()) {
        consoleLog << line << '\n' << std::flush;
    }
    if (interactive) {
        // Notes appear in bold blue.
        std::printf("\r\x1b[K\x1b[1;34m%s\x1b[0m\n", line.c_str());
        DrawStatusLine();
    } else if (options.batch) {
        // In batch mode notes go to stderr, so stdout carries only the key=value lines.
        std::fprintf(stderr, "%s\n", line.c_str());
    } else {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

std::string ParentSession::StatusLine() const
{
    // For example, 5 s and 53.3 ev/s give "[  5.0s]    53 ev/s".
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    char head[64];
    std::snprintf(head, sizeof head, "[%5.1fs] %5.0f ev/s", elapsed, eventsPerSecond);
    std::string line = head;
    // Streams come from the last status reply's camera counters, with one "sN rec X drop Y" part
    // each.
    for (const std::string& id : StreamIds(lastStatus)) {
        line += " | " + StreamLabel(id) + " rec " +
                std::to_string(NumberOf(lastStatus, "recorder." + id + ".recorded")) + " drop " +
                std::to_string(DroppedFrames(lastStatus, id));
    }
    line += NumberOf(lastStatus, "status.throttling") != 0 ? " | THROTTLING" : " | throttling off";
    line += " | replies " + std::to_string(statusReplies);
    return line;
}

void ParentSession::DrawStatusLine()
{
    // Nothing is drawn once the core has ended, so the summary starts on a clean line.
    if (!interactive || phase == Phase::Ended) {
        return;
    }
    // Reverse video and no newline, so the next \r overwrites the line in place.
    std::printf("\r\x1b[K\x1b[7m%s\x1b[0m", StatusLine().c_str());
    std::fflush(stdout);
}

KeyValues ParentSession::ReadSummary(const std::string& name)
{
    const std::string path = options.workDir + "/" + name;
    struct stat status {};
    // A missing file gives no figures. A run started at wall second 1000 accepts a file written at
    // 999 and leaves out one written at 998 as stale.
    if (stat(path.c_str(), &status) != 0) {
        return {};
    }
    // A second's slack: file times come from a coarser clock than ours.
    if (status.st_mtime < startedWallClock - 1) {
        Note(name + " is from an earlier run (the plugin did not write it this time): left out");
        return {};
    }
    return ReadKeyValues(path);
}

void ParentSession::PrintSummary(int waitStatus)
{
    if (interactive) {
        // Wipes the status line still on screen.
        std::printf("\r\x1b[K");
    }
    // The plugins' own summaries in the working directory; each is empty when missing or stale.
    const KeyValues camera = ReadSummary("camera_sim.summary");
    const KeyValues recorder = ReadSummary("recorder.summary");
    if (options.batch) {
        PrintBatchSummary(waitStatus, camera, recorder);
    } else {
        PrintReadableSummary(waitStatus, camera, recorder);
    }
    std::fflush(stdout);
}

void ParentSession::PrintBatchSummary(int waitStatus, const KeyValues& camera,
                                      const KeyValues& recorder)
{
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // -1 when the core did not exit normally, and signal 0 when no signal ended it.
    std::printf("parent.core_exit_status=%d\n",
                WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1);
    std::printf("parent.core_exit_signal=%d\n", WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0);
    // No recorded reason means the core ended without being stopped here, which is printed as
    // "core".
    std::printf("parent.stop_reason=%s\n", stopReason.empty() ? "core" : stopReason.c_str());
    std::printf("parent.run_seconds=%.1f\n", elapsed);
    std::printf("parent.identifications=%" PRIu64 "\n", identifications);
    std::printf("parent.packets=%" PRIu64 "\n", packetsReceived);
    std::printf("parent.other_packets=%" PRIu64 "\n", otherPackets);
    std::printf("parent.status_queries=%" PRIu64 "\n", statusQueries);
    std::printf("parent.status_replies=%" PRIu64 "\n", statusReplies);
    std::printf("parent.answers=%" PRIu64 "\n", answers);
    for (std::size_t i = 0; i < answerTexts.size(); ++i) {
        std::printf("answer.%zu=%s\n", i + 1, answerTexts[i].c_str());
    }
    std::printf("parent.held=%d\n", held ? 1 : 0);
    // Without demo traffic only the core's counters follow.
    if (!options.demoTraffic) {
        PrintBatchCoreCounters(camera, recorder);
        return;
    }
    std::printf("request.sent=%d\n", querySent ? 1 : 0);
    std::printf("request.answered=%d\n", queryAnswered ? 1 : 0);
    std::printf("request.from_ms=%" PRIu64 "\n", query.fromMs);
    std::printf("request.to_ms=%" PRIu64 "\n", query.toMs);
    std::printf("request.id=%" PRIu32 "\n", reply.requestId);
    std::printf("request.total=%" PRIu32 "\n", reply.total);
    std::printf("request.sources=%" PRIu32 "\n", reply.sources);
    std::printf("request.entries=%zu\n", answerEntries.size());
    std::printf("request.in_range=%" PRIu64 "\n", entriesInRange);
    std::printf("request.file=%s/query_answer.csv\n", options.workDir.c_str());
    // Only the status.* keys of the last status reply are printed.
    for (const auto& [key, value] : lastStatus) {
        if (key.compare(0, 7, "status.") == 0) {
            std::printf("%s=%s\n", key.c_str(), value.c_str());
        }
    }
    for (const KeyValues* values : {&camera, &recorder}) {
        for (const auto& [key, value] : *values) {
            std::printf("%s=%s\n", key.c_str(), value.c_str());
        }
    }
    PrintBatchCoreCounters(camera, recorder);
}

std::string ParentSession::CoreCountersMissing() const
{
    // An empty reason means the final snapshot is there and may be printed.
    if (coreSnapshotFinal) {
        return {};
    }
    // A core that ended before the stop had no stop to report figures after.
    if (!stopSent) {
        return "the core ended before the stop packet was sent";
    }
    std::string reason;
    // A snapshot that is not final is described by the state it showed, followed by any failure
    // that came after it.
    if (coreSnapshot) {
        reason = "the last snapshot read was taken while the core was " +
                 coreSnapshot->core.String("state");
        if (!coreStatusError.empty()) {
            reason += "; then " + coreStatusError;
        }
    } else {
        reason = coreStatusError;
    }
    return reason;
}

void ParentSession::PrintBatchCoreCounters(const KeyValues& camera, const KeyValues& recorder)
{
    const std::string missing = CoreCountersMissing();
    if (!missing.empty()) {
        std::printf("core.counters=not read: %s\n", missing.c_str());
        // With demo traffic core.agrees=0 is printed here, so the key is always present.
        if (options.demoTraffic) {
            std::printf("core.agrees=0\n");
        }
        return;
    }
    std::printf("core.counters=final\n");
    std::printf("core.state=%s\n", coreSnapshot->core.String("state").c_str());
    bool agrees = true;
    int compared = 0;
    for (const CoreRow& row : CoreRows(*coreSnapshot, camera, recorder)) {
        const std::string key = "core." + row.key;
        std::printf("%s.raised=%" PRIu64 "\n", key.c_str(), row.raised);
        std::printf("%s.delivered=%" PRIu64 "\n", key.c_str(), row.delivered);
        std::printf("%s.not_admitted=%" PRIu64 "\n", key.c_str(), row.gate[0]);
        std::printf("%s.budget_exceeded=%" PRIu64 "\n", key.c_str(), row.gate[1]);
        std::printf("%s.throttled=%" PRIu64 "\n", key.c_str(), row.gate[2]);
        if (row.compared) {
            std::printf("%s.agrees=%d\n", key.c_str(), row.agrees ? 1 : 0);
            agrees = agrees && row.agrees;
            ++compared;
        }
    }
    // The camera and the recorder both, or there is nothing to agree with.
    if (options.demoTraffic) {
        // The camera row agreeing with no recorder row, as when recorder.summary is missing, gives
        // 1 compared and core.agrees=0.
        std::printf("core.agrees=%d\n", agrees && compared == 2 ? 1 : 0);
    }
}

void ParentSession::PrintCoreCounters(const KeyValues& camera, const KeyValues& recorder)
{
    const std::string missing = CoreCountersMissing();
    if (!missing.empty()) {
        std::printf("\ncore's counters not read: %s\n", missing.c_str());
        return;
    }
    const std::vector<CoreRow> rows = CoreRows(*coreSnapshot, camera, recorder);
    // The plugin column is at least 20 wide and wider for long file names. The plugin-says column
    // is as wide as its longest entry, so the verdicts line up.
    int fileWidth = 20;
    int saysWidth = 0;
    for (const CoreRow& row : rows) {
        fileWidth = std::max(fileWidth, static_cast<int>(row.file.size()));
        saysWidth = std::max(saysWidth, static_cast<int>(row.pluginSays.size()));
    }
    std::printf("\ncore's counters (read after the plugins closed)\n");
    std::printf("  %-*s %9s %10s %12s\n", fileWidth, "plugin", "raised", "delivered", "gate 3/4/5");
    for (const CoreRow& row : rows) {
        std::printf("  %-*s %9" PRIu64 " %10" PRIu64 " %12s", fileWidth, row.file.c_str(),
                    row.raised, row.delivered, Triple(row.gate).c_str());
        if (row.compared) {
            std::printf("   %-*s  %s", saysWidth, row.pluginSays.c_str(),
                        row.agrees ? "agrees" : "DISAGREES");
        }
        std::printf("\n");
    }
    // Notes come after the table so its columns stay aligned.
    for (const CoreRow& row : rows) {
        if (!row.note.empty()) {
            std::printf("  %s\n", row.note.c_str());
        }
    }
}

void ParentSession::PrintReadableSummary(int waitStatus, const KeyValues& camera,
                                         const KeyValues& recorder)
{
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("\nsummary after %.1f s\n", elapsed);
    if (WIFEXITED(waitStatus)) {
        std::printf("  core exit status      %d\n", WEXITSTATUS(waitStatus));
    } else if (WIFSIGNALED(waitStatus)) {
        std::printf("  core ended by signal  %d\n", WTERMSIG(waitStatus));
    }
    // Packets and answers are shown only when --packet was given or demo traffic is off.
    if (!options.packets.empty() || !options.demoTraffic) {
        std::printf("  packets sent          %zu%s\n", packetsSent ? options.packets.size() : 0,
                    packetsSent || options.packets.empty() ? "" : " (the core never started)");
        std::printf("  answers               %" PRIu64 "\n", answers);
    }
    if (!options.demoTraffic) {
        PrintCoreCounters(camera, recorder);
        return;
    }
    std::printf("  %-11s %5s %5s %10s %10s %10s %14s %5s %10s\n", "stream", "fps", "gop",
                "generated", "sent", "recorded", "dropped 3/4/5", "bad", "written");
    uint64_t totalBytes = 0;
    uint64_t totalSegments = 0;
    // One row per stream in the camera summary, with the recorder's figures for the same id in the
    // recorded, bad and written columns.
    for (const std::string& id : StreamIds(camera)) {
        const std::string c = "camera." + id;
        const std::string r = "recorder." + id;
        const std::string dropped = std::to_string(NumberOf(camera, c + ".dropped.3")) + "/" +
                                    std::to_string(NumberOf(camera, c + ".dropped.4")) + "/" +
                                    std::to_string(NumberOf(camera, c + ".dropped.5"));
        // Totals are taken over the camera's streams only.
        totalBytes += NumberOf(recorder, r + ".bytes");
        totalSegments += NumberOf(recorder, r + ".segments");
        std::printf("  %-11s %5" PRIu64 " %5" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64
                    " %14s %5" PRIu64 " %10s\n",
                    id.c_str(), NumberOf(camera, c + ".fps"), NumberOf(camera, c + ".gop"),
                    NumberOf(camera, c + ".generated"), NumberOf(camera, c + ".sent"),
                    NumberOf(recorder, r + ".recorded"), dropped.c_str(),
                    NumberOf(recorder, r + ".bad"),
                    Bytes(NumberOf(recorder, r + ".bytes")).c_str());
    }
    if (camera.empty()) {
        std::printf("  (no camera_sim.summary in %s)\n", options.workDir.c_str());
    }
    std::printf("  bytes written         %s in %" PRIu64 " segment file(s)\n",
                Bytes(totalBytes).c_str(), totalSegments);
    // Throttling is shown as the last status reply reported it.
    std::printf("  status replies        %" PRIu64 " of %" PRIu64 " queries, %s\n", statusReplies,
                statusQueries,
                NumberOf(lastStatus, "status.throttling") != 0 ? "throttling" : "no throttling");
    if (queryAnswered) {
        std::printf("  recording query       %s to %s: %zu entries, %" PRIu64
                    " in range (query_answer.csv)\n",
                    TimeOfDay(query.fromMs).c_str(), TimeOfDay(query.toMs).c_str(),
                    answerEntries.size(), entriesInRange);
    } else {
        std::printf("  recording query       %s\n", querySent ? "not answered" : "not sent");
    }
    std::printf("  recordings            %s/recordings/<stream>/segment-NNNN.bin, index.csv\n",
                options.workDir.c_str());
    std::printf("  logs                  %s/log_tap.log", options.workDir.c_str());
    if (!options.consoleLog.empty()) {
        std::printf(", %s", options.consoleLog.c_str());
    }
    std::printf("\n  core files            %s/plugins.xml, core.xml\n", options.workDir.c_str());
    // The core's own counters close the summary in both modes.
    PrintCoreCounters(camera, recorder);
}
