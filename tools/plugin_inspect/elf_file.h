// What the inspector reads from an ELF file by itself, without the loader: enough to explain a
// file the loader refuses, also one built for another architecture, which it cannot map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The parts of a file the inspector reports on.
struct ElfFile {
    enum class Kind { Unknown, Unreadable, NotElf, Elf };
    Kind kind = Kind::Unknown;
    std::string problem;  ///< why it could not be read (Unreadable), in the system's words
    int bits = 0;         ///< 32 or 64 (the ELF class); 0 for another class
    uint16_t machine = 0; ///< e_machine
    uint16_t type = 0;    ///< e_type: ET_DYN for a shared object
    std::vector<std::string> needed;   ///< DT_NEEDED, in order
    std::vector<std::string> exported; ///< symbols of .dynsym it defines for others to use

    bool Exports(const std::string& name) const;
};

/// Reads `path`. Only what lies inside the file is read; a damaged table is left out.
ElfFile ReadElfFile(const std::string& path);

/// "i386", "x86-64", or "machine N".
std::string MachineName(uint16_t machine);
/// "32-bit i386", "64-bit x86-64".
std::string ArchitectureName(int bits, uint16_t machine);
