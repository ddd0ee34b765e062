// Why the loader refused a plugin file, in plain words: from the loader's own text (dlerror)
// and what the file itself holds.
#pragma once

#include "tools/plugin_inspect/elf_file.h"

#include <string>
#include <vector>

/// Another plugin file of the same folder, for a symbol one plugin looks for in another.
struct OtherPlugin {
    std::string fileName;
    const ElfFile* file = nullptr;
};

/// The plain words for `loaderText`, dlerror's text for the plugin file `path`, which holds
/// `file`; empty for a text of no known form.
std::string ExplainLoaderText(const std::string& loaderText, const std::string& path,
                              const ElfFile& file, const std::vector<OtherPlugin>& others);

/// The plain words for a file of the architecture `fileBits`/`fileMachine` for a core of
/// `coreBits`/`coreMachine`: what it is and how to build it instead.
std::string ExplainArchitecture(int fileBits, uint16_t fileMachine, int coreBits,
                                uint16_t coreMachine);

/// `name` demangled when it is a C++ symbol, else as it is.
std::string Demangled(const std::string& name);
