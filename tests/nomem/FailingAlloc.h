// Allocation failure on demand, for the test program that links FailingAlloc.cpp: its
// malloc and operator new count the allocations of the calling thread once armed, and
// the chosen one fails (or it and every later one), as under memory exhaustion.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace zt {

struct Allocation {
    std::string kind;  // "malloc", "new", "new[]", "new(nothrow)", "new(align)"
    size_t size = 0;
    bool failed = false;
};

// From here the calling thread's allocations are counted from 1; the n-th
// fails, and with `persistent` every one after it too. n = 0 fails none.
void ArmAllocationFailure(unsigned n, bool persistent);
// Ends the counting; returns what the thread allocated since it was armed.
std::vector<Allocation> DisarmAllocationFailure();

}  // namespace zt
