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

/// The text of a settings file as the parser is to get it, and whether the parser stays inside it.
/// The text is what the parser's own file loading would give it: the bytes up to the first NUL
/// (what follows, such as the padding a power loss leaves, is ignored), with line ends normalised
/// (CR LF and a lone CR become LF). The parser steps over a multi-byte UTF-8 character by the
/// length the character's first byte announces, even when the text ends sooner: a text that ends
/// inside such a character would make it read past its buffer, and is refused.
bool TextForParser(const std::string& bytes, std::string& text);
