// The folder, the plugin copies and the log of the fuzz targets that run a core.
#include "FuzzInstall.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <wx/init.h>
#include <wx/log.h>

FuzzControl ZovtarFuzzControl;

namespace {

// Formats every record, as a real target would, and shows none: the refusals
// the inputs cause would fill the output.
class DiscardingLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

}  // namespace

void FuzzFail(const char* what) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}

std::string FuzzInstall(int count) {
    static wxInitializer framework;
    if (!framework.IsOk()) FuzzFail("wxWidgets does not initialise");
    delete wxLog::SetActiveTarget(new DiscardingLog);

    char pattern[] = "/tmp/zovtar-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) FuzzFail("cannot make a folder in /tmp");
    const std::filesystem::path dir = pattern;
    std::error_code failed;
    std::filesystem::create_directory(dir / "plugins", failed);
    for (int n = 1; n <= count && !failed; ++n) {
        const std::filesystem::path copy = dir / "plugins" / ("F" + std::to_string(n) + ".so");
        std::filesystem::copy_file(ZOVTAR_FUZZ_PLUGIN, copy, failed);
    }
    if (failed) FuzzFail("cannot copy the fuzz plugin (" ZOVTAR_FUZZ_PLUGIN ")");
    pthread_mutex_init(&ZovtarFuzzControl.lock, nullptr);
    return (dir / "Zovtar").string();
}
