// The plugin author's tools on layouts of their own: the inspector's report on a core's folder
// (load order, refused and failing files, plugin list, close order, modules, subscriptions), the
// plain words it finds for the loader's texts, and the parent simulator sending packets to a
// plugin and printing what comes back.
#include "tests/demo/command.h"
#include "tools/parent_sim/key_values.h"
#include "tools/plugin_inspect/elf_file.h"
#include "tools/plugin_inspect/loader_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <elf.h>
#include <sys/wait.h>
#include <utime.h>

namespace {

namespace fs = std::filesystem;

/// A folder of its own for one test, removed at the end unless the test failed.
class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/dvrcore-tools-test.XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path = pattern;
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&&) = delete;
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch()
    {
        if (!::testing::Test::HasFailure()) {
            fs::remove_all(path);
        } else {
            std::printf("kept %s\n", path.c_str());
        }
    }

    fs::path path;
};

/// A plugin copied into `folder` as `name`, with its test plugin script (when the binary is the
/// test plugin) in `work`: the copy reads "<stem>.script" from its working directory.
void AddPlugin(const fs::path& folder, const std::string& name, const char* binary,
               const fs::path& work = {}, const std::string& script = {})
{
    fs::create_directories(folder);
    fs::copy_file(binary, folder / name, fs::copy_options::overwrite_existing);
    if (!script.empty()) {
        std::ofstream(work / (fs::path(name).stem().string() + ".script")) << script;
    }
}

/// A shared object of the other class than this build's: an ELF header, padded to the size the
/// loader reads first. Its class is all the loader and the inspector look at.
void WriteOtherClassHeader(const fs::path& file)
{
    std::string bytes;
    if (sizeof(void*) == 8) {
        Elf32_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS32;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_machine = EM_386;
        header.e_version = EV_CURRENT;
        header.e_ehsize = sizeof header;
        bytes.assign(reinterpret_cast<const char*>(&header), sizeof header);
    } else {
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_version = EV_CURRENT;
        header.e_ehsize = sizeof header;
        bytes.assign(reinterpret_cast<const char*>(&header), sizeof header);
    }
    bytes.resize(4096, '\0');
    std::ofstream(file, std::ios::binary) << bytes;
}

const char* OwnArchitecture()
{
    return sizeof(void*) == 8 ? "64-bit x86-64" : "32-bit i386";
}

const char* OtherArchitecture()
{
    return sizeof(void*) == 8 ? "32-bit i386" : "64-bit x86-64";
}

/// The inspector on `folder`, run in `work` (where test plugins find their scripts).
CommandResult Inspect(const fs::path& work, const fs::path& folder)
{
    return RunCommand("cd " + work.string() + " && " + PLUGIN_INSPECT + " " + folder.string() +
                      " 2>&1");
}

/// The lines of one file's entry in the load order: from its numbered line to the next one.
std::string LoadOrderEntry(const std::string& output, const std::string& shownPath)
{
    const std::string section = output.substr(output.find("\nload order:"));
    const std::size_t start = section.find("  " + shownPath + "\n");
    if (start == std::string::npos) {
        return {};
    }
    std::size_t end = start + 1;
    while ((end = section.find('\n', end)) != std::string::npos && end + 1 < section.size() &&
           section.compare(end + 1, 7, "       ") == 0) {
        ++end;
    }
    return section.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/// The lines of a report's section, from its title to the blank line after it.
std::string Section(const std::string& output, const std::string& title)
{
    const std::size_t start = output.find("\n" + title);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = output.find("\n\n", start + 1);
    return output.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

/// The numbered lines of a section, each cut to its first word after the number.
std::vector<std::string> NumberedNames(const std::string& section)
{
    std::vector<std::string> names;
    std::istringstream lines(section);
    std::string line;
    while (std::getline(lines, line)) {
        int number = 0;
        char name[256] = {};
        if (std::sscanf(line.c_str(), " %d %255s", &number, name) == 2) {
            names.emplace_back(name);
        }
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// The inspector on a core's folder

/// One file of the folder and what the report says of it.
struct FileCase {
    std::string shownPath;
    std::string label;
    std::vector<std::string> says;
};

// A folder with a clash of ids, a file of the other architecture, a plugin that needs a symbol
// another plugin defines, files that are no plugins, a shared module number, and the plugin that
// goes first: each file's fate in the core's order, and what follows from the ones that load.
TEST(InspectFolder, ReportsEveryFileInTheCoresOrderAndWhatFollows)
{
    Scratch scratch;
    const fs::path bin = scratch.path / "bin";
    const fs::path work = scratch.path / "work";
    fs::create_directories(work);
    fs::create_directories(bin / "plugins");
    fs::copy_file(DVRCORE_BINARY, bin / "dvrcore");
    const fs::path plugins = bin / "plugins";
    const fs::path protectedPlugins = bin / "protected-plugins";
    AddPlugin(plugins, "Z_upper.so", TEST_PLUGIN_BINARY, work,
              "id 0x00330000\nreader 1\nmask 3 0x200\n");
    AddPlugin(plugins, "a_first.so", TEST_PLUGIN_BINARY, work,
              "id 0x00210000\nwrite 1\nmask 6 0x02000002\n");
    AddPlugin(plugins, "b_clash.so", TEST_PLUGIN_BINARY, work, "id 0x00210000\n");
    WriteOtherClassHeader(plugins / "c_wide.so");
    AddPlugin(plugins, "d_needs.so", SYMBOL_PLUGIN_BINARY);
    AddPlugin(plugins, "e_no_load.so", NO_LOAD_PLUGIN_BINARY);
    std::ofstream(plugins / "f_text.so") << "not a plugin at all\n";
    AddPlugin(plugins, "g_module.so", TEST_PLUGIN_BINARY, work, "id 0x00210005\nmask 5 0x300\n");
    AddPlugin(plugins, "provider.so", SYMBOL_PROVIDER_PLUGIN_BINARY);
    AddPlugin(protectedPlugins, "first.so", TEST_PLUGIN_BINARY, work,
              "id 0x00060000\nmask 5 0x100\n");

    std::vector<FileCase> cases = {
        {"plugins/Z_upper.so", "loaded", {"id 0x00330000 (module 0x033)"}},
        {"plugins/a_first.so", "loaded", {"id 0x00210000 (module 0x021)"}},
        {"plugins/b_clash.so",
         "refused",
         {"id 0x00210000 is a_first.so's already",
          "the core logs   \"plugin b_clash.so ID 0x00210000 already loaded\""}},
        {"plugins/c_wide.so",
         "fails to load",
         {std::string("a ") + OtherArchitecture() + " file; the core is " + OwnArchitecture(),
          "the core logs   \"Core: Failed to load plugin 'c_wide.so': " +
              (plugins / "c_wide.so").string() + ": wrong ELF class"}},
        {"plugins/d_needs.so",
         "fails to load",
         {"it uses the symbol \"SymbolPluginHelper\", which no library loaded with it defines",
          "provider.so defines it, but the core maps each plugin on its own (RTLD_LOCAL)",
          "undefined symbol: SymbolPluginHelper"}},
        {"plugins/e_no_load.so",
         "not a plugin",
         {"it exports no \"Load\"",
          "the core logs   \"Core: Failed to load plugin: e_no_load.so (missing symbol)\""}},
        {"plugins/f_text.so", "fails to load", {"not an ELF shared object"}},
        {"plugins/g_module.so", "loaded", {"id 0x00210005 (module 0x021)"}},
        {"plugins/provider.so", "loaded", {"id 0x00720000 (module 0x072)"}},
        {"protected-plugins/first.so", "loaded", {"id 0x00060000 (module 0x006)"}},
    };
    // A real file of the other architecture, when the other tree has been built.
    if (fs::exists(OTHER_TREE_TEST_PLUGIN)) {
        AddPlugin(protectedPlugins, "z_other_tree.so", OTHER_TREE_TEST_PLUGIN);
        cases.push_back({"protected-plugins/z_other_tree.so",
                         "fails to load",
                         {std::string("a ") + OtherArchitecture() + " file; the core is " +
                          OwnArchitecture()}});
    }

    const CommandResult result = Inspect(work, bin);
    const std::string& out = result.output;
    EXPECT_EQ(result.status, 5) << out;
    EXPECT_NE(out.find("folder        " + fs::canonical(bin).string() + "\n"), std::string::npos)
        << out;

    // The core's order: plugins/ before protected-plugins/, bytes compared ('Z' before 'a').
    std::vector<std::string> order;
    for (const FileCase& file : cases) {
        order.push_back(file.shownPath);
    }
    EXPECT_EQ(NumberedNames(Section(out, "load order:")), order) << out;
    for (const FileCase& file : cases) {
        SCOPED_TRACE(file.shownPath);
        const std::string entry = LoadOrderEntry(out, file.shownPath);
        EXPECT_EQ(entry.find("\n       " + file.label + " "), entry.find('\n')) << entry;
        for (const std::string& text : file.says) {
            EXPECT_NE(entry.find(text), std::string::npos) << text << "\nin\n" << entry;
        }
    }

    // Id 0x00060000 leads the list; the others follow in load order.
    EXPECT_EQ(NumberedNames(Section(out, "plugin list:")),
              (std::vector<std::string>{"first.so", "Z_upper.so", "a_first.so", "g_module.so",
                                        "provider.so"}))
        << out;
    EXPECT_EQ(NumberedNames(Section(out, "close order")),
              (std::vector<std::string>{"g_module.so", "first.so", "Z_upper.so", "a_first.so",
                                        "provider.so"}))
        << out;
    EXPECT_NE(Section(out, "modules:")
                  .find("  0x021  target 0x02100000  a_first.so; also g_module.so (0x00210005), "
                        "which gets none of them\n"),
              std::string::npos)
        << out;

    // Who takes what: Z_upper answers requests of class 0x8, a_first takes the core's log.
    const std::string subscriptions = Section(out, "subscriptions:");
    // Columns for the class bits some plugin that takes events has a mask for: not 0x20, which
    // only plugins that take nothing have (it orders the close all the same).
    EXPECT_NE(subscriptions.find("  plugin       Write Read  0x0008     0x0040\n"),
              std::string::npos)
        << subscriptions;
    EXPECT_NE(subscriptions.find("  Z_upper.so   -     yes   0x00000200 0x00000000\n"),
              std::string::npos)
        << subscriptions;
    EXPECT_NE(subscriptions.find("  a_first.so   yes   -     0x00000000 0x02000002\n"),
              std::string::npos)
        << subscriptions;
    EXPECT_NE(subscriptions.find("  g_module.so  -     -     -          -\n"), std::string::npos)
        << subscriptions;
    const std::string coreEvents = Section(out, "the core's own events");
    EXPECT_NE(coreEvents.find("log lines (class 0x0040, dataType 0x01000002)      a_first.so\n"),
              std::string::npos)
        << coreEvents;
    EXPECT_NE(coreEvents.find("memory status (class 0x0004, dataType 0x01000010)  nobody\n"),
              std::string::npos)
        << coreEvents;
}

/// How the folder is given, and where the report finds the core and its plugins.
struct LayoutCase {
    const char* name;
    const char* givenFolder;   ///< under the scratch folder
    const char* programFolder; ///< where the plugins are looked for; null: no core's folder
};

// The core looks for plugins beside its resolved program file; an installation prefix has it in
// lib/dvrcore/ (the Debian package's layout); a folder with neither is refused.
TEST(InspectFolder, FindsThePluginsWhereTheCoreLooks)
{
    const LayoutCase cases[] = {
        {"the program's folder", "real", "real"},
        {"an installation prefix", "prefix", "prefix/lib/dvrcore"},
        {"a link to the program", "links", "real"},
        {"no core's folder", "empty", nullptr},
    };
    Scratch scratch;
    const fs::path work = scratch.path / "work";
    fs::create_directories(work);
    fs::create_directories(scratch.path / "empty");
    for (const char* folder : {"real", "prefix/lib/dvrcore"}) {
        fs::create_directories(scratch.path / folder);
        fs::copy_file(DVRCORE_BINARY, scratch.path / folder / "dvrcore");
        AddPlugin(scratch.path / folder / "plugins", "found.so", TEST_PLUGIN_BINARY, work,
                  "id 0x00440000\n");
    }
    fs::create_directories(scratch.path / "links" / "plugins");
    fs::create_symlink(scratch.path / "real" / "dvrcore", scratch.path / "links" / "dvrcore");

    for (const LayoutCase& layout : cases) {
        SCOPED_TRACE(layout.name);
        const CommandResult result = Inspect(work, scratch.path / layout.givenFolder);
        if (layout.programFolder == nullptr) {
            EXPECT_EQ(result.status, 1) << result.output;
            EXPECT_NE(result.output.find("is no core's folder"), std::string::npos)
                << result.output;
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.output;
        const fs::path programFolder = fs::canonical(scratch.path / layout.programFolder);
        EXPECT_NE(result.output.find("folder        " + programFolder.string() + "\n"),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("core          " + (programFolder / "dvrcore").string() +
                                     ", " + OwnArchitecture() + "\n"),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("  1  plugins/found.so\n       loaded          id 0x00440000"),
                  std::string::npos)
            << result.output;
    }
}

// ---------------------------------------------------------------------------------------------
// The loader's texts in plain words

/// One text of the loader and the words the report should use for it.
struct LoaderTextCase {
    const char* name;
    std::string loaderText;
    std::vector<std::string> says; ///< empty: no plain words known
};

TEST(LoaderText, NamesWhatIsMissingAndWhereItShouldComeFrom)
{
    const std::string plugin = "/core/plugins/mine.so";
    ElfFile file;
    file.kind = ElfFile::Kind::Elf;
    file.needed = {"libhelper.so.2", "libc.so.6"};
    ElfFile other;
    other.kind = ElfFile::Kind::Elf;
    other.exported = {"Load", "SharedHelper"};
    const std::vector<OtherPlugin> others = {{"other.so", &other}};

    const LoaderTextCase cases[] = {
        {"a library it names is missing",
         "libhelper.so.2: cannot open shared object file: No such file or directory",
         {"it needs the library libhelper.so.2, which the loader cannot find (No such file or "
          "directory)",
          "-Wl,-rpath,'$ORIGIN'"}},
        {"the plugin file itself cannot be opened",
         plugin + ": cannot open shared object file: Permission denied",
         {"the loader cannot open the file: Permission denied"}},
        {"a symbol no library defines",
         plugin + ": undefined symbol: MissingHelper",
         {"it uses the symbol \"MissingHelper\", which no library loaded with it defines",
          "the libraries it names: libhelper.so.2, libc.so.6", "link the library that defines it"}},
        {"a symbol another plugin defines",
         plugin + ": undefined symbol: SharedHelper",
         {"other.so defines it, but the core maps each plugin on its own (RTLD_LOCAL)"}},
        {"a C++ symbol, demangled",
         plugin + ": undefined symbol: _ZN6camera6EncodeEPKhj",
         {"the symbol \"camera::Encode(unsigned char const*, unsigned int)\""}},
        {"a symbol of a newer version than the library here",
         plugin + ": undefined symbol: helper_frame, version HELPER_2.1",
         {"the symbol \"helper_frame\" in version HELPER_2.1"}},
        {"a library of the plugin lacks a symbol",
         "/usr/lib/libhelper.so.2: undefined symbol: deflate",
         {"its library /usr/lib/libhelper.so.2 uses the symbol \"deflate\""}},
        {"a newer C library than the system's",
         "/lib/i386-linux-gnu/libc.so.6: version `GLIBC_2.99' not found (required by " + plugin +
             ")",
         {"it needs version GLIBC_2.99 of /lib/i386-linux-gnu/libc.so.6, and the one here is "
          "older"}},
        {"not an ELF file", plugin + ": invalid ELF header", {"not an ELF shared object"}},
        {"an empty file", plugin + ": file too short", {"not an ELF shared object"}},
        {"a program",
         plugin + ": cannot dynamically load position-independent executable",
         {"a program, not a shared object: link the plugin with -shared"}},
        {"an object file",
         plugin + ": only ET_DYN and ET_EXEC can be loaded",
         {"an object file, not a shared object"}},
        {"a text of no known form", plugin + ": something else went wrong", {}},
        {"no file named", "out of memory", {}},
    };
    for (const LoaderTextCase& text : cases) {
        SCOPED_TRACE(text.name);
        const std::string words = ExplainLoaderText(text.loaderText, plugin, file, others);
        if (text.says.empty()) {
            EXPECT_EQ(words, "");
        }
        for (const std::string& part : text.says) {
            EXPECT_NE(words.find(part), std::string::npos) << part << "\nin\n" << words;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The parent simulator's packets

/// A core with the test plugin "ipc" (module 0x123), which sends back every packet it gets.
class ParentSimPackets : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(work);
        fs::create_directories(bin);
        fs::copy_file(DVRCORE_BINARY, bin / "dvrcore");
        AddPlugin(bin / "plugins", "ipc.so", TEST_PLUGIN_BINARY, work,
                  "id 0x1230000\nreply_ipc 1\n");
    }

    CommandResult RunParent(const std::string& arguments) const
    {
        return RunCommand(std::string(PARENT_SIM) + " --core " + (bin / "dvrcore").string() +
                          " --workdir " + work.string() + " " + arguments + " 2>" +
                          (scratch.path / "stderr").string());
    }

    std::string Stderr() const { return ReadFile(scratch.path / "stderr"); }

    Scratch scratch;
    fs::path bin = scratch.path / "bin";
    fs::path work = scratch.path / "work";
};

// Packets go out in order once the core has started; what comes back is printed whole. The
// packet for a module nobody has goes first: had anything answered it, it would be answer 1.
TEST_F(ParentSimPackets, SendsPacketsAndPrintsTheAnswers)
{
    // A summary an earlier run left: this run's plugins write none, so it is named and left out.
    std::ofstream(work / "camera_sim.summary") << "camera.stale=1\n";
    utimbuf old{};
    old.actime = old.modtime = std::time(nullptr) - 3600;
    ASSERT_EQ(utime((work / "camera_sim.summary").c_str(), &old), 0);

    const CommandResult result =
        RunParent("--batch --no-demo --duration 60 --answers 1 --packet 0x99900000:5:00 "
                  "--packet 0x1230ABCD:0x77:70696e6700");
    const KeyValues summary = ParseKeyValues(result.output);
    EXPECT_EQ(result.status, 0) << result.output << Stderr();
    EXPECT_EQ(summary.at("parent.stop_reason"), "answers");
    EXPECT_EQ(summary.at("parent.answers"), "1");
    EXPECT_EQ(summary.at("answer.1"), "target=0x1230ABCD kind=0x77 word=0x2 length=21 "
                                      "payload=70696e6700");
    EXPECT_EQ(summary.count("camera.stale"), 0u) << result.output;
    const std::string notes = Stderr();
    EXPECT_NE(notes.find("sent packet: target 0x99900000 (module 0x999) kind 0x5 word 0x1, 1 "
                         "byte(s) of payload"),
              std::string::npos)
        << notes;
    EXPECT_NE(notes.find("answer from module 0x123: target=0x1230ABCD kind=0x77 word=0x2 "
                         "length=21 payload=70696e6700 \"ping\""),
              std::string::npos)
        << notes;
    EXPECT_NE(notes.find("camera_sim.summary is from an earlier run"), std::string::npos) << notes;
}

// A malformed packet is refused before any core is started.
TEST_F(ParentSimPackets, RefusesAMalformedPacket)
{
    const char* packetOptions[] = {
        "0x12300000:5",     // no payload part
        "0x12300000::00",   // no kind
        "target:5:00",      // a target that is no number
        "0x123000000:5:00", // wider than 32 bits
        "-1:5:00",          // signed
        "0x12300000:5:abc", // half a byte
        "0x12300000:5:zz",  // no hex digits
    };
    for (const char* option : packetOptions) {
        SCOPED_TRACE(option);
        const CommandResult result = RunParent(std::string("--batch --packet ") + option);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(Stderr().find("not TARGET:KIND:HEX"), std::string::npos) << Stderr();
    }
}

} // namespace
