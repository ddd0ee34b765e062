// Entry point: scan the command line, bring up the core, run it, map the outcome to a status.
#include "core/command_line.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "plugins/crash_context.h"

#include <boost/filesystem.hpp>
#include <wx/init.h>

#include <cstdio>

int main(int argc, char** argv)
{
    const CommandLine commandLine = ScanArguments(argc, argv);
    if (commandLine.helpRequested) {
        std::fprintf(stderr, "core version %s\n", GetCoreVersion());
        std::fprintf(stderr, "Usage: %s <pipe>\n", argv[0]);
        return 0;
    }

    wxInitialize(); // no arguments; the result is not examined
    // From here a fatal signal is reported with the thread and the plugin it hit.
    InstallCrashReport();
    const CrashStack crashStack;
    NameThreadForCrashes("the start thread");

    // "/proc/self/exe" is absolute, so a removed working directory does not matter; both calls
    // use the error-code form so that neither can throw.
    boost::system::error_code ignored;
    const boost::filesystem::path base = boost::filesystem::current_path(ignored);
    boost::system::error_code error;
    const boost::filesystem::path exe =
        boost::filesystem::canonical("/proc/self/exe", base.empty() ? "/" : base, error);
    if (error) {
        std::fprintf(stderr, "failed to find canonical path\n");
        return 1;
    }

    dvrcore core(exe.string());
    if (!core.Initialize(commandLine.pipe)) {
        std::fprintf(stderr, "failed to initialize core\n");
        return 2;
    }
    core.Start();
    wxUninitialize();
    return 0;
}
