// Publishing XML documents to the plugins as one event.
#include "config/settings.h"
#include "core/dvrcore.h"

#include <tinyxml.h>

void StartDocument(TiXmlDocument& document, TiXmlElement* root)
{
    // TinyXML's default declaration carries no version, which makes the file ill-formed XML
    // for every other parser; "1.0" keeps it readable everywhere.
    document.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    document.LinkEndChild(root);
}

void dvrcore::SendDocument(TiXmlDocument& document, uint32_t eventClass)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);

    _EventParmsIn in{};
    in.size = sizeof(in);
    in.version = 1;
    in.dataLength = static_cast<uint32_t>(printer.Size());
    // PluginEvent copies what it keeps; the text lives until it returns.
    in.data = const_cast<char*>(printer.CStr());
    in.sourceId = CORE_SOURCE_ID;
    in.eventClass = eventClass;
    in.dataType = EVENT_DATA_CORE | EVENT_DATA_XML;
    _EventParmsOut out{};
    out.size = sizeof(out);
    out.version = 1;
    PluginEvent(&in, &out);
}
