// Reads JSON output as Python's json module does, the strict reader that a
// script of a user would take. Each value must be valid UTF-8, hold no raw
// control character (C0, DEL or C1: escaped they may stand anywhere), parse
// without error, and hold no integer beyond 2^53, the largest that a double (and so jq or
// JavaScript) keeps exactly. What was read is given back as Python shows it with ASCII escapes, one
// value per line, for the test to look into.
//
//     zt::JsonRead read = zt::ReadJson(text, zt::JsonForm::kLines);
//     ASSERT_TRUE(read.ok) << read.problem;
#pragma once

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/Process.h"

namespace zt {

enum class JsonForm { kLines, kDocument };

struct JsonRead {
    bool ok = false;
    std::string problem;  // What was wrong, when not ok.
    std::string values;   // Each value re-encoded by Python, one a line.
};

inline JsonRead ReadJson(const std::string& text, JsonForm form) {
    static const char kPython[] = "/usr/bin/python3";
    static const char kScript[] = R"PY(
import json, sys
data = open(sys.argv[1], 'rb').read()
try:
    text = data.decode('utf-8')
except UnicodeDecodeError as e:
    sys.exit('not UTF-8: %s' % e)
values = [l for l in text.split('\n') if l] if sys.argv[2] == 'lines' else [text]
def walk(v, where):
    if isinstance(v, bool) or v is None:
        return
    if isinstance(v, int):
        if abs(v) > 2 ** 53:
            sys.exit('%s: %d does not fit a double exactly' % (where, v))
    elif isinstance(v, list):
        for i, x in enumerate(v):
            walk(x, '%s[%d]' % (where, i))
    elif isinstance(v, dict):
        for k, x in v.items():
            walk(k, where)
            walk(x, '%s.%s' % (where, k))
for n, line in enumerate(values):
    for c in line:
        if ord(c) < 0x20 and c != '\n' or 0x7f <= ord(c) <= 0x9f:
            sys.exit('line %d: raw control character U+%04X: %r' % (n + 1, ord(c), line))
    try:
        value = json.loads(line)
    except ValueError as e:
        sys.exit('line %d: %s: %r' % (n + 1, e, line))
    walk(value, 'line %d' % (n + 1))
    print(json.dumps(value, ensure_ascii=True, separators=(',', ':')))
)PY";
    JsonRead read;
    if (access(kPython, X_OK) != 0) {
        read.problem = std::string("cannot read JSON as a user's script would: no ") + kPython +
                       " (install python3)";
        return read;
    }
    char name[] = "/tmp/zt-json-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        read.problem = "cannot make a file for the JSON in /tmp";
        return read;
    }
    close(fd);
    std::ofstream(name, std::ios::binary) << text;
    RunOptions options;
    options.exe = kPython;
    options.native = true;
    options.args = {"-c", kScript, name, form == JsonForm::kLines ? "lines" : "document"};
    Process run = Process::Start(options);
    const std::optional<ExitStatus> status = run.Wait();
    unlink(name);
    read.ok = status == Exited(0);
    read.values = run.Stdout();
    read.problem = run.Stderr();
    return read;
}

}  // namespace zt
