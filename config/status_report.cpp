// plugins.xml: what the core runs, written once after the plugins are opened and published.
#include "config/settings.h"
#include "events/event_abi.h"

#include <tinyxml.h>

namespace {

// The OpenCode given to each file in failedPlugins, beside the codes the loaded plugins report.
constexpr int32_t REFUSED_OPEN_CODE = 79;

TiXmlElement* AddModuleElement(TiXmlElement* parent, uint32_t id, const std::string& name,
                               const std::string& version)
{
    auto* module = new TiXmlElement("Module");
    // SignedDecimal makes an id with the top bit set appear as a negative decimal.
    module->SetAttribute("ID", SignedDecimal(id));
    module->SetAttribute("Name", name);
    module->SetAttribute("Version", version);
    parent->LinkEndChild(module);
    return module;
}

TiXmlElement* AddPluginElement(TiXmlElement* parent, const std::string& fileName, uint32_t id,
                               int32_t openCode)
{
    auto* plugin = new TiXmlElement("Plugin");
    plugin->SetAttribute("ID", SignedDecimal(id));
    plugin->SetAttribute("Filename", fileName);
    plugin->SetAttribute("Opened", 1);
    plugin->SetAttribute("OpenCode", openCode);
    parent->LinkEndChild(plugin);
    return plugin;
}

} // namespace

std::string WritePluginStatus(const StatusReport& report)
{
    // StartDocument takes over the root, and everything linked under it afterwards still belongs
    // to the document and is printed with it.
    auto* root = new TiXmlElement("Vorn");
    root->SetAttribute("Delta", 0);
    auto* modules = new TiXmlElement("Modules");
    root->LinkEndChild(modules);
    TiXmlDocument document;
    StartDocument(document, root);

    // The executable comes first under the core module, with the core's id and open code 0,
    // followed by the loaded plugins in list order.
    TiXmlElement* core = AddModuleElement(modules, CORE_SOURCE_ID, "Core", report.coreVersion);
    AddPluginElement(core, report.executableName, CORE_SOURCE_ID, 0);
    for (const StatusReport::Plugin& plugin : report.plugins) {
        AddPluginElement(core, plugin.fileName, plugin.id, plugin.openCode);
    }
    // An empty parentVersion leaves out the Library element altogether.
    if (!report.parentVersion.empty()) {
        auto* library = new TiXmlElement("Library");
        library->SetAttribute("Name", "zorover");
        library->SetAttribute("Filename", report.parentFileName);
        library->SetAttribute("Version", report.parentVersion);
        core->LinkEndChild(library);
    }
    // Failed files are numbered 1, 2, … in the map's order, sorted by file name: for "a.so" and
    // "b.so" the IDs are 1 and 2. Each gets a Module whose Version is the loader's text and a
    // Plugin under the core.
    uint32_t number = 1;
    for (const auto& [fileName, loaderText] : report.failedPlugins) {
        AddModuleElement(modules, number, fileName, loaderText);
        AddPluginElement(core, fileName, number, REFUSED_OPEN_CODE);
        ++number;
    }
    document.SaveFile("plugins.xml"); // a file that cannot be written changes nothing else
    // The text is returned whether or not plugins.xml was saved.
    return DocumentText(document);
}
