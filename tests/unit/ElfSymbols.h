// The dynamic symbols that a shared object defines, read from its file.
#pragma once

#include <elf.h>
#include <link.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace zt {

// Defined (exported) dynamic symbols of a shared object, read from its
// .dynsym section.
inline std::set<std::string> ExportedSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A path that cannot be opened leaves the buffer empty, so it ends here with an empty set,
    // just as a truncated file does.
    if (file.size() < sizeof(ElfW(Ehdr))) return names;
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(file.data());
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_shoff + eh->e_shnum * sizeof(ElfW(Shdr)) > file.size())
        return names;
    const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(file.data() + eh->e_shoff);
    for (size_t i = 0; i < eh->e_shnum; ++i) {
        // An entry size of zero would make the loop bound below divide by zero.
        if (sh[i].sh_type != SHT_DYNSYM || !sh[i].sh_entsize) continue;
        // For a dynamic symbol table, sh_link is the index of the section holding its names; each
        // st_name is an offset into that.
        const char* strtab = file.data() + sh[sh[i].sh_link].sh_offset;
        const auto* sym = reinterpret_cast<const ElfW(Sym)*>(file.data() + sh[i].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sh[i].sh_entsize; ++k) {
            // The binding is the high four bits of st_info in both ELF classes: 0x12 gives 1,
            // STB_GLOBAL.
            int bind = ELF64_ST_BIND(sym[k].st_info);
            // SHN_UNDEF marks symbols imported from elsewhere.
            if (sym[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) &&
                strtab[sym[k].st_name])
                names.insert(strtab + sym[k].st_name);
        }
    }
    return names;
}

}  // namespace zt
