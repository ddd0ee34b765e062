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

/// The text of a settings file as the parser is to get it (line ends normalised: CR LF and a
/// lone CR become LF), and whether the parser stays inside it. The parser steps over a multi-byte
/// UTF-8 character by the length the character's first byte announces, even when the text ends
/// sooner, and sees a text only up to its first NUL, with the rest still behind it: a text that
/// ends inside such a character or holds a NUL byte would make it read past its buffer, and is
/// refused.
bool TextForParser(const std::string& bytes, std::string& text);
