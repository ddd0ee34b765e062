// product.xml and core.xml: read at start, core.xml rewritten, the settings published.
#include "config/settings.h"

#include "events/event_abi.h"

#include <tinyxml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr const char* PRODUCT_FILE = "product.xml";
constexpr const char* CORE_FILE = "core.xml";

// Settings files are a few hundred bytes; anything that is not a small regular file is treated
// like a missing one (a directory would make the parser size its buffer from a bogus length).
constexpr off_t SETTINGS_FILE_MAX_BYTES = 1 << 20;

/// The file's bytes, when it is a regular file of at most SETTINGS_FILE_MAX_BYTES.
bool ReadSmallFile(const char* name, std::string& bytes)
{
    struct stat status {};
    if (stat(name, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > SETTINGS_FILE_MAX_BYTES) {
        return false;
    }
    std::ifstream file(name, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad() && bytes.size() <= static_cast<std::size_t>(SETTINGS_FILE_MAX_BYTES);
}

bool LoadSettingsFile(TiXmlDocument& document, const char* name)
{
    // The file is read once and the parser gets the text from here, so that the text checked is
    // the text parsed. One the parser would read past the end of, or recurse too deep into, counts
    // as malformed, like one it rejects.
    document.Clear();
    try {
        std::string bytes;
        std::string text;
        if (!ReadSmallFile(name, bytes) || !TextForParser(bytes, text)) {
            return false;
        }
        document.Parse(text.c_str());
        return !document.Error();
    } catch (const std::bad_alloc&) {
        document.Clear();
        return false;
    }
}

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

/// TinyXML's parser, walked without building anything and without recursion: it follows the
/// parser's decisions node by node, with the parser's own reading functions, and counts how deep
/// the elements the parser enters nest. A naive scan of the text could count too shallow where
/// the parser reads markup that looks hidden (an entity or a multi-byte step can carry it past a
/// comment opener or an end tag, a quoted declaration value past a '>'), so each step here is the
/// parser's step.
class ParserWalk : TiXmlBase {
public:
    static std::size_t Depth(const char* p, std::size_t limit);

private:
    enum class Node { Unknown, Declaration, Comment, Cdata, Element };

    static Node Identify(const char* p, TiXmlEncoding encoding);
    static TiXmlEncoding DeclaredEncoding(const std::string& declared);
    static const char* SkipComment(const char* p, TiXmlEncoding encoding);
    static const char* SkipCdata(const char* p, TiXmlEncoding encoding);
    static const char* SkipUnknown(const char* p);
    static const char* SkipDeclaration(const char* p, TiXmlEncoding encoding,
                                       std::string& declared);
    static const char* SkipAttribute(const char* p, TiXmlEncoding encoding, std::string& value);
    static const char* SkipText(const char* p, TiXmlEncoding encoding);
    static const char* StartTag(const char* p, TiXmlEncoding encoding, std::string& name,
                                bool& isEmpty);
    static const char* EndTag(const char* p, TiXmlEncoding encoding, const std::string& name);
};

std::size_t ParserWalk::Depth(const char* p, std::size_t limit)
{
    if (*p == '\0') {
        return 0;
    }
    TiXmlEncoding encoding = TIXML_ENCODING_UNKNOWN;
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        encoding = TIXML_ENCODING_UTF8;
    }
    std::vector<std::string> open; // names of the elements whose content the parser is in
    std::size_t deepest = 0;
    const char* withWhiteSpace = p;
    p = SkipWhiteSpace(p, encoding);
    while (p != nullptr && *p != '\0') {
        if (!open.empty() && *p != '<') {
            p = SkipText(IsWhiteSpaceCondensed() ? p : withWhiteSpace, encoding);
        } else if (!open.empty() && StringEqual(p, "</", false, encoding)) {
            p = EndTag(p, encoding, open.back());
            open.pop_back();
        } else {
            // Outside every element the parser takes nothing but markup.
            if (*p != '<') {
                break;
            }
            switch (Identify(p, encoding)) {
            case Node::Element: {
                // An element counts once the parser enters it, even if it fails there.
                deepest = std::max(deepest, open.size() + 1);
                if (deepest > limit) {
                    return deepest;
                }
                std::string name;
                bool isEmpty = false;
                p = StartTag(p, encoding, name, isEmpty);
                if (p != nullptr && !isEmpty) {
                    open.push_back(std::move(name));
                }
                break;
            }
            case Node::Declaration: {
                std::string declared;
                p = SkipDeclaration(p, encoding, declared);
                // Only a declaration outside every element sets the encoding, and only the first.
                if (open.empty() && encoding == TIXML_ENCODING_UNKNOWN) {
                    encoding = DeclaredEncoding(declared);
                }
                break;
            }
            case Node::Comment:
                p = SkipComment(p, encoding);
                break;
            case Node::Cdata:
                p = SkipCdata(p, encoding);
                break;
            case Node::Unknown:
                p = SkipUnknown(p);
                break;
            }
        }
        withWhiteSpace = p;
        p = SkipWhiteSpace(p, encoding);
    }
    return deepest;
}

ParserWalk::Node ParserWalk::Identify(const char* p, TiXmlEncoding encoding)
{
    if (StringEqual(p, "<?xml", true, encoding)) {
        return Node::Declaration;
    }
    if (StringEqual(p, "<!--", false, encoding)) {
        return Node::Comment;
    }
    if (StringEqual(p, "<![CDATA[", false, encoding)) {
        return Node::Cdata;
    }
    if (StringEqual(p, "<!", false, encoding)) {
        return Node::Unknown;
    }
    if (IsAlpha(static_cast<unsigned char>(p[1]), encoding) || p[1] == '_') {
        return Node::Element;
    }
    return Node::Unknown;
}

TiXmlEncoding ParserWalk::DeclaredEncoding(const std::string& declared)
{
    // The parser keeps the value up to its first NUL, which an entity can put there.
    const char* name = declared.c_str();
    if (*name == '\0' || StringEqual(name, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
        StringEqual(name, "UTF8", true, TIXML_ENCODING_UNKNOWN)) {
        return TIXML_ENCODING_UTF8;
    }
    return TIXML_ENCODING_LEGACY;
}

const char* ParserWalk::SkipComment(const char* p, TiXmlEncoding encoding)
{
    p += 4;
    while (*p != '\0' && !StringEqual(p, "-->", false, encoding)) {
        ++p;
    }
    return *p != '\0' ? p + 3 : p;
}

const char* ParserWalk::SkipCdata(const char* p, TiXmlEncoding encoding)
{
    p += 9;
    while (*p != '\0' && !StringEqual(p, "]]>", false, encoding)) {
        ++p;
    }
    std::string ignored;
    return ReadText(p, &ignored, false, "]]>", false, encoding);
}

const char* ParserWalk::SkipUnknown(const char* p)
{
    ++p;
    while (*p != '\0' && *p != '>') {
        ++p;
    }
    return *p == '>' ? p + 1 : p;
}

const char* ParserWalk::SkipDeclaration(const char* p, TiXmlEncoding encoding,
                                        std::string& declared)
{
    p += 5;
    while (p != nullptr && *p != '\0') {
        if (*p == '>') {
            return p + 1;
        }
        p = SkipWhiteSpace(p, encoding);
        if (p == nullptr || *p == '\0') {
            break;
        }
        // Only these three have their values read, quotes and all; anything else ends at the
        // first '>' or white space, even inside quotes.
        std::string value;
        if (StringEqual(p, "version", true, encoding) ||
            StringEqual(p, "standalone", true, encoding)) {
            p = SkipAttribute(p, encoding, value);
        } else if (StringEqual(p, "encoding", true, encoding)) {
            p = SkipAttribute(p, encoding, value);
            declared = value.c_str();
        } else {
            while (*p != '\0' && *p != '>' && !IsWhiteSpace(*p)) {
                ++p;
            }
        }
    }
    return nullptr;
}

const char* ParserWalk::SkipAttribute(const char* p, TiXmlEncoding encoding, std::string& value)
{
    p = SkipWhiteSpace(p, encoding);
    if (p == nullptr || *p == '\0') {
        return nullptr;
    }
    std::string name;
    p = ReadName(p, &name, encoding);
    if (p == nullptr || *p == '\0') {
        return nullptr;
    }
    p = SkipWhiteSpace(p, encoding);
    if (p == nullptr || *p != '=') {
        return nullptr;
    }
    p = SkipWhiteSpace(p + 1, encoding);
    if (p == nullptr || *p == '\0') {
        return nullptr;
    }
    if (*p == '\'') {
        return ReadText(p + 1, &value, false, "'", false, encoding);
    }
    if (*p == '"') {
        return ReadText(p + 1, &value, false, "\"", false, encoding);
    }
    while (*p != '\0' && !IsWhiteSpace(*p) && *p != '/' && *p != '>') {
        if (*p == '\'' || *p == '"') {
            return nullptr;
        }
        value += *p;
        ++p;
    }
    return p;
}

const char* ParserWalk::SkipText(const char* p, TiXmlEncoding encoding)
{
    std::string ignored;
    p = ReadText(p, &ignored, true, "<", false, encoding);
    return p != nullptr && *p != '\0' ? p - 1 : nullptr;
}

const char* ParserWalk::StartTag(const char* p, TiXmlEncoding encoding, std::string& name,
                                 bool& isEmpty)
{
    p = SkipWhiteSpace(p + 1, encoding);
    if (p != nullptr) {
        p = ReadName(p, &name, encoding);
    }
    if (p == nullptr || *p == '\0') {
        return nullptr;
    }
    // Duplicate attributes stop the parser; the walk goes on, which can only count deeper.
    for (std::string value;; value.clear()) {
        p = SkipWhiteSpace(p, encoding);
        if (p == nullptr || *p == '\0') {
            return nullptr;
        }
        if (*p == '/') {
            isEmpty = true;
            return p[1] == '>' ? p + 2 : nullptr;
        }
        if (*p == '>') {
            isEmpty = false;
            return p + 1;
        }
        p = SkipAttribute(p, encoding, value);
        if (p == nullptr || *p == '\0') {
            return nullptr;
        }
    }
}

const char* ParserWalk::EndTag(const char* p, TiXmlEncoding encoding, const std::string& name)
{
    const std::string endTag = "</" + name;
    if (!StringEqual(p, endTag.c_str(), false, encoding)) {
        return nullptr;
    }
    p = SkipWhiteSpace(p + endTag.size(), encoding);
    return p != nullptr && *p == '>' ? p + 1 : nullptr;
}

} // namespace

bool TextForParser(const std::string& bytes, std::string& text)
{
    text.clear();
    // The parser's own file loading stops at the first NUL: what follows is no part of the text.
    const std::size_t end = std::min(bytes.find('\0'), bytes.size());
    // Line ends normalised as the parser's own file loading does: CR LF and a lone CR become LF.
    text.reserve(end);
    for (std::size_t i = 0; i < end; ++i) {
        if (bytes[i] == '\r') {
            text += '\n';
            if (i + 1 < end && bytes[i + 1] == '\n') {
                ++i;
            }
        } else {
            text += bytes[i];
        }
    }
    // A step from any byte lands at most on the terminator; only the last few bytes can step
    // further (no character is longer than 4 bytes).
    const std::size_t length = text.size();
    for (std::size_t i = length > 4 ? length - 4 : 0; i < length; ++i) {
        const auto step =
            static_cast<std::size_t>(TiXmlBase::utf8ByteTable[static_cast<unsigned char>(text[i])]);
        if (i + step > length) {
            return false;
        }
    }
    // Only a text the parser stays inside may be walked: the walk reads it the parser's way.
    return ElementNesting(text, SETTINGS_MAX_NESTING) <= SETTINGS_MAX_NESTING;
}

std::size_t ElementNesting(const std::string& text, std::size_t limit)
{
    return ParserWalk::Depth(text.c_str(), limit);
}

void ReadSettings(CoreSettings& settings)
{
    // Missing or malformed files leave what is there; nothing is logged.
    TiXmlDocument document;
    if (LoadSettingsFile(document, PRODUCT_FILE)) {
        if (const TiXmlElement* product = FindSetting(document, "Product")) {
            if (const char* family = product->Attribute("Family")) {
                settings.productName = family;
            }
            if (const char* version = product->Attribute("Version")) {
                settings.coreVersion = version;
            }
        }
    }
    if (!LoadSettingsFile(document, CORE_FILE)) {
        return;
    }
    if (const TiXmlElement* memory = FindSetting(document, "Memory")) {
        int throttling = 0;
        if (memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) {
            settings.throttlingEnabled = throttling != 0;
        }
    }
}

std::string WriteCoreSettings(const CoreSettings& settings)
{
    auto* product = new TiXmlElement("Product");
    product->SetAttribute("Family", settings.productName);
    product->SetAttribute("Version", settings.coreVersion);
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", SignedDecimal(CORE_SOURCE_ID));
    memory->SetAttribute("Throttling", settings.throttlingEnabled ? 1 : 0);
    auto* root = new TiXmlElement("Vorn");
    root->SetAttribute("Delta", 0);
    root->LinkEndChild(memory);

    TiXmlDocument document;
    StartDocument(document, root);
    document.SaveFile(CORE_FILE); // a file that cannot be written changes nothing else
    // The published document names the product too; the file does not.
    root->LinkEndChild(product);
    return DocumentText(document);
}
