/* minimal_plugin_test: a unit test of minimal_plugin in the core's own parts, with the harness.
 *
 * The harness loads the plugin the way the core does (Load, Open), routes what the test sends
 * through the core's dispatch loop to its Write, collects what it raises and the log, and closes
 * it with the core's stop sequence, reporting what it kept and never released.
 *
 *   minimal_plugin_test <path of minimal_plugin.so>
 */
#include "dvrcore/harness.h"

#include <stdio.h>
#include <string.h>

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);                \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

/* Raises one of the core's log lines at `level`, as the core routes it to subscribers. */
static int32_t CoreLogLine(Harness* harness, const char* text, int32_t level)
{
    _EventParmsIn line;
    memset(&line, 0, sizeof line);
    line.size = sizeof line;
    line.version = 1;
    line.dataLength = (uint32_t)strlen(text) + 1;
    line.data = (void*)text; /* the core copies it */
    line.sourceId = CORE_SOURCE_ID;
    line.eventClass = EVENT_CLASS_LOG;
    line.dataType = EVENT_DATA_CORE | EVENT_DATA_TEXT;
    line.level = level;
    return HarnessRaise(harness, &line);
}

int main(int argc, char** argv)
{
    char error[512];
    Harness* harness = HarnessCreate(argc > 1 ? argv[1] : "minimal_plugin.so", error, sizeof error);
    if (harness == NULL) {
        fprintf(stderr, "minimal_plugin_test: not loaded: %s\n", error);
        return 1;
    }
    CHECK(HarnessPluginId(harness) == 0x00150000u);

    /* Open says hello through the core's log. */
    CHECK(HarnessWaitLog(harness, "hello from minimal_plugin", 0, 2000) >= 0);

    /* Three lines at level 25 reach its Write; a level-0 line is printed only, never routed. */
    for (int i = 0; i < 3; ++i) {
        CHECK(CoreLogLine(harness, "a line of the core", LOG_LEVEL_INFO) == EVENT_RESULT_ACCEPTED);
    }
    CoreLogLine(harness, "a detail of the core", LOG_LEVEL_DETAIL);
    CHECK(HarnessFlush(harness, 2000) == HARNESS_OK); /* every Write has returned */

    /* Close reports the count; the threads were prompt and nothing was kept. */
    HarnessReport report;
    memset(&report, 0, sizeof report);
    report.size = sizeof report;
    CHECK(HarnessClose(harness, 5000, &report) == HARNESS_OK);
    CHECK(report.slow == 0);
    CHECK(report.leakedBuffers == 0);
    CHECK(HarnessWaitLog(harness, "minimal_plugin saw 3 core log line(s)", 0, 0) >= 0);

    HarnessFree(harness);
    puts("minimal_plugin_test: passed");
    return 0;
}
