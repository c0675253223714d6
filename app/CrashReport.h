// The one record a fatal signal leaves before the process dies: which plugin
// entry the crashing thread was in, or the core, the signal and the address.
#pragma once

// Installs the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT and
// an alternate stack for the calling thread. The record goes to standard
// error; then the signal takes its default action, so the exit status and
// a core dump are those the signal gives anyway. [main, before any thread]
void InstallCrashReport();

// Also sends the record to the system log, as `ident`, on a socket opened
// now. [main, before any thread]
void SendCrashReportToSyslog(const char* ident);
