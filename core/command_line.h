// The command-line scan: help request or the inherited descriptor number.
#pragma once

/// Outcome of scanning the arguments.
struct CommandLine {
    bool helpRequested = false;
    int pipe = -1; ///< descriptor number; -1 when none is named
};

/// Scans argv: options (arguments starting with "-") before the descriptor number; an option
/// whose second character is 'h' asks for help; everything after the number is ignored.
CommandLine ScanArguments(int argc, const char* const* argv);
