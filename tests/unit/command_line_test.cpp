// The argument scan: help requests, the descriptor number, and what is ignored.
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ScanCase {
    std::vector<const char*> arguments; // after the program name
    bool helpRequested;
    int pipe; // checked only when no help is requested
};

TEST(CommandLine, ScansOptionsThenDescriptor)
{
    const std::vector<ScanCase> cases = {
        {{}, false, -1},
        {{"-x", "-h", "5"}, true, 0},
        {{"5", "-h"}, false, 5},
        {{"-x"}, false, -1},
        {{"-"}, false, -1},
        {{"abc"}, false, 0},
        {{"-help"}, true, 0},
        {{"-hx"}, true, 0},
        {{"12abc"}, false, 12},
        {{"-x", "-y", "9"}, false, 9},
        {{"-x", "7", "-h"}, false, 7},
        {{"7", "8"}, false, 7},
        {{"-5"}, false, -1}, // a leading dash makes it an option, not a number
        {{""}, false, 0},    // not an option: converted, and no digits give 0
    };
    for (const ScanCase& scan : cases) {
        std::vector<const char*> argv = {"dvrcore"};
        std::string shown;
        for (const char* argument : scan.arguments) {
            argv.push_back(argument);
            shown += std::string(" \"") + argument + "\"";
        }
        SCOPED_TRACE("arguments:" + shown);
        argv.push_back(nullptr);
        const CommandLine result = ScanArguments(static_cast<int>(argv.size() - 1), argv.data());
        EXPECT_EQ(result.helpRequested, scan.helpRequested);
        if (!scan.helpRequested) {
            EXPECT_EQ(result.pipe, scan.pipe);
        }
    }
}

} // namespace
