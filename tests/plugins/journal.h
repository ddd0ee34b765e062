/* tests/plugins/journal.h: the test plugin's record of every call made into it.
 *
 * Each call appends one line "<stem> <call> <details>\n" to "journal.log" in the working
 * directory, with one write() on a descriptor opened with O_APPEND, so lines written by
 * different threads, and by different plugin copies in one process, never interleave.
 */
#ifndef DVRCORE_TESTS_PLUGINS_JOURNAL_H
#define DVRCORE_TESTS_PLUGINS_JOURNAL_H

#include <stddef.h>

/* The journal file, relative to the working directory. */
#define JOURNAL_FILE_NAME "journal.log"

/* Longest journal line; longer lines are cut (the newline is kept). */
#define JOURNAL_LINE_MAX 8192

/* Sets the stem that starts every line. Called once, before the first line. */
void JournalSetStem(const char* stem);

/* Appends "<stem> " + the formatted text + "\n". */
void Journal(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Copies `length` bytes of `text` into `out` (room `outSize`, always terminated), stopping at the
 * first NUL, with "\\", "\n", "\r" and other control bytes escaped so the result stays on one
 * line. Returns `out`. */
char* JournalEscape(char* out, size_t outSize, const void* text, size_t length);

/* The calling thread's kernel thread id. */
long JournalThreadId(void);

#endif /* DVRCORE_TESTS_PLUGINS_JOURNAL_H */
