/* tests/plugins/plugin_script.c: reads the test plugin's script. */
#define _GNU_SOURCE
#include "tests/plugins/plugin_script.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Indexed by ScriptMoment, so the order must match the enum. ParseMoment and ScriptMomentName both
   depend on it. */
static const char* const momentNames[MOMENT_COUNT] = {
    "load",      "open",  "worker", "reader",  "write",  "config",
    "ioctl_ipc", "close", "unload", "request", "thread",
};

/* Directives that set one 32-bit field. */
typedef struct NumberDirective {
    const char* name;
    /* The byte offset of the target field in PluginScript. ParseLine memcpys exactly 4 bytes
       there, so every field listed must be a 32-bit int32_t or uint32_t. */
    size_t offset;
    int base;
} NumberDirective;

/* Names are matched against the first word of a line. Settings named "worker" and "write" do not
   clash with the moments of the same names, because moments only appear after an action word. */
static const NumberDirective numberDirectives[] = {
    {"id", offsetof(PluginScript, id), 16},
    {"worker", offsetof(PluginScript, worker), 10},
    {"reader", offsetof(PluginScript, reader), 10},
    {"write", offsetof(PluginScript, acceptsWrite), 10},
    {"retain", offsetof(PluginScript, retain), 10},
    {"retain_writes", offsetof(PluginScript, retainWrites), 10},
    {"show_payload", offsetof(PluginScript, showPayload), 10},
    {"scribble", offsetof(PluginScript, scribble), 10},
    {"own_thread", offsetof(PluginScript, ownThread), 10},
    {"reply_ipc", offsetof(PluginScript, replyIpc), 10},
    {"child", offsetof(PluginScript, child), 10},
    {"load_result", offsetof(PluginScript, loadResult), 10},
    {"load_error", offsetof(PluginScript, loadError), 10},
    {"open_result", offsetof(PluginScript, openResult), 10},
    {"close_result", offsetof(PluginScript, closeResult), 10},
    {"close_error", offsetof(PluginScript, closeError), 10},
    {"unload_result", offsetof(PluginScript, unloadResult), 10},
    {"unload_error", offsetof(PluginScript, unloadError), 10},
    {"write_result", offsetof(PluginScript, writeResult), 10},
    {"write_error", offsetof(PluginScript, writeError), 10},
    {"ioctl_result", offsetof(PluginScript, ioctlResult), 10},
    {"ioctl_error", offsetof(PluginScript, ioctlError), 10},
    {"close_delay_ms", offsetof(PluginScript, closeDelayMs), 10},
    {"end_delay_ms", offsetof(PluginScript, endDelayMs), 10},
};

void ScriptCopyText(char* out, size_t outSize, const char* text)
{
    if (outSize == 0) {
        return;
    }
    /* strnlen stops at outSize - 1, so a longer text is cut. For example, a 40-character tag in a
       32-byte field keeps 31 characters plus the NUL. */
    const size_t length = strnlen(text, outSize - 1);
    memcpy(out, text, length);
    out[length] = 0;
}

const char* ScriptMomentName(ScriptMoment moment)
{
    /* An out-of-range moment yields "?" rather than reading past the table. */
    return moment < MOMENT_COUNT ? momentNames[moment] : "?";
}

/* The default id keeps bits 28 to 31 clear and a module number (bits 16 to 27) of 0x100 or more,
 * so it never hits CORE_SOURCE_ID, 0x60000 or 0x470000. */
void ScriptDefaults(PluginScript* script, const char* stem)
{
    memset(script, 0, sizeof *script);
    /* This is the 32-bit FNV-1a offset basis and prime, so one stem always gives the same id. */
    uint32_t hash = 2166136261u;
    for (const unsigned char* p = (const unsigned char*)stem; *p != 0; ++p) {
        hash = (hash ^ *p) * 16777619u;
    }
    /* hash % 0xF00 is 0 to 0xEFF; adding 0x100 gives 0x100 to 0xFFF, and shifting by 16 leaves the
       low 16 bits zero. For example, a remainder of 5 gives 0x01050000. */
    script->id = (0x100u + hash % 0xF00u) << 16;
}

/* Parses a whole token as a number of 32 bits; returns 0 when it is not one. Hex (base 16) is
 * unsigned, at most 0xFFFFFFFF; decimal runs from -2147483648 to 4294967295 and is kept as its
 * 32 bits, so -1 and 4294967295 are the same. */
static int ParseNumber(const char* token, int base, uint32_t* value)
{
    char* end = NULL;
    if (base == 16) {
        /* Requiring a hex digit first rejects the blanks and signs that strtoull would accept, so
           "-1" is refused, while "0x1F" still passes through its leading '0'. */
        if (!isxdigit((unsigned char)*token)) {
            return 0;
        }
        const unsigned long long number = strtoull(token, &end, 16);
        /* Trailing characters are refused. On overflow strtoull returns ULLONG_MAX, which exceeds
           UINT32_MAX and so is refused too. */
        if (*end != 0 || number > UINT32_MAX) {
            return 0;
        }
        *value = (uint32_t)number;
        return 1;
    }
    /* An empty token would otherwise pass, because strtoll leaves `end` at the token and `*end`
       would be the NUL. */
    if (*token == 0) {
        return 0;
    }
    /* Negative values wrap when cast to uint32_t, so "-1" is stored as 0xFFFFFFFF. */
    const long long number = strtoll(token, &end, 10);
    if (*end != 0 || number < INT32_MIN || number > (long long)UINT32_MAX) {
        return 0;
    }
    *value = (uint32_t)number;
    return 1;
}

/* A decimal count or flag (times=, skip=, repeat=, twice=): 0 to 2147483647. */
static int ParseCount(const char* token, uint32_t* value)
{
    /* A negative decimal such as "-1" becomes 0xFFFFFFFF, which is above INT32_MAX, so the count
       is refused. */
    return ParseNumber(token, 10, value) && *value <= INT32_MAX;
}

static int ParseMoment(const char* token, ScriptMoment* moment)
{
    for (int m = 0; m < MOMENT_COUNT; ++m) {
        if (strcmp(token, momentNames[m]) == 0) {
            *moment = (ScriptMoment)m;
            return 1;
        }
    }
    return 0;
}

/* Splits off the next space-separated token of *cursor (modifying the line). */
static char* NextToken(char** cursor)
{
    char* p = *cursor;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    if (*p == 0) {
        *cursor = p;
        return NULL;
    }
    char* start = p;
    while (*p != 0 && *p != ' ' && *p != '\t') {
        ++p;
    }
    /* The separator is overwritten in place with a NUL and skipped. At the end of the string the
       cursor stays on the NUL, so every later call returns NULL. */
    if (*p != 0) {
        *p++ = 0;
    }
    *cursor = p;
    return start;
}

/* text= takes everything after it, spaces included: copies it into the action and cuts it off
 * `rest` before the other options are tokenised. Only a word that begins with "text=" counts, not
 * one that holds it (tag=subtext=1). 0 when there is no text= option. */
static int CutText(ScriptAction* action, char* rest)
{
    char* text = strstr(rest, "text=");
    /* Skips matches preceded by something other than a blank. For example, in "tag=subtext=1
       text=hi" the first match follows 'b', so the search resumes and finds the second, which
       follows a space. */
    while (text != NULL && text != rest && text[-1] != ' ' && text[-1] != '\t') {
        text = strstr(text + 1, "text=");
    }
    if (text == NULL) {
        return 0;
    }
    /* text + 5 skips "text=". The rest is copied with its spaces, and the NUL written at its start
       then hides it from NextToken. */
    ScriptCopyText(action->text, sizeof action->text, text + 5);
    action->hasText = 1;
    *text = 0;
    return 1;
}

/* "raise <moment> key=value ... [text=<rest>]" with `rest` after the moment. */
static int ParseRaise(ScriptAction* action, char* rest)
{
    /* The result is ignored because text= is optional in a raise. */
    CutText(action, rest);
    char* token;
    while ((token = NextToken(&rest)) != NULL) {
        char* value = strchr(token, '=');
        if (value == NULL) {
            return 0;
        }
        *value++ = 0;
        uint32_t number = 0;
        /* A known key whose value does not parse falls through to the final else, just like an
           unknown key, and the whole line is refused. */
        if (strcmp(token, "class") == 0 && ParseNumber(value, 16, &number)) {
            action->eventClass = number;
        } else if (strcmp(token, "type") == 0 && ParseNumber(value, 16, &number)) {
            action->dataType = number;
        } else if (strcmp(token, "source") == 0 && ParseNumber(value, 16, &number)) {
            action->sourceId = number;
            action->hasSource = 1;
        } else if (strcmp(token, "request") == 0 && ParseNumber(value, 10, &number)) {
            action->requestId = number;
            action->hasRequest = 1;
        } else if (strcmp(token, "level") == 0 && ParseNumber(value, 10, &number)) {
            /* The wrapped 32 bits convert back, so "level=-5" is stored as -5. */
            action->level = (int32_t)number;
        } else if (strcmp(token, "sync") == 0 && ParseNumber(value, 10, &number) &&
                   number <= UINT8_MAX) {
            action->syncPoint = (uint8_t)number;
        } else if (strcmp(token, "len") == 0 && ParseNumber(value, 10, &number)) {
            action->dataLength = number;
            action->hasLength = 1;
        } else if (strcmp(token, "times") == 0 && ParseCount(value, &number)) {
            action->timesLeft = (int32_t)number;
        } else if (strcmp(token, "skip") == 0 && ParseCount(value, &number)) {
            action->skipLeft = (int32_t)number;
        } else if (strcmp(token, "repeat") == 0 && ParseCount(value, &number)) {
            action->repeat = (int32_t)number;
        } else if (strcmp(token, "tag") == 0 && *value != 0) {
            ScriptCopyText(action->tag, sizeof action->tag, value);
            action->hasTag = 1;
        } else if (strcmp(token, "fill") == 0 && ParseNumber(value, 16, &number) &&
                   number <= UINT8_MAX) {
            action->fill = (uint8_t)number;
            action->hasFill = 1;
        } else if (strcmp(token, "exact") == 0 && ParseNumber(value, 10, &number)) {
            /* Any non-zero value becomes 1. */
            action->exact = number != 0;
        } else if (strcmp(token, "until") == 0 && ParseNumber(value, 10, &number)) {
            action->until = (int32_t)number;
            action->hasUntil = 1;
        } else {
            return 0;
        }
    }
    return 1;
}

/* The options of release, release_delivered, peek, note and signals: times=, skip=, (release)
 * twice= and (note) text=, which takes the rest of the line. */
static int ParseActionOptions(ScriptAction* action, char* rest)
{
    /* A note without text= is refused. For the other kinds, text= is left as an ordinary token and
       is refused as an unknown key. */
    if (action->kind == ACTION_NOTE && !CutText(action, rest)) {
        return 0;
    }
    char* token;
    while ((token = NextToken(&rest)) != NULL) {
        char* value = strchr(token, '=');
        if (value == NULL) {
            return 0;
        }
        *value++ = 0;
        uint32_t number = 0;
        /* Every value is parsed as a count before its key is checked, so "twice=abc" is refused
           even for release. */
        if (!ParseCount(value, &number)) {
            return 0;
        }
        if (strcmp(token, "times") == 0) {
            action->timesLeft = (int32_t)number;
        } else if (strcmp(token, "skip") == 0) {
            action->skipLeft = (int32_t)number;
        } else if (strcmp(token, "twice") == 0 && action->kind == ACTION_RELEASE) {
            action->twice = number != 0;
        } else {
            return 0;
        }
    }
    return 1;
}

/* The kind of an action directive, or -1 when the name is none. */
static int ActionKindOf(const char* name)
{
    static const struct {
        const char* name;
        ScriptActionKind kind;
    } kinds[] = {
        {"raise", ACTION_RAISE},
        {"release", ACTION_RELEASE},
        {"release_delivered", ACTION_RELEASE_DELIVERED},
        {"peek", ACTION_PEEK},
        {"hold", ACTION_HOLD},
        {"note", ACTION_NOTE},
        {"signals", ACTION_SIGNALS},
        {"stall", ACTION_STALL},
        {"crash", ACTION_CRASH},
    };
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
        if (strcmp(name, kinds[i].name) == 0) {
            return (int)kinds[i].kind;
        }
    }
    return -1;
}

/* Applies one line; returns 0 when it is not understood. */
static int ParseLine(PluginScript* script, char* line)
{
    char* cursor = line;
    const char* name = NextToken(&cursor);
    /* Blank lines and lines whose first word starts with '#' are accepted and change nothing. */
    if (name == NULL || name[0] == '#') {
        return 1;
    }
    for (size_t i = 0; i < sizeof numberDirectives / sizeof numberDirectives[0]; ++i) {
        const NumberDirective* directive = &numberDirectives[i];
        if (strcmp(name, directive->name) == 0) {
            const char* value = NextToken(&cursor);
            uint32_t number = 0;
            /* The directive takes exactly one word after its name, so an extra word such as a
               trailing comment refuses the line. */
            if (value == NULL || !ParseNumber(value, directive->base, &number) ||
                NextToken(&cursor) != NULL) {
                return 0;
            }
            /* Writing the raw 32 bits serves signed and unsigned fields alike; a decimal -1 lands
               as int32_t -1. */
            memcpy((char*)script + directive->offset, &number, sizeof number);
            return 1;
        }
    }
    if (strcmp(name, "mask") == 0) {
        const char* index = NextToken(&cursor);
        const char* value = NextToken(&cursor);
        uint32_t slot = 0;
        uint32_t mask = 0;
        /* The slot must be 0 to SCRIPT_MASK_COUNT - 1, that is 0 to 8, and the mask is read as
           hex. */
        if (index == NULL || value == NULL || !ParseNumber(index, 10, &slot) ||
            slot >= SCRIPT_MASK_COUNT || !ParseNumber(value, 16, &mask) ||
            NextToken(&cursor) != NULL) {
            return 0;
        }
        script->masks[slot] = mask;
        return 1;
    }
    if (strcmp(name, "check_mapped") == 0) {
        const char* file = NextToken(&cursor);
        /* Once SCRIPT_MAX_CHECKS names are held, further check_mapped lines are refused and
           reported as errors. */
        if (file == NULL || NextToken(&cursor) != NULL || script->checkCount >= SCRIPT_MAX_CHECKS) {
            return 0;
        }
        ScriptCopyText(script->checkMapped[script->checkCount++], SCRIPT_NAME_MAX, file);
        return 1;
    }
    if (strcmp(name, "await") == 0) {
        const char* momentName = NextToken(&cursor);
        const char* timeout = NextToken(&cursor);
        ScriptAction action;
        memset(&action, 0, sizeof action);
        action.kind = ACTION_AWAIT;
        action.timesLeft = 1;
        uint32_t timeoutMs = 0;
        /* The text starts at its first non-blank character; an await with nothing after the
           timeout is refused. */
        while (*cursor == ' ' || *cursor == '\t') {
            ++cursor;
        }
        if (momentName == NULL || !ParseMoment(momentName, &action.moment) || timeout == NULL ||
            !ParseNumber(timeout, 10, &timeoutMs) || *cursor == 0 ||
            script->actionCount >= SCRIPT_MAX_ACTIONS) {
            return 0;
        }
        action.timeoutMs = (int32_t)timeoutMs;
        ScriptCopyText(action.text, sizeof action.text, cursor);
        action.hasText = 1;
        script->actions[script->actionCount++] = action;
        return 1;
    }
    const int kind = ActionKindOf(name);
    if (kind >= 0) {
        const char* momentName = NextToken(&cursor);
        ScriptAction action;
        memset(&action, 0, sizeof action);
        action.kind = (ScriptActionKind)kind;
        action.timesLeft = 1;
        /* The limit is checked before the options, so once 32 actions are held every further
           action line is refused. */
        if (momentName == NULL || !ParseMoment(momentName, &action.moment) ||
            script->actionCount >= SCRIPT_MAX_ACTIONS) {
            return 0;
        }
        int understood = 0;
        if (action.kind == ACTION_RAISE) {
            understood = ParseRaise(&action, cursor);
        } else if (action.kind == ACTION_HOLD) {
            /* An optional linger in milliseconds, kept in timeoutMs. */
            const char* linger = NextToken(&cursor);
            uint32_t lingerMs = 0;
            /* With no number the hold is accepted with a linger of 0. */
            understood = linger == NULL ||
                         (ParseNumber(linger, 10, &lingerMs) && NextToken(&cursor) == NULL);
            action.timeoutMs = (int32_t)lingerMs;
        } else if (action.kind == ACTION_STALL) {
            const char* delay = NextToken(&cursor);
            uint32_t delayMs = 0;
            /* A stall must give a delay of 0 to 2147483647 and nothing after it. */
            understood = delay != NULL && ParseNumber(delay, 10, &delayMs) &&
                         delayMs <= INT32_MAX && NextToken(&cursor) == NULL;
            action.timeoutMs = (int32_t)delayMs;
        } else if (action.kind == ACTION_CRASH) {
            const char* how = NextToken(&cursor);
            understood = how != NULL && NextToken(&cursor) == NULL;
            if (understood && strcmp(how, "segv") == 0) {
                action.crash = CRASH_SEGV;
            } else if (understood && strcmp(how, "abort") == 0) {
                action.crash = CRASH_ABORT;
            } else if (understood && strcmp(how, "stack") == 0) {
                action.crash = CRASH_STACK;
            } else {
                understood = 0;
            }
        } else {
            /* release, release_delivered, peek, note and signals share the count options. */
            understood = ParseActionOptions(&action, cursor);
        }
        if (!understood) {
            return 0;
        }
        /* Only a fully understood line is appended; a partly filled local action from a refused
           line is discarded. */
        script->actions[script->actionCount++] = action;
        return 1;
    }
    /* An unknown first word refuses the line. */
    return 0;
}

void ScriptParse(PluginScript* script, const char* text)
{
    int lineNumber = 0;
    while (*text != 0) {
        const char* end = strchr(text, '\n');
        /* The last line may lack a newline, in which case it runs to the end of the text. */
        const size_t length = end != NULL ? (size_t)(end - text) : strlen(text);
        char line[SCRIPT_TEXT_MAX + 256];
        /* The buffer holds SCRIPT_TEXT_MAX + 255 characters. A longer line is cut, but `text`
           still advances by the full length, so the excess is dropped rather than read as a new
           line. */
        const size_t kept = length < sizeof line - 1 ? length : sizeof line - 1;
        memcpy(line, text, kept);
        line[kept] = 0;
        /* Drops the '\r' of a "\r\n" line ending. */
        if (kept > 0 && line[kept - 1] == '\r') {
            line[kept - 1] = 0;
        }
        ++lineNumber;
        /* The line is copied before ParseLine, which writes NULs into `line`; the error message
           then shows the line as written. */
        char original[sizeof line + 32];
        snprintf(original, sizeof original, "line=%d %s", lineNumber, line);
        /* Refused lines beyond SCRIPT_MAX_ERRORS are still refused but are no longer recorded. */
        if (!ParseLine(script, line) && script->errorCount < SCRIPT_MAX_ERRORS) {
            ScriptCopyText(script->errors[script->errorCount++], SCRIPT_NAME_MAX, original);
        }
        text += length;
        if (*text == '\n') {
            ++text;
        }
    }
}

void ScriptLoadFile(PluginScript* script, const char* path)
{
    /* The 'e' mode opens the file close-on-exec (a glibc extension). A missing file leaves the
       script unchanged. */
    FILE* file = fopen(path, "re");
    if (file == NULL) {
        return;
    }
    /* Static, so the 64 KiB buffer is not on the stack; a file longer than 65535 bytes is cut. */
    static char text[64 * 1024];
    const size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = 0;
    ScriptParse(script, text);
}
