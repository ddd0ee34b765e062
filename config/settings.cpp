// product.xml and core.xml: read at start, core.xml rewritten, the settings published.
#include "config/settings.h"
#include "core/dvrcore.h"

#include <tinyxml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>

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
    // the text parsed. One the parser would read past the end of counts as malformed, like one it
    // rejects.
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
        const auto step = static_cast<std::size_t>(
            TiXmlBase::utf8ByteTable[static_cast<unsigned char>(text[i])]);
        if (i + step > length) {
            return false;
        }
    }
    return true;
}

void dvrcore::LoadSettings()
{
    // Missing or malformed files leave the defaults; nothing is logged.
    TiXmlDocument document;
    if (LoadSettingsFile(document, PRODUCT_FILE)) {
        if (const TiXmlElement* product = FindSetting(document, "Product")) {
            if (const char* family = product->Attribute("Family")) {
                productName = family;
            }
            if (const char* version = product->Attribute("Version")) {
                coreVersion = version;
            }
        }
    }
    if (!LoadSettingsFile(document, CORE_FILE)) {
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
