// What the fuzz targets that run a core share: its folder with copies of the
// fuzz plugin, the control block the copies find, and a quiet log.
#pragma once

#include <string>

#include "fuzz_control.h"

extern "C" FuzzControl ZovtarFuzzControl;

// Prints what went wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* what);

// Makes a folder in /tmp with plugins/F1.so ... F<count>.so, copies of the
// fuzz plugin; returns the executable path the core is given.
// Once per process.
std::string FuzzInstall(int count);
