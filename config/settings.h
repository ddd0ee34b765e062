// XML helpers shared by the settings, the status report and the memory status document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

/// Integer attributes are written as signed 32-bit decimals (0x80000000 as -2147483648).
inline int SignedDecimal(uint32_t value)
{
    return static_cast<int>(static_cast<int32_t>(value));
}

/// A new document holding the XML declaration and `root`, which it takes over.
void StartDocument(TiXmlDocument& document, TiXmlElement* root);
/// The document as published to the plugins: printed without indentation or line ends.
std::string DocumentText(const TiXmlDocument& document);

/// What product.xml and core.xml set, with the defaults they leave.
struct CoreSettings {
    std::string productName = "velmorVision";
    std::string coreVersion; ///< the core's own until product.xml names another
    bool throttlingEnabled = true;
};

/// Reads product.xml and core.xml from the working directory over `settings`: what a missing or
/// malformed file, or a missing attribute, would give is left as it is.
void ReadSettings(CoreSettings& settings);
/// Writes core.xml and returns the settings document to publish, which names the product too.
std::string WriteCoreSettings(const CoreSettings& settings);

/// The memory status document: whether video is throttled, at `now`.
std::string MemoryStateDocument(bool throttling, std::time_t now);

/// What plugins.xml reports.
struct StatusReport {
    std::string coreVersion;
    std::string executableName;
    struct Plugin {
        std::string fileName;
        uint32_t id;
        int32_t openCode;
    };
    std::vector<Plugin> plugins;                      ///< loaded, in list order
    std::map<std::string, std::string> failedPlugins; ///< file name to the loader's text
    std::string parentFileName;
    std::string parentVersion; ///< empty: the parent has not said, and no library is listed
};

/// Writes plugins.xml and returns the status document to publish.
std::string WritePluginStatus(const StatusReport& report);

/// The deepest element nesting a settings file may have: far beyond any real one (they nest two
/// or three deep) and far short of a stack overflow. The parser recurses once per nested element
/// (an element's Parse calls ReadValue, which calls Parse for each child) and has no limit of its
/// own. Measured with the system's TinyXML 2.6.2, a level takes 224 bytes of stack on x86_64 and
/// 192 on i386, the same under AddressSanitizer (the library is not instrumented); freeing the
/// tree recurses as deep with less. The settings are read on the main thread alone, whose 8 MiB
/// stack overflows at about 37,000 levels on x86_64 (43,000 on i386); 256 levels take 56 KiB.
constexpr std::size_t SETTINGS_MAX_NESTING = 256;

/// The text of a settings file as the parser is to get it, and whether the parser can take it.
/// The text is what the parser's own file loading would give it: the bytes up to the first NUL
/// (what follows, such as the padding a power loss leaves, is ignored), with line ends normalised
/// (CR LF and a lone CR become LF). The parser steps over a multi-byte UTF-8 character by the
/// length the character's first byte announces, even when the text ends sooner: a text that ends
/// inside such a character would make it read past its buffer, and is refused, as is one whose
/// elements nest deeper than SETTINGS_MAX_NESTING.
bool TextForParser(const std::string& bytes, std::string& text);

/// How deep the parser's elements would nest in `text` (the root counting 1), found by walking
/// the text as the parser reads it, up to where the parser would stop, without recursing. The
/// count ends as soon as it passes `limit`. `text` must be one the parser stays inside: the walk
/// steps through it with the parser's own functions (TextForParser checks that first).
std::size_t ElementNesting(const std::string& text, std::size_t limit);
