// The documents the core publishes to the plugins: their printed form and the memory status.
#include "config/settings.h"
#include "events/event_abi.h"

#include <tinyxml.h>

void StartDocument(TiXmlDocument& document, TiXmlElement* root)
{
    // TinyXML's default declaration carries no version, which makes the file ill-formed XML
    // for every other parser; "1.0" keeps it readable everywhere.
    document.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    document.LinkEndChild(root);
}

std::string DocumentText(const TiXmlDocument& document)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    return std::string(printer.CStr(), printer.Size());
}

std::string MemoryStateDocument(bool throttling, std::time_t now)
{
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", SignedDecimal(CORE_SOURCE_ID));
    memory->SetAttribute("Throttling", throttling ? 1 : 0);
    memory->SetAttribute("Time", SignedDecimal(static_cast<uint32_t>(now)));
    auto* root = new TiXmlElement("Vorn");
    root->LinkEndChild(memory);
    TiXmlDocument document;
    StartDocument(document, root);
    return DocumentText(document);
}
