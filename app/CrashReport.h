// The records a fatal signal leaves before the process dies, one for each
// thread that took one: the signal, the faulting address or the sender, the
// plugin entry the thread was in (or the core, or a thread the core did not
// start) and the object that holds the faulting instruction.
#pragma once

// Installs the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT,
// marks the calling thread as the core's and gives it an alternate stack,
// and notes the code of the objects loaded. The records go to standard
// error; once every thread that faulted at about the same time has written
// its own, the signal takes its default action, so the exit status and a
// core dump are those the signal gives anyway. [main, before any thread]
void InstallCrashReport();

// Also sends the record to the system log, as `ident`, on a socket opened
// now. [main, before any thread]
void SendCrashReportToSyslog(const char* ident);
