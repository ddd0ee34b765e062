/* tests/plugins/journal.c: one-line, one-write journal of the test plugin's calls. */
#define _GNU_SOURCE
#include "tests/plugins/journal.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Lines written before JournalSetStem still begin with this one-character stem, so their first
   word is never empty. */
static char journalStem[256] = "?";

void JournalSetStem(const char* stem)
{
    /* snprintf cuts a stem longer than 255 bytes and always terminates it, so the prefix Journal
       builds stays at most 256 bytes with its space. */
    snprintf(journalStem, sizeof journalStem, "%s", stem);
}

long JournalThreadId(void)
{
    /* SYS_gettid gives each thread its own id, where getpid would give every thread in the process
       the same one. */
    return (long)syscall(SYS_gettid);
}

void Journal(const char* format, ...)
{
    char line[JOURNAL_LINE_MAX];
    int used = snprintf(line, sizeof line, "%s ", journalStem);
    va_list args;
    va_start(args, format);
    int added = vsnprintf(line + used, sizeof line - (size_t)used, format, args);
    va_end(args);
    /* vsnprintf returns the length the text would have had, so `added` can exceed the room left; a
       negative result (a format error) adds nothing. */
    size_t length = (size_t)used + (added < 0 ? 0u : (size_t)added);
    /* Keep two bytes free so the newline always fits. For example, a 9000-character line gives
       length 8190, the newline goes at index 8190, and 8191 bytes are written. No terminating NUL
       is needed because write() takes the length. */
    if (length > sizeof line - 2) {
        length = sizeof line - 2;
    }
    line[length++] = '\n';

    /* Opened per line: the working directory is the test's, and nothing stays open between
     * calls. The whole line goes out in one write so concurrent writers cannot split it. */
    const int fd = open(JOURNAL_FILE_NAME, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    /* When the file cannot be opened, the line is dropped without any report. */
    if (fd < 0) {
        return;
    }
    /* A short or failed write is neither retried nor reported. */
    ssize_t ignored = write(fd, line, length);
    (void)ignored;
    close(fd);
}

char* JournalEscape(char* out, size_t outSize, const void* text, size_t length)
{
    const unsigned char* bytes = text;
    size_t used = 0;
    if (outSize == 0) {
        return out;
    }
    for (size_t i = 0; bytes != NULL && i < length && bytes[i] != 0; ++i) {
        char piece[5];
        const unsigned char c = bytes[i];
        if (c == '\\') {
            snprintf(piece, sizeof piece, "\\\\");
        } else if (c == '\n') {
            snprintf(piece, sizeof piece, "\\n");
        } else if (c == '\r') {
            snprintf(piece, sizeof piece, "\\r");
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(piece, sizeof piece, "\\x%02X", c);
        } else {
            piece[0] = (char)c;
            piece[1] = 0;
        }
        const size_t pieceLength = strlen(piece);
        if (used + pieceLength >= outSize) {
            break;
        }
        memcpy(out + used, piece, pieceLength);
        used += pieceLength;
    }
    out[used] = 0;
    return out;
}
