// Where each loaded object's code lies, noted as objects are loaded, so that
// a fatal-signal handler can name the object that holds an instruction.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What kind of object a noted range belongs to.
enum class CodeKind : uint8_t { kCore, kPlugin, kLibrary };

// One object's place of an address: its name (a plugin's file name as
// InternPluginName gives it, else the file name of the object's path) and
// the address less the object's load address, as addr2line takes it.
struct CodePlace {
    const char* name = nullptr;
    CodeKind kind = CodeKind::kLibrary;
    bool unloaded = false;  // The object was unloaded when last noted.
    uintptr_t offset = 0;
};

// Notes the code of every object loaded now that is not noted yet: the
// executable (the core), the libraries and, when `pluginHandle` is the
// handle of a plugin just loaded, that plugin as `pluginName`. Ranges once
// noted are kept, so an address in a plugin unloaded since is still named;
// ranges noted before and no longer loaded are marked unloaded. [any
// thread but a signal handler]
void NoteLoadedCode(void* pluginHandle = nullptr, const char* pluginName = nullptr);

// The object whose code holds `address`, the one noted last where ranges
// overlap (a later object mapped where an unloaded one was). No lock, no
// allocation: safe in a signal handler.
bool FindCode(uintptr_t address, CodePlace& place);
