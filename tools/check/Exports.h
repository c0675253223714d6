// The names a shared object exports, read from its dynamic symbol table.
#pragma once

#include <string>
#include <vector>

namespace zc {

// Defined symbols of default or protected visibility with global or weak
// binding in the dynamic symbol table of the ELF file at `path`. Empty when
// the file is not an ELF object of this machine's class or has no section
// table; the checker then only misses the hints these names give.
std::vector<std::string> ExportedNames(const std::string& path);

}  // namespace zc
