// The report of a fatal signal: one line naming the signal, the thread and the code it hit.
#pragma once

/// Installs the handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. On such a signal it
/// writes one line to syslog (critical) and, when stdout is a terminal, to the console, then lets
/// the signal's default action go on, so that the exit status and any core dump stay what they
/// would have been. The handler runs on the thread's alternate stack when it has one.
void InstallCrashReport();
