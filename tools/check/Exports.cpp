// The names a shared object exports, read from its dynamic symbol table.
#include "tools/check/Exports.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zc {

namespace {

// A read-only view of a whole file, unmapped on destruction.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        // O_NONBLOCK keeps open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
        // terminal from becoming the controlling one; the S_ISREG test below then turns both away.
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (file < 0) return;
        struct stat st;
        // An empty file cannot be mapped, so it leaves m_data null, just as a failed open does,
        // and At then answers null for every request.
        if (fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* data =
                mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, file, 0);
            if (data != MAP_FAILED) {
                m_data = static_cast<const unsigned char*>(data);
                m_size = static_cast<size_t>(st.st_size);
            }
        }
        // The mapping stays valid after the descriptor is closed.
        close(file);
    }
    ~MappedFile() {
        if (m_data) munmap(const_cast<unsigned char*>(m_data), m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // The `count` records of type T at `offset`, or null when they do not fit.
    template <typename T>
    const T* At(size_t offset, size_t count = 1) const {
        // The offset is checked first so that the subtraction cannot wrap, and dividing avoids a
        // product that could overflow. With 100 bytes, offset 40 and 24-byte records, 60 / 24 = 2
        // records fit, so a count of 3 gives null.
        if (!m_data || offset > m_size || count > (m_size - offset) / sizeof(T)) return nullptr;
        return reinterpret_cast<const T*>(m_data + offset);
    }
    size_t Size() const { return m_size; }

private:
    const unsigned char* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace

std::vector<std::string> ExportedNames(const std::string& path) {
    std::vector<std::string> names;
    MappedFile file(path);
    const auto* header = file.At<ElfW(Ehdr)>(0);
    if (!header || memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return names;
    // The ElfW types have the layout of this process's own word size, so a file of the other class
    // would be misread.
    if (header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return names;
    if (header->e_shentsize != sizeof(ElfW(Shdr))) return names;
    const auto* sections = file.At<ElfW(Shdr)>(header->e_shoff, header->e_shnum);
    if (!sections) return names;
    for (size_t i = 0; i < header->e_shnum; ++i) {
        const ElfW(Shdr)& table = sections[i];
        // For a dynamic symbol table sh_link is the index of its string table; it is bounded here
        // because it indexes sections next.
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= header->e_shnum) continue;
        const ElfW(Shdr)& strings = sections[table.sh_link];
        const auto* symbols =
            file.At<ElfW(Sym)>(table.sh_offset, table.sh_size / sizeof(ElfW(Sym)));
        const char* text = file.At<char>(strings.sh_offset, strings.sh_size);
        if (!symbols || !text) continue;
        for (size_t s = 0; s < table.sh_size / sizeof(ElfW(Sym)); ++s) {
            const ElfW(Sym)& symbol = symbols[s];
            const unsigned bind = ELF64_ST_BIND(symbol.st_info);
            const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            // Undefined symbols are imports, and local ones cannot be found by name from outside.
            if (symbol.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            if (symbol.st_name >= strings.sh_size) continue;
            const char* name = text + symbol.st_name;
            // The search stops at the end of the string table. With 10 bytes left, a length of 10
            // means that no terminator was found.
            const size_t length = strnlen(name, strings.sh_size - symbol.st_name);
            if (length == strings.sh_size - symbol.st_name) continue;  // Not terminated.
            names.emplace_back(name, length);
        }
    }
    return names;
}

}  // namespace zc
