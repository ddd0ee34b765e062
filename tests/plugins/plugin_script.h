/* tests/plugins/plugin_script.h: what one copy of the test plugin does, read from
 * "<stem>.script" in the working directory at Load.
 *
 * A script is lines ("\n" or "\r\n") of words split by spaces and tabs, applied one by one: a
 * later setting overrides an earlier one, actions run in the order written, and a line that is
 * not understood changes nothing and is journalled as "script-error line=<n> <line>".
 *
 *   line      = [ comment | setting | action ] ;
 *   comment   = "#" { any } ;                  (only as the first word: "worker 1 # x" is refused)
 *   setting   = number-setting dec | "id" hex | "mask" slot hex | "check_mapped" word ;
 *   number-setting = "worker" | "reader" | "write" | "retain" | "retain_writes" | "show_payload"
 *             | "scribble" | "own_thread" | "reply_ipc" | "child" | "close_delay_ms"
 *             | "end_delay_ms" | "load_result" | "load_error" | "open_result" | "close_result"
 *             | "close_error" | "unload_result" | "unload_error" | "write_result"
 *             | "write_error" | "ioctl_result" | "ioctl_error" ;
 *   action    = "raise" moment { raise-option } [ "text=" rest ]
 *             | ( "release" | "release_delivered" | "peek" | "signals" ) moment { count-option }
 *             | "note" moment { count-option } "text=" rest
 *             | "hold" moment [ dec ]
 *             | "stall" moment dec             (milliseconds)
 *             | "crash" moment ( "segv" | "abort" | "stack" )
 *             | "await" moment dec rest ;      (rest: from its first non-blank, not empty)
 *   raise-option = ( "class" | "type" | "source" ) "=" hex | "fill=" byte-hex
 *             | ( "request" | "level" | "len" | "exact" | "until" ) "=" dec | "sync=" byte-dec
 *             | ( "times" | "skip" | "repeat" ) "=" count | "tag=" word ;
 *   count-option = ( "times" | "skip" ) "=" count | "twice=" count ;  (twice: release only)
 *   moment    = "load" | "open" | "worker" | "reader" | "write" | "config" | "ioctl_ipc"
 *             | "close" | "unload" | "request" | "thread" ;
 *   hex       = [ "0x" | "0X" ] hexdigit { hexdigit } ;          (at most FFFFFFFF)
 *   dec       = [ "-" | "+" ] digit { digit } ;  (-2147483648 to 4294967295, kept as 32 bits)
 *   count     = dec from 0 to 2147483647 ;   slot = dec from 0 to 8 ;
 *   byte-hex  = hex up to FF ;               byte-dec = dec from 0 to 255 ;
 *   word      = a run of characters other than spaces and tabs ;
 *   rest      = the rest of the line, spaces included ;
 *
 * Options come in any order; when one is given twice the last wins. In raise and note a word
 * that begins with "text=" ends the options: the text takes the rest of the line. A line is cut
 * after SCRIPT_TEXT_MAX + 255 characters, a text after SCRIPT_TEXT_MAX - 1, a tag after
 * SCRIPT_TAG_MAX - 1. A script holds SCRIPT_MAX_ACTIONS actions and SCRIPT_MAX_CHECKS
 * check_mapped lines (lines past them are refused) and journals its first SCRIPT_MAX_ERRORS
 * refused lines.
 *
 * Settings (all 0 unless given):
 *   id                  plugin identifier (default: from a hash of the stem)
 *   mask <slot>         subscription mask for class bit 0x1 ... 0x400
 *   worker, reader, write   workerThread, asyncReader, acceptsWrite
 *   load_result, load_error, open_result, close_result, close_error, unload_result,
 *   unload_error, write_result, write_error, ioctl_result, ioctl_error
 *                       the entries' results and error words; the IOCTL pair answers commands
 *                       2 and 4
 *   retain 1            answer `retain` 1 to Write and IOCTL_UPDATE_CONFIG, keep the buffer
 *   retain_writes <n>   answer `retain` 1 to the first n Writes that carry a buffer, keep it
 *                       (either way a kept buffer is journalled as "kept write|config")
 *   show_payload 1      journal the payload text of every Write, whatever its dataType
 *   scribble 1          Write overwrites its whole input record (0xEE) before it returns
 *   own_thread 1        Open starts a thread of the plugin's own that runs the actions of
 *                       moment `thread`; Close joins it after waking the plugin's threads
 *   close_delay_ms      Close sleeps this long after waking the plugin's threads
 *   end_delay_ms        the worker and reader threads, once woken by Close, sleep this long
 *                       before they journal their end and return
 *   check_mapped <file name>   at Unload, journal whether a mapping of that file exists
 *   reply_ipc 1         on IOCTL_IPC, send the packet back with EVENT_CLASS_TO_PARENT
 *   child 1             Open starts `sh -c "exec sleep 600"` and journals "child-started
 *                       pid=<n> blocked=<hex>", the child's blocked signals 1 to 31 (bit n-1 for
 *                       signal n) as its /proc status shows them; Close sends it SIGTERM, waits
 *                       at most 5 s and journals "child-ended signal=<n>" (or "exit=<n>"), or
 *                       "child-running" before it kills the child
 *
 * Actions, each at its moment: at most `times` times (default 1), after passing over the first
 * `skip` occurrences of the moment.
 *   raise               raise an event, `repeat` times in a row each time (default 1). source
 *                       defaults to the plugin id, request to the request being served (moment
 *                       request) or 0, len to the text length plus its NUL. tag: names the raise
 *                       in its journal lines, and adds a "raising" line before the call. fill:
 *                       the bytes the core does not name (reserved1, reserved2, reserved3 in
 *                       order) get fill, fill+1, ... (mod 256). exact=1: the payload is a
 *                       malloc'd block of exactly len bytes (default: the text without its NUL),
 *                       freed after the call. until=<n>: raise again (1 ms apart, for at most
 *                       20 s) until the result is n
 *   release             give back every retained buffer with EVENT_CLASS_RELEASE (twice=1: each
 *                       one twice); journals "releasing" before and "released" after
 *   release_delivered   inside Write or IOCTL_UPDATE_CONFIG: give back the buffer being
 *                       delivered, whatever `retain` will answer
 *   peek                journal the text of every retained buffer ("peeked ... text=")
 *   hold [<ms>]         wait until Close, then end_delay_ms and ms more, and journal "held
 *                       <moment>"; not at moments the core waits for before it closes (write,
 *                       config)
 *   note                write "<stem> <text>" as one line to standard error, which the test
 *                       reads as a stream, followed by " payload=<payload text>" inside Write,
 *                       IOCTL_UPDATE_CONFIG and a request's Read; also journalled as "noted"
 *   signals             journal "signals <moment> tid=<n> blocked=<hex> restart=<0|1>": the
 *                       calling thread's blocked signals 1 to 31 (bit n-1 for signal n), and
 *                       whether the handlers of SIGINT, SIGTERM and SIGQUIT all restart
 *                       interrupted calls (SA_RESTART)
 *   stall <ms>          sleep that long inside the call (a slow call)
 *   crash segv|abort|stack   journal "crashing <moment> tid=<n>", then write through a null
 *                       pointer, call abort(), or recurse until the stack runs out
 *   await <ms> <text>   wait (at most ms) until a journal line contains the text, then journal
 *                       "awaited <moment> found|timeout text=<text>"; lets one copy see whether
 *                       the core has already done something to another
 * Moments: Load, Open, Close, Unload and the plugin's own thread by name; worker and reader once
 * when their thread starts; write on Write, config on IOCTL_UPDATE_CONFIG, ioctl_ipc on
 * IOCTL_IPC, request on a Read for a request (non-zero requestId).
 * Buffers still retained at Unload are never freed by the core; the plugin declares them to a
 * leak checker, when one is loaded, as deliberately kept.
 */
#ifndef DVRCORE_TESTS_PLUGINS_PLUGIN_SCRIPT_H
#define DVRCORE_TESTS_PLUGINS_PLUGIN_SCRIPT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SCRIPT_MASK_COUNT  9
#define SCRIPT_MAX_ACTIONS 32
#define SCRIPT_MAX_CHECKS  8
#define SCRIPT_MAX_ERRORS  8
#define SCRIPT_NAME_MAX    256
#define SCRIPT_TEXT_MAX    1024

/* When an action runs. */
typedef enum ScriptMoment {
    MOMENT_LOAD,
    MOMENT_OPEN,
    MOMENT_WORKER,    /* once, when the worker thread starts */
    MOMENT_READER,    /* once, when the reader thread starts */
    MOMENT_WRITE,     /* on Write */
    MOMENT_CONFIG,    /* on IOCTL_UPDATE_CONFIG */
    MOMENT_IOCTL_IPC, /* on IOCTL_IPC */
    MOMENT_CLOSE,
    MOMENT_UNLOAD,
    MOMENT_REQUEST, /* on Read for a request (non-zero requestId) */
    MOMENT_THREAD,  /* once, on the plugin's own thread (own_thread 1) */
    MOMENT_COUNT
} ScriptMoment;

typedef enum ScriptActionKind {
    ACTION_RAISE,
    ACTION_RELEASE,
    ACTION_AWAIT,
    ACTION_PEEK,
    ACTION_HOLD,
    ACTION_RELEASE_DELIVERED,
    ACTION_NOTE,
    ACTION_SIGNALS,
    ACTION_STALL,
    ACTION_CRASH
} ScriptActionKind;

/* How a crash action brings the process down. */
typedef enum ScriptCrash {
    CRASH_SEGV,  /* a write through a null pointer */
    CRASH_ABORT, /* abort() */
    CRASH_STACK  /* unbounded recursion: a stack overflow */
} ScriptCrash;

#define SCRIPT_TAG_MAX 32

/* One scripted action. */
typedef struct ScriptAction {
    ScriptActionKind kind;
    ScriptMoment moment;
    uint32_t eventClass;
    uint32_t dataType;
    uint32_t sourceId;
    int32_t hasSource;
    uint32_t requestId;
    int32_t hasRequest;
    int32_t level;
    uint8_t syncPoint;
    uint32_t dataLength;
    int32_t hasLength;
    int32_t timesLeft; /* guarded by the plugin's mutex once running */
    int32_t skipLeft;  /* likewise */
    int32_t repeat;    /* raise: raises per firing, 0 meaning 1 */
    int32_t timeoutMs; /* await; hold: the linger */
    char tag[SCRIPT_TAG_MAX];
    int32_t hasTag;
    uint8_t fill;
    int32_t hasFill;
    int32_t exact;
    int32_t until;
    int32_t hasUntil;
    int32_t twice; /* release */
    ScriptCrash crash;
    char text[SCRIPT_TEXT_MAX];
    int32_t hasText;
} ScriptAction;

/* The whole script, with defaults for everything not given. */
typedef struct PluginScript {
    uint32_t id;
    uint32_t masks[SCRIPT_MASK_COUNT];
    int32_t worker;
    int32_t reader;
    int32_t acceptsWrite;
    int32_t retain;
    int32_t retainWrites;
    int32_t showPayload;
    int32_t scribble;
    int32_t ownThread;
    int32_t replyIpc;
    int32_t child;
    int32_t loadResult;
    int32_t loadError;
    int32_t openResult;
    int32_t closeResult;
    int32_t closeError;
    int32_t unloadResult;
    int32_t unloadError;
    int32_t writeResult;
    int32_t writeError;
    int32_t ioctlResult;
    int32_t ioctlError;
    int32_t closeDelayMs;
    int32_t endDelayMs;
    char checkMapped[SCRIPT_MAX_CHECKS][SCRIPT_NAME_MAX];
    int32_t checkCount;
    ScriptAction actions[SCRIPT_MAX_ACTIONS];
    int32_t actionCount;
    /* Lines that could not be understood, for the journal. */
    char errors[SCRIPT_MAX_ERRORS][SCRIPT_NAME_MAX];
    int32_t errorCount;
} PluginScript;

/* Fills the defaults: every number 0, no actions, `id` from the stem. */
void ScriptDefaults(PluginScript* script, const char* stem);

/* Applies the directives in `text` (NUL-terminated) on top of what `script` holds. */
void ScriptParse(PluginScript* script, const char* text);

/* Reads the file at `path` and parses it; a missing file leaves the defaults. */
void ScriptLoadFile(PluginScript* script, const char* path);

/* Copies `text` into `out` (room `outSize`), cutting it when too long; always terminated. */
void ScriptCopyText(char* out, size_t outSize, const char* text);

/* The directive name of a moment ("load", "ioctl_ipc", ...). */
const char* ScriptMomentName(ScriptMoment moment);

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_TESTS_PLUGINS_PLUGIN_SCRIPT_H */
