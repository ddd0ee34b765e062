// The loader's texts for the files it refuses, turned into what a plugin author can act on.
#include "tools/plugin_inspect/loader_text.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>
#include <elf.h>

namespace {

// Returns true when text begins with start. compare clamps the length to text's size, so a start
// longer than text gives false rather than throwing.
bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

/// The libraries the file names, as a list for a sentence.
std::string NeededList(const ElfFile& file)
{
    // An empty list reads as "none", so the sentence never ends in an empty parenthesis.
    if (file.needed.empty()) {
        return "none";
    }
    std::string list;
    for (const std::string& library : file.needed) {
        // The separator goes before every entry but the first, so {"liba.so", "libb.so"} gives
        // "liba.so, libb.so".
        list += (list.empty() ? "" : ", ") + library;
    }
    return list;
}

/// Who the loader's text is about: the plugin itself, or a library it pulls in.
std::string Subject(const std::string& who, const std::string& path)
{
    // The loader names the plugin by the same path it was given, so equality with path marks the
    // plugin itself.
    return who == path ? "it" : "its library " + who;
}

std::string ExplainUndefinedSymbol(const std::string& who, const std::string& symbol,
                                   const std::string& path, const ElfFile& file,
                                   const std::vector<OtherPlugin>& others)
{
    std::string name = symbol;
    std::string version;
    // glibc puts the symbol version after ", version ", and its 10 characters are skipped. So
    // "_ZN3foo3barEv, version V_1" splits into the name "_ZN3foo3barEv" (shown as "foo::bar()")
    // and the version "V_1".
    const std::size_t comma = symbol.find(", version ");
    if (comma != std::string::npos) {
        name = symbol.substr(0, comma);
        version = symbol.substr(comma + 10);
    }
    std::string text = Subject(who, path) + " uses the symbol \"" + Demangled(name) + "\"";
    if (!version.empty()) {
        text += " in version " + version;
    }
    text += ", which no library loaded with it defines";
    // A symbol missing from a pulled-in library points at a mismatched library, so the other
    // plugins' exports are not consulted.
    if (who != path) {
        return text + ": that library is not the one " + who + " was built against";
    }
    text += " (the libraries it names: " + NeededList(file) + "; the core exports nothing)";
    // Only the bare name, without its version, is looked up in the other plugins. Entries with no
    // parsed file are skipped, and the first exporter found is the one named.
    for (const OtherPlugin& other : others) {
        if (other.file != nullptr && other.file->Exports(name)) {
            return text + "; " + other.fileName +
                   " defines it, but the core maps each plugin on its own (RTLD_LOCAL): one "
                   "plugin cannot use another's symbols, put the code into both or into a "
                   "library both name";
        }
    }
    return text + ": link the library that defines it, or build that code into the plugin";
}

} // namespace

std::string Demangled(const std::string& name)
{
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. A plain C name
    // fails with a nonzero status and comes back unchanged.
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

std::string ExplainArchitecture(int fileBits, uint16_t fileMachine, int coreBits,
                                uint16_t coreMachine)
{
    std::string text = "a " + ArchitectureName(fileBits, fileMachine) + " file; the core is " +
                       ArchitectureName(coreBits, coreMachine);
    // With an i386 core every file gets the -m32 advice, whatever its own machine.
    if (coreMachine == EM_386) {
        return text + ": build the plugin with -m32 (the SDK's toolchain-i386.cmake)";
    }
    // For an x86-64 core with an i386 file the advice is the reverse: build without -m32.
    if (coreMachine == EM_X86_64 && fileMachine == EM_386) {
        return text + ": build the plugin without -m32 for this core, or run it in the i386 core";
    }
    return text + ": build the plugin for the core's architecture";
}

std::string ExplainLoaderText(const std::string& loaderText, const std::string& path,
                              const ElfFile& file, const std::vector<OtherPlugin>& others)
{
    // glibc's texts: "<file>: <what>", the file being the plugin or a library it pulls in, or
    // "<library>: version `<v>' not found (required by <file>)".
    const std::size_t colon = loaderText.find(": ");
    // A text without ": " is of no known form, so the caller gets an empty string.
    if (colon == std::string::npos) {
        return {};
    }
    const std::string who = loaderText.substr(0, colon);
    const std::string what = loaderText.substr(colon + 2);
    if (StartsWith(what, "cannot open shared object file")) {
        // The reason is what follows the next colon. For example, "cannot open shared object file:
        // No such file or directory" gives "No such file or directory"; without a colon the reason
        // is empty.
        const std::string reason =
            what.substr(what.find(':') == std::string::npos ? what.size() : what.find(':') + 2);
        if (who == path) {
            return "the loader cannot open the file: " + reason;
        }
        return "it needs the library " + who + ", which the loader cannot find (" + reason +
               "): install it where the loader looks, or link the plugin with a run path to "
               "it (-Wl,-rpath,'$ORIGIN' for a library beside the plugin)";
    }
    if (StartsWith(what, "undefined symbol: ")) {
        // 18 is the length of "undefined symbol: ", so the rest is the symbol with any version.
        return ExplainUndefinedSymbol(who, what.substr(18), path, file, others);
    }
    if (StartsWith(what, "version `")) {
        // 9 is the length of "version `". For "version `GLIBC_2.34' not found (required by
        // ./p.so)" the version is "GLIBC_2.34", and by is "./p.so", taken after the 13 characters
        // of "(required by " with the closing parenthesis dropped.
        const std::size_t end = what.find('\'', 9);
        const std::size_t required = what.find("(required by ");
        if (end == std::string::npos || required == std::string::npos) {
            return {};
        }
        std::string by = what.substr(required + 13);
        if (!by.empty() && by.back() == ')') {
            by.pop_back();
        }
        return Subject(by, path) + " needs version " + what.substr(9, end - 9) + " of " + who +
               ", and the one here is older: build the plugin on (or for) the system the core "
               "runs on";
    }
    // Both texts mean the loader could not read the file as an ELF object, so one answer serves
    // them.
    if (StartsWith(what, "invalid ELF header") || StartsWith(what, "file too short")) {
        return "not an ELF shared object: a plugin is one, built with -shared";
    }
    if (StartsWith(what, "wrong ELF class") || StartsWith(what, "ELF file data encoding")) {
        return "built for another architecture than the core's";
    }
    if (StartsWith(what, "cannot dynamically load")) {
        return "a program, not a shared object: link the plugin with -shared";
    }
    if (StartsWith(what, "only ET_DYN and ET_EXEC can be loaded")) {
        return "an object file, not a shared object: link the plugin with -shared";
    }
    if (StartsWith(what, "cannot enable executable stack")) {
        return "it asks for an executable stack, which the loader refuses here: link it with "
               "-z noexecstack";
    }
    // Empty tells the caller there are no plain words, and it has only the loader's own text.
    return {};
}
