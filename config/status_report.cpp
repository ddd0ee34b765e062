// plugins.xml: what the core runs, written once after the plugins are opened and published.
#include "config/settings.h"
#include "core/dvrcore.h"

#include <boost/filesystem/path.hpp>
#include <tinyxml.h>

namespace {

constexpr int32_t REFUSED_OPEN_CODE = 79;

TiXmlElement* AddModuleElement(TiXmlElement* parent, uint32_t id, const std::string& name,
                               const std::string& version)
{
    auto* module = new TiXmlElement("Module");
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

void dvrcore::WritePluginStatus()
{
    auto* root = new TiXmlElement("Vorn");
    root->SetAttribute("Delta", 0);
    auto* modules = new TiXmlElement("Modules");
    root->LinkEndChild(modules);
    TiXmlDocument document;
    StartDocument(document, root);

    TiXmlElement* core = AddModuleElement(modules, CORE_SOURCE_ID, "Core", coreVersion);
    AddPluginElement(core, boost::filesystem::path(exePath).filename().string(), CORE_SOURCE_ID, 0);
    for (const PLUGININFO& plugin : plugins) {
        AddPluginElement(core, plugin.fileName, plugin.loadInfo.id, plugin.openCode);
    }
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        if (!parentVersion.empty()) {
            auto* library = new TiXmlElement("Library");
            library->SetAttribute("Name", "zorover");
            library->SetAttribute("Filename", parentFileName);
            library->SetAttribute("Version", parentVersion);
            core->LinkEndChild(library);
        }
    }
    uint32_t number = 1;
    for (const auto& [fileName, loaderText] : failedPlugins) {
        AddModuleElement(modules, number, fileName, loaderText);
        AddPluginElement(core, fileName, number, REFUSED_OPEN_CODE);
        ++number;
    }
    document.SaveFile("plugins.xml"); // a file that cannot be written changes nothing else
    SendDocument(document, EVENT_CLASS_CONFIG);
}
