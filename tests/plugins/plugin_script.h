/* tests/plugins/plugin_script.h: what one copy of the test plugin does, read from
 * "<stem>.script" in the working directory at Load.
 *
 * One directive per line; "#" starts a comment; numbers marked hex take an optional "0x".
 *   id <hex>                   plugin identifier (default: from a hash of the stem)
 *   mask <0-8> <hex>           subscription mask for class bit 0x1 ... 0x400
 *   worker 1 | reader 1 | write 1      workerThread, asyncReader, acceptsWrite
 *   load_result <n>  load_error <n>    Load's result and error word (likewise open_result,
 *   close_result, close_error, unload_result, unload_error, write_result, write_error,
 *   ioctl_result, ioctl_error; the IOCTL pair answers commands 2 and 4)
 *   retain 1                   answer `retain` 1 to Write and IOCTL_UPDATE_CONFIG, keep the buffer
 *   retain_writes <n>          answer `retain` 1 to the first n Writes that carry a buffer, keep it
 *                              (either way a kept buffer is journalled as "kept write|config")
 *   show_payload 1             journal the payload text of every Write, whatever its dataType
 *   scribble 1                 Write overwrites its whole input record (0xEE) before it returns
 *   own_thread 1               Open starts a thread of the plugin's own that runs the actions of
 *                              moment `thread`; Close joins it after waking the plugin's threads
 *   close_delay_ms <n>         Close sleeps this long after waking the plugin's threads
 *   end_delay_ms <n>           the worker and reader threads, once woken by Close, sleep this
 *                              long before they journal their end and return
 *   check_mapped <file name>   at Unload, journal whether a mapping of that file exists
 *   reply_ipc 1                on IOCTL_IPC, send the packet back with EVENT_CLASS_TO_PARENT
 *   child 1                    Open starts `sh -c "exec sleep 600"` and journals "child-started
 *                              pid=<n> blocked=<hex>", the child's blocked signals 1 to 31 (bit
 *                              n-1 for signal n) as its /proc status shows them; Close sends it
 *                              SIGTERM, waits at most 5 s and journals "child-ended signal=<n>"
 *                              (or "exit=<n>"), or "child-running" before it kills the child
 *   raise <moment> [class=<hex>] [type=<hex>] [source=<hex>] [request=<n>] [level=<n>]
 *         [sync=<n>] [len=<n>] [times=<n>] [skip=<n>] [repeat=<n>] [tag=<word>] [fill=<hex>]
 *         [exact=1] [until=<n>] [text=<rest of line>]
 *                              raise an event at that moment, at most `times` times (default 1),
 *                              `repeat` times in a row each time (default 1);
 *                              source defaults to the plugin id, request to the request being
 *                              served (moment request) or 0, len to the text length plus its NUL.
 *                              tag: names the raise in its journal lines, and adds a "raising"
 *                              line before the call. fill: the bytes the core does not name
 *                              (reserved1, reserved2, reserved3 in order) get fill, fill+1, ...
 *                              (mod 256). exact=1: the payload is a malloc'd block of exactly
 *                              len bytes (default: the text without its NUL), freed after the
 *                              call. until=<n>: raise again (1 ms apart, for at most 20 s) until
 *                              the result is n
 *   release <moment> [times=<n>] [skip=<n>] [twice=1]
 *                              give back every retained buffer with EVENT_CLASS_RELEASE (twice=1:
 *                              each one twice); journals "releasing" before and "released" after
 *   release_delivered <moment> [times=<n>] [skip=<n>]
 *                              inside Write or IOCTL_UPDATE_CONFIG: give back the buffer being
 *                              delivered, whatever `retain` will answer
 *   peek <moment> [times=<n>] [skip=<n>]
 *                              journal the text of every retained buffer ("peeked ... text=")
 *   hold <moment> [<ms>]       wait until Close, then end_delay_ms and ms more, and journal
 *                              "held <moment>"; not at moments the core waits for before it
 *                              closes (write, config)
 *   note <moment> [times=<n>] [skip=<n>] text=<rest of line>
 *                              write "<stem> <text>" as one line to standard error, which the test
 *                              reads as a stream, followed by " payload=<payload text>" inside
 *                              Write, IOCTL_UPDATE_CONFIG and a request's Read; also journalled as
 *                              "noted"
 *   signals <moment> [times=<n>] [skip=<n>]
 *                              journal "signals <moment> tid=<n> blocked=<hex> restart=<0|1>": the
 *                              calling thread's blocked signals 1 to 31 (bit n-1 for signal n),
 *                              and whether the handlers of SIGINT, SIGTERM and SIGQUIT all
 *                              restart interrupted calls (SA_RESTART)
 *   await <moment> <ms> <text> wait (at most ms) until a journal line contains the text, then
 *                              journal "awaited <moment> found|timeout text=<text>"; lets one
 *                              copy see whether the core has already done something to another
 * Moments: load open worker reader write config ioctl_ipc close unload request thread.
 * skip=<n> lets an action pass over the first n occurrences of its moment before it fires.
 * Buffers still retained at Unload are never freed by the core; the plugin declares them to a
 * leak checker, when one is loaded, as deliberately kept.
 * An unknown directive is journalled as "script-error line=<n> <text>".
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
    ACTION_SIGNALS
} ScriptActionKind;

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
