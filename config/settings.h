// XML helpers shared by the settings, the status report and the memory status document.
#pragma once

#include <cstdint>
#include <string>

class TiXmlDocument;
class TiXmlElement;

/// Integer attributes are written as signed 32-bit decimals (0x80000000 as -2147483648).
inline int SignedDecimal(uint32_t value)
{
    return static_cast<int>(static_cast<int32_t>(value));
}

/// A new document holding the XML declaration and `root`, which it takes over.
void StartDocument(TiXmlDocument& document, TiXmlElement* root);

/// Whether the parser stays inside a file of these bytes. It steps over a multi-byte UTF-8
/// character by the length the character's first byte announces, even when the text ends sooner,
/// and it sees the text only up to the first NUL while the rest stays in its buffer: a file that
/// ends inside such a character (after its line ends are normalised, as the parser does) or holds
/// a NUL byte would make it read past its buffer.
bool ParserStaysInside(const std::string& bytes);
