// Command-line scan.
#include "core/command_line.h"

#include <cstdlib>

CommandLine ScanArguments(int argc, const char* const* argv)
{
    CommandLine result;
    for (int index = 1; index < argc; ++index) {
        const char* argument = argv[index];
        if (argument[0] != '-') {
            // Not validated: trailing characters are ignored, text that is no number gives 0.
            result.pipe = static_cast<int>(std::strtol(argument, nullptr, 10));
            return result;
        }
        if (argument[1] == 'h') {
            result.helpRequested = true;
            return result;
        }
    }
    return result;
}
