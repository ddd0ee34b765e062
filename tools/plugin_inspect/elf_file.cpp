// Reading the ELF header, the dynamic section and the dynamic symbols of a file, either class.
#include "tools/plugin_inspect/elf_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <elf.h>

namespace {

/// A field of type T at `offset`, if the file holds all of it.
template <typename T> bool ReadAt(const std::string& bytes, uint64_t offset, T& value)
{
    // The subtraction runs only once the offset is known to lie within the file, so it cannot
    // wrap. With 64 bytes and offset 60, 4 bytes remain and an 8-byte field is refused. An offset
    // past the end is refused outright.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return false;
    }
    // Copying bytes rather than casting the pointer keeps an odd offset well-defined.
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return true;
}

/// The NUL-terminated string at `offset` of a string table section, or empty.
template <typename Shdr>
std::string StringAt(const std::string& bytes, const Shdr& table, uint64_t offset)
{
    // The string must start inside both its table and the file; otherwise the name comes back
    // empty rather than being read from elsewhere.
    if (offset >= table.sh_size || table.sh_offset > bytes.size() ||
        table.sh_offset + offset >= bytes.size()) {
        return {};
    }
    const char* start = bytes.data() + table.sh_offset + offset;
    // Reading stops at whichever ends first, the table or the file, so strnlen never looks past
    // either. A string without its NUL ends at that limit.
    const std::size_t room =
        std::min<uint64_t>(table.sh_size - offset, bytes.size() - table.sh_offset - offset);
    return std::string(start, strnlen(start, room));
}

// One body serves both classes: the four record types choose the layouts, and their sizes set the
// strides through the tables.
template <typename Ehdr, typename Shdr, typename Sym, typename Dyn>
void ReadSections(const std::string& bytes, ElfFile& file)
{
    Ehdr header{};
    if (!ReadAt(bytes, 0, header)) {
        return;
    }
    // Type and machine are kept even when the section table below cannot be read.
    file.type = header.e_type;
    file.machine = header.e_machine;
    // A header size other than the struct's would misplace every header after the first, so no
    // table is read.
    if (header.e_shentsize != sizeof(Shdr)) {
        return;
    }
    std::vector<Shdr> sections;
    // All headers are read before any table is, so a header table that runs past the file's end
    // leaves needed and exported empty.
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        Shdr section{};
        if (!ReadAt(bytes, header.e_shoff + i * sizeof(Shdr), section)) {
            return;
        }
        sections.push_back(section);
    }
    for (const Shdr& section : sections) {
        // sh_link names the string table of both a dynamic section and a dynsym section; an index
        // past the last header skips the section.
        if (section.sh_link >= sections.size()) {
            continue;
        }
        const Shdr& strings = sections[section.sh_link];
        if (section.sh_type == SHT_DYNAMIC) {
            // Only whole entries are read. DT_NULL ends the array, and a partial entry at the end
            // is ignored.
            for (uint64_t at = 0; at + sizeof(Dyn) <= section.sh_size; at += sizeof(Dyn)) {
                Dyn entry{};
                if (!ReadAt(bytes, section.sh_offset + at, entry) || entry.d_tag == DT_NULL) {
                    break;
                }
                if (entry.d_tag == DT_NEEDED) {
                    file.needed.push_back(StringAt(bytes, strings, entry.d_un.d_val));
                }
            }
        } else if (section.sh_type == SHT_DYNSYM) {
            for (uint64_t at = 0; at + sizeof(Sym) <= section.sh_size; at += sizeof(Sym)) {
                Sym symbol{};
                if (!ReadAt(bytes, section.sh_offset + at, symbol)) {
                    break;
                }
                // Binding is the upper four bits of st_info and visibility the lower two of
                // st_other. A symbol counts only when it is defined here, not local, and visible
                // outside the object. The null symbol at index 0 is undefined, so it never counts.
                const unsigned binding = symbol.st_info >> 4;
                const unsigned visibility = symbol.st_other & 0x3u;
                if (symbol.st_shndx != SHN_UNDEF &&
                    (binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE) &&
                    (visibility == STV_DEFAULT || visibility == STV_PROTECTED)) {
                    file.exported.push_back(StringAt(bytes, strings, symbol.st_name));
                }
            }
        }
    }
}

} // namespace

bool ElfFile::Exports(const std::string& name) const
{
    return std::find(exported.begin(), exported.end(), name) != exported.end();
}

ElfFile ReadElfFile(const std::string& path)
{
    ElfFile file;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        // errno is copied before strerror or anything else can change it.
        const int err = errno;
        file.kind = ElfFile::Kind::Unreadable;
        file.problem = std::strerror(err);
        return file;
    }
    // The whole file is read into memory. The extra parentheses keep this a variable rather than a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(stream)),
                            std::istreambuf_iterator<char>());
    // At least EI_NIDENT bytes are required, so the class and data bytes read below lie inside the
    // file.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        file.kind = ElfFile::Kind::NotElf;
        return file;
    }
    file.kind = ElfFile::Kind::Elf;
    // Only little-endian files have their tables read: every machine the core runs on is one.
    const bool littleEndian = bytes[EI_DATA] == ELFDATA2LSB;
    // A class other than 32 or 64 leaves bits at 0. A big-endian file gets its bits, but its lists
    // stay empty.
    if (bytes[EI_CLASS] == ELFCLASS32) {
        file.bits = 32;
        if (littleEndian) {
            ReadSections<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn>(bytes, file);
        }
    } else if (bytes[EI_CLASS] == ELFCLASS64) {
        file.bits = 64;
        if (littleEndian) {
            ReadSections<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn>(bytes, file);
        }
    }
    return file;
}

std::string MachineName(uint16_t machine)
{
    switch (machine) {
    case EM_386:
        return "i386";
    case EM_X86_64:
        return "x86-64";
    case EM_ARM:
        return "ARM";
    case EM_AARCH64:
        return "AArch64";
    default:
        // Any other value is shown as a number: 243 gives "machine 243".
        return "machine " + std::to_string(machine);
    }
}

std::string ArchitectureName(int bits, uint16_t machine)
{
    // Bits of 0 drop the prefix: (64, EM_AARCH64) gives "64-bit AArch64", and (0, EM_AARCH64)
    // gives just "AArch64".
    return (bits != 0 ? std::to_string(bits) + "-bit " : std::string()) + MachineName(machine);
}
