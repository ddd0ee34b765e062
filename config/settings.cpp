// product.xml and core.xml: read at start, core.xml rewritten, the settings published.
#include "config/settings.h"
#include "core/dvrcore.h"

#include <tinyxml.h>

namespace {

constexpr const char* PRODUCT_FILE = "product.xml";
constexpr const char* CORE_FILE = "core.xml";

/// The first child node of the root with the given name, if it is an element.
TiXmlElement* FindSetting(TiXmlDocument& document, const char* name)
{
    TiXmlElement* root = document.RootElement();
    if (root == nullptr) {
        return nullptr;
    }
    TiXmlNode* node = root->FirstChild(name);
    return node != nullptr ? node->ToElement() : nullptr;
}

} // namespace

void dvrcore::LoadSettings()
{
    // Missing or malformed files leave the defaults; nothing is logged.
    TiXmlDocument document;
    if (document.LoadFile(PRODUCT_FILE)) {
        if (const TiXmlElement* product = FindSetting(document, "Product")) {
            if (const char* family = product->Attribute("Family")) {
                productName = family;
            }
            if (const char* version = product->Attribute("Version")) {
                coreVersion = version;
            }
        }
    }
    if (!document.LoadFile(CORE_FILE)) {
        return;
    }
    if (const TiXmlElement* memory = FindSetting(document, "Memory")) {
        int throttling = 0;
        if (memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) {
            throttlingEnabled = throttling != 0;
        }
    }
}

void dvrcore::SaveCoreSettings()
{
    auto* product = new TiXmlElement("Product");
    product->SetAttribute("Family", productName);
    product->SetAttribute("Version", coreVersion);
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", SignedDecimal(CORE_SOURCE_ID));
    memory->SetAttribute("Throttling", throttlingEnabled ? 1 : 0);
    auto* root = new TiXmlElement("Vorn");
    root->SetAttribute("Delta", 0);
    root->LinkEndChild(memory);

    TiXmlDocument document;
    StartDocument(document, root);
    document.SaveFile(CORE_FILE); // a file that cannot be written changes nothing else
    root->LinkEndChild(product);
    SendDocument(document, EVENT_CLASS_CONFIG);
}
