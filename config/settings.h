// XML helpers shared by the settings, the status report and the memory status document.
#pragma once

#include <cstdint>

class TiXmlDocument;
class TiXmlElement;

/// Integer attributes are written as signed 32-bit decimals (0x80000000 as -2147483648).
inline int SignedDecimal(uint32_t value)
{
    return static_cast<int>(static_cast<int32_t>(value));
}

/// A new document holding the XML declaration and `root`, which it takes over.
void StartDocument(TiXmlDocument& document, TiXmlElement* root);
