// The folder form of the inspector: the core's discovery and load order, the Load of every
// plugin, and what follows from the answers: refused ids, the plugin list, the close order,
// module numbers shared by plugins, and who takes which events.
#include "tools/plugin_inspect/folder_report.h"

#include "events/routing.h"
#include "ipc/packet.h"
#include "plugins/discovery.h"
#include "tools/plugin_inspect/elf_file.h"
#include "tools/plugin_inspect/loader_text.h"
#include "tools/plugin_inspect/plugin_load.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <elf.h>

namespace {

namespace fs = boost::filesystem;

/// What becomes of a plugin file in the core.
enum class Outcome {
    Unknown,
    Loaded,    ///< mapped, Load answered, id free: in the plugin list
    Refused,   ///< loaded, but its id is taken: unmapped without Unload
    MapFails,  ///< the loader refuses the file
    NotPlugin, ///< mapped, but no "Load"
    LoadFails, ///< Load failed
    NotLoaded, ///< of the core's architecture, which is not the inspector's: only read
};

// One record per discovered file, kept in load order. entries comes from LookUpEntries, answer
// from the plugin's Load, and handle stays non-null only for a Loaded file until the final unload
// loop.
struct PluginFile {
    fs::path path;         ///< as the core finds it, under the resolved program folder
    std::string shownPath; ///< relative to the program folder: "plugins/x.so"
    std::string fileName;
    ElfFile elf;
    Outcome outcome = Outcome::Unknown;
    std::string why;     ///< plain words, for every outcome but Loaded
    std::string coreLog; ///< the line the core logs about the file, if any
    void* handle = nullptr;
    PluginEntry entries[ENTRY_COUNT] = {};
    _LoadParmsOut answer{};

    // Taking events needs both the flag in Load's answer and the exported entry; either one alone
    // takes nothing, which PrintNotes points out.
    bool TakesWrite() const { return answer.acceptsWrite != 0 && entries[ENTRY_WRITE] != nullptr; }
    bool TakesRead() const { return answer.asyncReader != 0 && entries[ENTRY_READ] != nullptr; }
};

/// Where the core looks for its plugins.
struct CoreFolder {
    fs::path programFolder; ///< resolved: the core looks beside its real path
    fs::path program;       ///< the core's program file, resolved; empty when there is none
};

/// The core's folder for `folder`: the folder of its program when `folder` holds one, its
/// lib/dvrcore when it is an installation prefix, or `folder` itself when it holds plugins.
bool FindCoreFolder(const fs::path& folder, CoreFolder& core)
{
    // The folder itself is tried before its lib/dvrcore, and within each candidate a dvrcore file
    // wins over plugin folders. If canonical fails on the first candidate that matches, the search
    // ends with false rather than trying the next one.
    for (const fs::path& candidate : {folder, folder / "lib" / "dvrcore"}) {
        boost::system::error_code error;
        if (fs::exists(candidate / "dvrcore", error)) {
            core.program = fs::canonical(candidate / "dvrcore", error);
            core.programFolder = core.program.parent_path();
            // canonical resolves links, so programFolder is the real folder beside the real
            // program, as the core sees it.
            return !error;
        }
        if (fs::is_directory(candidate / "plugins", error) ||
            fs::is_directory(candidate / "protected-plugins", error)) {
            core.programFolder = fs::canonical(candidate, error);
            return !error;
        }
    }
    return false;
}

/// `text` followed by spaces up to `width` characters.
std::string Padded(const std::string& text, int width)
{
    const auto size = static_cast<int>(text.size());
    // Longer text is never cut: Padded("plugin", 4) stays "plugin".
    return size >= width ? text : text + std::string(static_cast<std::size_t>(width - size), ' ');
}

/// One line of a table, indented, without the spaces its last column was padded with.
void PrintLine(std::string line)
{
    // With nothing but spaces, npos + 1 wraps to 0 and the whole line is erased; "a   " becomes
    // "a".
    line.erase(line.find_last_not_of(' ') + 1);
    std::printf("  %s\n", line.c_str());
}

std::string Hex8(uint32_t value)
{
    char text[16];
    // The cast matches %lX on every width of long. Hex8(0x1234) gives "0x00001234"; the Hex3 and
    // Hex4 forms below pad to fewer digits but still print a wider value in full.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

std::string Hex3(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%03lX", static_cast<unsigned long>(value));
    return text;
}

std::string Hex4(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04lX", static_cast<unsigned long>(value));
    return text;
}

uint32_t ModuleOf(uint32_t id)
{
    // Bits 16 to 27 of the id: 0x01230045 gives 0x123.
    return (id >> 16) & 0xFFFu;
}

/// Maps the file and calls its Load, as PluginHost::Load does up to the check of the id.
void MapAndLoad(PluginFile& plugin, const std::vector<OtherPlugin>& others)
{
    // RTLD_NOW binds every symbol while mapping, so an unresolved symbol fails here with the
    // loader's own message.
    void* handle = dlopen(plugin.path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        // The message is read once, right after the failed dlopen, so it belongs to this file.
        const char* text = dlerror();
        const std::string loaderText = text != nullptr ? text : "";
        plugin.outcome = Outcome::MapFails;
        // The other plugins' names and ELF data are passed so the explanation can refer to them.
        // An empty explanation falls back to the generic words below.
        plugin.why = ExplainLoaderText(loaderText, plugin.path.string(), plugin.elf, others);
        if (plugin.why.empty()) {
            plugin.why = "the loader refuses it";
        }
        plugin.coreLog = "Core: Failed to load plugin '" + plugin.fileName + "': " + loaderText;
        return;
    }
    LookUpEntries(handle, plugin.entries);
    // Load is the one entry required; a file without it is unmapped at once.
    if (plugin.entries[ENTRY_LOAD] == nullptr) {
        dlclose(handle);
        plugin.outcome = Outcome::NotPlugin;
        plugin.why = "it exports no \"Load\", the one entry every plugin has";
        plugin.coreLog = "Core: Failed to load plugin: " + plugin.fileName + " (missing symbol)";
        return;
    }
    const int32_t result =
        CallLoad(plugin.entries[ENTRY_LOAD], plugin.answer, RaisedEvents::Collect);
    // Failure is a nonzero return or a nonzero error in the answer. Either one unmaps the file and
    // collects what Load threw or logged into why.
    if (result != 0 || plugin.answer.error != 0) {
        dlclose(handle);
        plugin.outcome = Outcome::LoadFails;
        plugin.why = "Load returned " + std::to_string(result) + " error " +
                     std::to_string(plugin.answer.error);
        if (!LoadThrownText().empty()) {
            plugin.why += ", throwing \"" + LoadThrownText() + "\"";
        }
        for (const std::string& line : RaisedLogLines()) {
            plugin.why += "; it logged \"" + line + "\"";
        }
        plugin.coreLog = "plugin " + plugin.fileName + " load returned " + std::to_string(result) +
                         " error " + std::to_string(plugin.answer.error);
        return;
    }
    // Only here does a file keep its handle. ReportFolder either closes it at once when the id is
    // taken, or closes it in close order at the end.
    plugin.handle = handle;
    plugin.outcome = Outcome::Loaded;
}

const char* OutcomeLabel(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Loaded:
        return "loaded";
    case Outcome::Refused:
        return "refused";
    case Outcome::MapFails:
        return "fails to load";
    case Outcome::NotPlugin:
        return "not a plugin";
    case Outcome::LoadFails:
        return "Load fails";
    case Outcome::NotLoaded:
        return "not loaded here";
    case Outcome::Unknown:
        break;
    }
    // Unknown, or any value without a case, is shown as "?".
    return "?";
}

void PrintLoadOrder(const std::vector<PluginFile>& files)
{
    std::printf("\nload order: the core maps the files in this order and calls their Load\n");
    int number = 0;
    // Every discovered file is listed, whatever became of it, numbered from 1.
    for (const PluginFile& plugin : files) {
        std::printf("  %d  %s\n", ++number, plugin.shownPath.c_str());
        if (plugin.outcome == Outcome::Loaded) {
            std::printf("       %-15s id %s (module %s)\n", OutcomeLabel(plugin.outcome),
                        Hex8(plugin.answer.id).c_str(), Hex3(ModuleOf(plugin.answer.id)).c_str());
        } else {
            std::printf("       %-15s %s\n", OutcomeLabel(plugin.outcome), plugin.why.c_str());
        }
        if (!plugin.coreLog.empty()) {
            std::printf("       %-15s \"%s\"\n", "the core logs", plugin.coreLog.c_str());
        }
    }
}

/// The plugin list as PluginHost::Adopt builds it: in load order, PLUGIN_ID_FIRST first.
std::vector<const PluginFile*> PluginList(const std::vector<PluginFile>& files)
{
    // Loaded ids are unique, since a repeated id is refused, so at most one plugin moves to the
    // front; the rest keep load order.
    std::vector<const PluginFile*> list;
    for (const PluginFile& plugin : files) {
        if (plugin.outcome != Outcome::Loaded) {
            continue;
        }
        if (plugin.answer.id == PLUGIN_ID_FIRST) {
            list.insert(list.begin(), &plugin);
        } else {
            list.push_back(&plugin);
        }
    }
    return list;
}

std::size_t NameWidth(const std::vector<const PluginFile*>& list)
{
    // The minimum of 6 is the width of the "plugin" heading in the subscriptions table.
    std::size_t width = 6;
    for (const PluginFile* plugin : list) {
        width = std::max(width, plugin->fileName.size());
    }
    return width;
}

void PrintPluginList(const std::vector<const PluginFile*>& list)
{
    const int width = static_cast<int>(NameWidth(list));
    std::printf("\nplugin list: the order of Open, of delivery and of the search for a packet's "
                "plugin (id %s first)\n",
                Hex8(PLUGIN_ID_FIRST).c_str());
    int number = 0;
    for (const PluginFile* plugin : list) {
        std::printf("  %d  %-*s  %s\n", ++number, width, plugin->fileName.c_str(),
                    Hex8(plugin->answer.id).c_str());
    }
}

/// The order of Close, and then of Unload: PluginHost::Close sorts its list with this call and
/// this comparison, and the same call on the same sequence gives the same order, ties included.
std::vector<const PluginFile*> CloseOrder(std::vector<const PluginFile*> list)
{
    // Descending by the class-0x20 mask: masks 4, 0 and 9 give the order 9, 4, 0.
    std::sort(list.begin(), list.end(), [](const PluginFile* a, const PluginFile* b) {
        return a->answer.eventMasks[5] > b->answer.eventMasks[5];
    });
    return list;
}

void PrintCloseOrder(const std::vector<const PluginFile*>& list)
{
    const int width = static_cast<int>(NameWidth(list));
    std::printf("\nclose order, then unload order: the largest class-0x20 mask (eventMasks[5]) "
                "first\n");
    int number = 0;
    for (const PluginFile* plugin : list) {
        std::printf("  %d  %-*s  %s\n", ++number, width, plugin->fileName.c_str(),
                    Hex8(plugin->answer.eventMasks[5]).c_str());
    }
}

void PrintModules(const std::vector<const PluginFile*>& list)
{
    std::printf("\nmodules: the parent addresses packets by module number (id bits 16 to 27) "
                "in target bits 20 to 31\n");
    // Each module number appears once, in the order its first plugin holds in the list.
    std::vector<uint32_t> modules;
    for (const PluginFile* plugin : list) {
        const uint32_t module = ModuleOf(plugin->answer.id);
        if (std::find(modules.begin(), modules.end(), module) == modules.end()) {
            modules.push_back(module);
        }
    }
    for (const uint32_t module : modules) {
        // Module 0x123 gives the target 0x12300000.
        const uint32_t target = module << 20;
        // The first plugin of the list that the core's own test accepts, as DeliverPacket.
        std::vector<const PluginFile*> claimants;
        for (const PluginFile* plugin : list) {
            if (PacketIsForPlugin(target, plugin->answer.id)) {
                claimants.push_back(plugin);
            }
        }
        // The first claimant is the one delivered to; any later claimant is named as one that
        // receives none of these packets.
        const PluginFile& first = *claimants.front();
        std::string text = first.fileName;
        if (first.entries[ENTRY_IOCTL] == nullptr) {
            text += ", which exports no IOCTL: packets for it are dropped";
        }
        for (std::size_t i = 1; i < claimants.size(); ++i) {
            text += "; also " + claimants[i]->fileName + " (" + Hex8(claimants[i]->answer.id) +
                    "), which gets none of them";
        }
        std::printf("  %s  target %s  %s\n", Hex3(module).c_str(), Hex8(target).c_str(),
                    text.c_str());
    }
}

void PrintSubscriptions(const std::vector<const PluginFile*>& list)
{
    const int width = static_cast<int>(NameWidth(list));
    // Only the class bits some taking plugin has a mask for; the others take key 0 alone.
    std::vector<int> columns;
    // A column is kept for each mask index where some plugin that takes events has a nonzero mask,
    // in ascending index order; plugins that take nothing never add a column.
    for (int index = 0; index < EVENT_MASK_COUNT; ++index) {
        for (const PluginFile* plugin : list) {
            if ((plugin->TakesWrite() || plugin->TakesRead()) &&
                plugin->answer.eventMasks[index] != 0) {
                columns.push_back(index);
                break;
            }
        }
    }
    std::printf("\nsubscriptions: masks per class bit; Write takes queued events (delivery key), "
                "Read takes requests (broadcast key)\n");
    std::string header = Padded("plugin", width) + "  Write Read ";
    for (const int index : columns) {
        // A width of 10 fits "0x" plus eight hex digits, the widest cell below.
        header += " " + Padded(Hex4(EVENT_MASK_CLASS_BIT(index)), 10);
    }
    PrintLine(header);
    for (const PluginFile* plugin : list) {
        // A plugin that takes neither kind of event shows "-" instead of masks, because its masks
        // are never consulted.
        const bool takes = plugin->TakesWrite() || plugin->TakesRead();
        std::string line = Padded(plugin->fileName, width) + "  " +
                           Padded(plugin->TakesWrite() ? "yes" : "-", 5) + " " +
                           Padded(plugin->TakesRead() ? "yes" : "-", 5);
        for (const int index : columns) {
            line += " " + Padded(takes ? Hex8(plugin->answer.eventMasks[index]) : "-", 10);
        }
        PrintLine(line);
    }
    std::printf("  (a class bit without a column: every mask 0, which takes only events whose key "
                "is 0)\n");

    // The core's own events, matched with the core's own test.
    struct CoreEvent {
        const char* what;
        uint32_t eventClass;
        uint32_t dataType;
    };
    const CoreEvent coreEvents[] = {
        {"log lines", EVENT_CLASS_LOG, EVENT_DATA_CORE | EVENT_DATA_TEXT},
        {"memory status", EVENT_CLASS_STATUS, EVENT_DATA_CORE | EVENT_DATA_XML},
    };
    std::printf("\nthe core's own events\n");
    for (const CoreEvent& event : coreEvents) {
        // The test is built the way the core builds it for a queued event, and only plugins that
        // take Write are asked, since these events come through Write.
        const MaskTest subscribed(event.eventClass, DeliveryKey(event.dataType));
        std::string takers;
        for (const PluginFile* plugin : list) {
            if (plugin->TakesWrite() && subscribed.Matches(plugin->answer.eventMasks)) {
                takers += (takers.empty() ? "" : ", ") + plugin->fileName;
            }
        }
        char head[96];
        // snprintf cuts a longer heading to fit the 96 bytes.
        std::snprintf(head, sizeof head, "%s (class %s, dataType %s)", event.what,
                      Hex4(event.eventClass).c_str(), Hex8(event.dataType).c_str());
        std::printf("  %-50s %s\n", head, takers.empty() ? "nobody" : takers.c_str());
    }
    std::string configured;
    // Any listed plugin that exports IOCTL is named as a receiver of configuration documents.
    for (const PluginFile* plugin : list) {
        if (plugin->entries[ENTRY_IOCTL] != nullptr) {
            configured += (configured.empty() ? "" : ", ") + plugin->fileName;
        }
    }
    std::printf("  %-50s %s\n", "configuration documents, by IOCTL",
                configured.empty() ? "nobody" : configured.c_str());
}

void PrintNotes(const std::vector<const PluginFile*>& list)
{
    // Notes are gathered first, so the heading prints only when there is at least one.
    std::vector<std::string> notes;
    for (const PluginFile* plugin : list) {
        const _LoadParmsOut& answer = plugin->answer;
        const std::string& name = plugin->fileName;
        if (answer.workerThread != 0 && plugin->entries[ENTRY_IOCTL] == nullptr) {
            notes.push_back(name + ": workerThread without \"IOCTL\": no worker thread");
        }
        if (answer.asyncReader != 0 && plugin->entries[ENTRY_READ] == nullptr) {
            notes.push_back(name + ": asyncReader without \"Read\": no reader thread, no requests");
        }
        if (answer.acceptsWrite != 0 && plugin->entries[ENTRY_WRITE] == nullptr) {
            notes.push_back(name + ": acceptsWrite without \"Write\": no routed events");
        }
        if (answer.id == PLUGIN_ID_RESIDENT) {
            notes.push_back(name + ": id " + Hex8(PLUGIN_ID_RESIDENT) +
                            " stays mapped after Unload");
        }
    }
    if (notes.empty()) {
        return;
    }
    std::printf("\nnotes\n");
    for (const std::string& note : notes) {
        std::printf("  %s\n", note.c_str());
    }
}

} // namespace

int ReportFolder(const char* folder, bool unload)
{
    CoreFolder core;
    // A folder that is not a core's folder ends the report with status 1 before anything is read.
    if (!FindCoreFolder(folder, core)) {
        std::fprintf(stderr,
                     "plugin_inspect: %s is no core's folder: it holds neither dvrcore, plugins/, "
                     "protected-plugins/ nor lib/dvrcore/\n",
                     folder);
        return 1;
    }
    // The inspector's own class and machine are the baseline. They also stand in for the core when
    // the folder has no dvrcore, or when its dvrcore is not ELF.
    const ElfFile inspector = ReadElfFile("/proc/self/exe");
    ElfFile coreElf = inspector;
    std::printf("folder        %s\n", core.programFolder.c_str());
    if (core.program.empty()) {
        std::printf("core          no dvrcore here: taken to be %s, as the inspector\n",
                    ArchitectureName(inspector.bits, inspector.machine).c_str());
    } else {
        coreElf = ReadElfFile(core.program.string());
        std::printf("core          %s, %s\n", core.program.c_str(),
                    coreElf.kind == ElfFile::Kind::Elf
                        ? ArchitectureName(coreElf.bits, coreElf.machine).c_str()
                        : "not an ELF file");
        if (coreElf.kind != ElfFile::Kind::Elf) {
            coreElf = inspector;
        }
    }
    // The plugins can be mapped only when the inspector and the core share both class and machine;
    // otherwise the files are only read.
    const bool canLoad = coreElf.bits == inspector.bits && coreElf.machine == inspector.machine;
    if (!canLoad) {
        std::printf("inspector     %s: it cannot map the core's plugins, only read them; the %s "
                    "inspector calls their Load\n",
                    ArchitectureName(inspector.bits, inspector.machine).c_str(),
                    MachineName(coreElf.machine).c_str());
    }

    // The core's discovery and order, on the same resolved folder.
    std::vector<fs::path> paths;
    // Both folders are searched and then sorted as the core sorts them, so an index in paths is
    // the load order.
    FindPluginFiles(core.programFolder / "plugins", ".so", paths);
    FindPluginFiles(core.programFolder / "protected-plugins", ".so", paths);
    std::sort(paths.begin(), paths.end(), PluginPathLess);
    std::printf("plugin files  %zu in plugins/ and protected-plugins/\n", paths.size());

    // files is sized once and never resized afterwards, so the pointers to each elf that others
    // holds stay valid throughout.
    std::vector<PluginFile> files(paths.size());
    std::vector<OtherPlugin> others;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        PluginFile& plugin = files[i];
        plugin.path = paths[i];
        plugin.fileName = paths[i].filename().string();
        plugin.shownPath = paths[i].parent_path().filename().string() + "/" + plugin.fileName;
        plugin.elf = ReadElfFile(paths[i].string());
    }
    for (const PluginFile& plugin : files) {
        others.push_back({plugin.fileName, &plugin.elf});
    }

    std::map<uint32_t, std::string> owners = {{CORE_SOURCE_ID, "the core"}};
    for (PluginFile& plugin : files) {
        // Exclusion is by file name, so a file with the same name in the other folder is left out
        // too.
        std::vector<OtherPlugin> rest;
        for (const OtherPlugin& other : others) {
            if (other.fileName != plugin.fileName) {
                rest.push_back(other);
            }
        }
        const ElfFile& elf = plugin.elf;
        // Only an ELF file of another class or machine than the core's takes this path; a file
        // that is not ELF falls through below.
        const bool otherArchitecture = elf.kind == ElfFile::Kind::Elf &&
                                       (elf.bits != coreElf.bits || elf.machine != coreElf.machine);
        if (otherArchitecture) {
            plugin.outcome = Outcome::MapFails;
            plugin.why = ExplainArchitecture(elf.bits, elf.machine, coreElf.bits, coreElf.machine);
            if (canLoad) {
                // The inspector's loader is the core's: its words are the core's.
                void* handle = dlopen(plugin.path.c_str(), RTLD_NOW);
                const char* text = handle == nullptr ? dlerror() : nullptr;
                if (handle != nullptr) {
                    dlclose(handle);
                }
                plugin.coreLog = "Core: Failed to load plugin '" + plugin.fileName +
                                 "': " + (text != nullptr ? text : "");
            }
            continue;
        }
        if (!canLoad) {
            // Without mapping, the outcome rests on the ELF data alone: not ELF means MapFails, an
            // exported Load means NotLoaded, and anything else means NotPlugin.
            plugin.outcome = elf.kind != ElfFile::Kind::Elf ? Outcome::MapFails
                             : elf.Exports("Load")          ? Outcome::NotLoaded
                                                            : Outcome::NotPlugin;
            plugin.why = plugin.outcome == Outcome::NotLoaded
                             ? "an " + MachineName(coreElf.machine) +
                                   " file with a \"Load\": the " + MachineName(coreElf.machine) +
                                   " inspector can call it"
                         : plugin.outcome == Outcome::NotPlugin
                             ? "it exports no \"Load\", the one entry every plugin has"
                             : "not an ELF shared object: a plugin is one, built with -shared";
            continue;
        }
        MapAndLoad(plugin, rest);
        if (plugin.outcome != Outcome::Loaded) {
            continue;
        }
        const uint32_t id = plugin.answer.id;
        // owners starts with the core's own id, so a plugin that claims it is refused. Otherwise
        // the first file in load order to use an id keeps it, and later ones are refused.
        const auto owner = owners.find(id);
        if (owner != owners.end()) {
            // As the core: unmapped at once, without Unload.
            dlclose(plugin.handle);
            plugin.handle = nullptr;
            plugin.outcome = Outcome::Refused;
            plugin.why = "id " + Hex8(id) + " is " +
                         (id == CORE_SOURCE_ID ? std::string("the core's own")
                                               : owner->second + "'s already");
            plugin.coreLog = "plugin " + plugin.fileName + " ID " + Hex8(id) + " already loaded";
            continue;
        }
        owners[id] = plugin.fileName;
    }

    PrintLoadOrder(files);
    const std::vector<const PluginFile*> list = PluginList(files);
    if (!list.empty()) {
        PrintPluginList(list);
        PrintCloseOrder(CloseOrder(list));
        PrintModules(list);
        PrintSubscriptions(list);
        PrintNotes(list);
    }

    int status = 0;
    // Any file that ends other than Loaded or NotLoaded, refused ones included, makes the status
    // 5; otherwise it stays 0.
    for (const PluginFile& plugin : files) {
        if (plugin.outcome != Outcome::Loaded && plugin.outcome != Outcome::NotLoaded) {
            status = 5;
        }
    }
    // Unloaded in close order, as the core does.
    for (const PluginFile* plugin : CloseOrder(list)) {
        // Without unload, Unload is skipped but every handle is still closed. A plugin without an
        // Unload entry is closed all the same.
        if (unload && plugin->entries[ENTRY_UNLOAD] != nullptr) {
            int32_t error = 0;
            const int32_t result = CallUnload(plugin->entries[ENTRY_UNLOAD], error);
            if (result != 0 || error != 0) {
                std::printf("unload        %s returned %ld error %ld\n", plugin->fileName.c_str(),
                            static_cast<long>(result), static_cast<long>(error));
            }
        }
        dlclose(plugin->handle);
    }
    return status;
}
