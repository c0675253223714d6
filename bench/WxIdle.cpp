// The smallest wxWidgets console program: what the framework alone costs in
// memory and idle CPU, beside the daemon. Prints "ready <CLOCK_MONOTONIC ns>"
// once running, then waits for a line (or end of input) on standard input.
#include <stdio.h>
#include <time.h>

#include <wx/app.h>

class IdleApp : public wxAppConsole {
public:
    int OnRun() override {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        printf("ready %lld\n", static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec);
        fflush(stdout);
        (void)getchar();
        return 0;
    }
};

wxIMPLEMENT_APP_CONSOLE(IdleApp);
