// The settings files and the status report of the real binary: product.xml and core.xml as it
// reads them, core.xml and plugins.xml as it writes them, and the same documents as the plugins
// receive them. Every file and document must also parse with xmllint.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace coretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string DEFAULT_FAMILY = "velmorVision";

/// Whether `xmllint --noout` accepts the file; its complaint otherwise.
testing::AssertionResult ParsesWithXmllint(const std::string& path)
{
    const std::string command = "xmllint --noout '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return testing::AssertionFailure() << "cannot run xmllint";
    }
    std::string complaint;
    char buffer[512];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        complaint.append(buffer, got);
    }
    const int status = pclose(pipe);
    if (status != 0) {
        return testing::AssertionFailure()
               << path << " does not parse (" << DescribeStatus(status) << "):\n"
               << complaint;
    }
    return testing::AssertionSuccess();
}

/// Whether a document a plugin received parses: written to a file of the test's directory first.
testing::AssertionResult DocumentParses(const CoreProcess& core, const std::string& document)
{
    static int documentNumber = 0;
    const std::string name = "document-" + std::to_string(++documentNumber) + ".xml";
    core.WriteFile(name, document);
    return ParsesWithXmllint(core.Root() + "/" + name) << "\n" << document;
}

/// The bytes the plugin saw, from the journal's escaped text ("\\", "\n", "\r", "\xNN").
std::string Unescape(const std::string& text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == 'n') {
            bytes += '\n';
        } else if (next == 'r') {
            bytes += '\r';
        } else if (next == 'x' && i + 2 < text.size()) {
            bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            bytes += next;
        }
    }
    return bytes;
}

/// The configuration documents (IOCTL_UPDATE_CONFIG) `stem` received, in order. A document the
/// journal cut short fails the test rather than being compared in part.
std::vector<std::string> ConfigDocuments(const CoreProcess& core, const std::string& stem)
{
    std::vector<std::string> documents;
    for (const auto& entry : core.Journal()) {
        if (entry.stem != stem || entry.call != "IOCTL" || entry.Field("cmd") != "2") {
            continue;
        }
        const std::string document = Unescape(entry.Field("text"));
        EXPECT_EQ(std::to_string(document.size()), entry.Field("len")) << entry.line;
        documents.push_back(document);
    }
    return documents;
}

/// The one configuration document `stem` received that holds `element`, or "" (a failure).
std::string ConfigDocumentWith(const CoreProcess& core, const std::string& stem,
                               const std::string& element)
{
    std::vector<std::string> found;
    for (const auto& document : ConfigDocuments(core, stem)) {
        if (document.find("<" + element) != std::string::npos) {
            found.push_back(document);
        }
    }
    EXPECT_EQ(found.size(), 1u) << "configuration documents with " << element << "\n"
                                << core.Diagnostics();
    return found.empty() ? std::string() : found.front();
}

/// The file's text with the line breaks and the indentation taken out: the compact form in
/// which the same document is published.
std::string Compact(const std::string& fileText)
{
    std::istringstream in(fileText);
    std::string compact;
    for (std::string line; std::getline(in, line);) {
        compact += line.substr(std::min(line.find_first_not_of(' '), line.size()));
    }
    return compact;
}

/// Text as it appears inside an attribute value.
std::string Escaped(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

const char* const DECLARATION = "<?xml version=\"1.0\" ?>";

std::string MemoryElement(int throttling)
{
    return "<Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) + "\" />";
}

/// core.xml as the core writes it.
std::string CoreFile(int throttling)
{
    return std::string(DECLARATION) + "\n<Vorn Delta=\"0\">\n    " + MemoryElement(throttling) +
           "\n</Vorn>\n";
}

/// The published settings: core.xml's document with "Product" after "Memory".
std::string SettingsDocument(int throttling, const std::string& family, const std::string& version)
{
    return std::string(DECLARATION) + "<Vorn Delta=\"0\">" + MemoryElement(throttling) +
           "<Product Family=\"" + Escaped(family) + "\" Version=\"" + Escaped(version) +
           "\" /></Vorn>";
}

// ---------------------------------------------------------------------------------------------
// product.xml and core.xml

/// A settings file's bytes, or no such file (null).
struct FileBytes {
    FileBytes(std::nullptr_t) {}
    FileBytes(const char* text) : exists(true), bytes(text) {}
    FileBytes(std::string text) : exists(true), bytes(std::move(text)) {}

    bool exists = false;
    std::string bytes;
};

/// One start with chosen input files and what the core must make of them (the family and
/// version as text, unescaped).
struct SettingsCase {
    const char* name;
    FileBytes productXml;
    FileBytes coreXml;
    std::string family;
    std::string version;
    int throttling;
};

CORETEST_PRINT_AS_NAME(SettingsCase);
class Settings : public testing::TestWithParam<SettingsCase> {};

// The start line and the status report quote the version, core.xml is written back in the
// core's form without "Product", and an observing plugin receives the settings with it.
TEST_P(Settings, AreReadWrittenBackAndPublished)
{
    const SettingsCase& param = GetParam();
    CoreProcess core;
    if (param.productXml.exists) {
        core.WriteFile("work/product.xml", param.productXml.bytes);
    }
    if (param.coreXml.exists) {
        core.WriteFile("work/core.xml", param.coreXml.bytes);
    }
    core.AddPlugin("observer.so");
    ASSERT_TRUE(RunAndStop(core, StartedLine(param.version)));

    const std::string coreFile = core.WorkDir() + "/core.xml";
    EXPECT_EQ(core.ReadWorkFile("core.xml"), CoreFile(param.throttling));
    EXPECT_TRUE(ParsesWithXmllint(coreFile));
    if (!param.coreXml.exists) {
        struct stat status {};
        ASSERT_EQ(stat(coreFile.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u) << "a new core.xml is private to the core";
    }
    EXPECT_NE(core.ReadWorkFile("plugins.xml")
                  .find("<Module ID=\"-2147483648\" Name=\"Core\" Version=\"" +
                        Escaped(param.version) + "\">"),
              std::string::npos)
        << core.ReadWorkFile("plugins.xml");
    EXPECT_TRUE(ParsesWithXmllint(core.WorkDir() + "/plugins.xml"));

    const std::string settings = ConfigDocumentWith(core, "observer", "Memory");
    EXPECT_EQ(settings, SettingsDocument(param.throttling, param.family, param.version));
    EXPECT_TRUE(DocumentParses(core, settings));
}

const std::string BUILT_IN = CORE_VERSION;

/// `depth` elements, each inside the one before.
std::string Nested(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += "<a>";
    }
    for (std::size_t i = 0; i < depth; ++i) {
        text += "</a>";
    }
    return text;
}

/// A line end and the NUL bytes a power loss can leave behind it.
const std::string NUL_PADDING = "\n" + std::string(4096, '\0');

INSTANTIATE_TEST_SUITE_P(
    CoreSettings, Settings,
    testing::Values(
        SettingsCase{"NoFiles", nullptr, nullptr, DEFAULT_FAMILY, BUILT_IN, 1},
        // product.xml: the first child of the root, whatever the root is called, named "Product".
        SettingsCase{"ProductVersionOnly", R"(<Anything><Product Version="7.1.2" /></Anything>)",
                     nullptr, DEFAULT_FAMILY, "7.1.2", 1},
        SettingsCase{"ProductFamilyOnly", R"(<Setup><Product Family="otherVision" /></Setup>)",
                     nullptr, "otherVision", BUILT_IN, 1},
        SettingsCase{"ProductAfterOtherElements",
                     R"(<?xml version="1.0"?><Setup><Other Version="1"/><Product Family="f" )"
                     R"(Version="2.0"><Extra/></Product><Product Version="3"/></Setup>)",
                     nullptr, "f", "2.0", 1},
        SettingsCase{"ProductNestedDeeper",
                     R"(<Setup><Group><Product Family="f" Version="9" /></Group></Setup>)", nullptr,
                     DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"ProductIsTheRoot", R"(<Product Family="f" Version="9" />)", nullptr,
                     DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"ProductEmpty", "", nullptr, DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"ProductTruncated", R"(<Setup><Product Family="f" Version="9)", nullptr,
                     DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"ProductMalformed", R"(<Setup><Product Family="f" Version="9"></Setup>)",
                     nullptr, DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"ProductAttributesEscaped",
                     R"(<Setup><Product Family="a&amp;b" Version="&lt;1&gt;" /></Setup>)", nullptr,
                     "a&b", "<1>", 1},
        // core.xml: "Throttling" scanned as a decimal integer; anything else keeps the default.
        SettingsCase{"ThrottlingZero", nullptr, R"(<Vorn><Memory Throttling="0" /></Vorn>)",
                     DEFAULT_FAMILY, BUILT_IN, 0},
        SettingsCase{"ThrottlingSeven", nullptr, R"(<Vorn><Memory Throttling="7" /></Vorn>)",
                     DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"ThrottlingNegative", nullptr, R"(<X><Memory Throttling="-1" /></X>)",
                     DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"ThrottlingLeadingZeroThenText", nullptr,
                     R"(<X><Memory Throttling="0abc" /></X>)", DEFAULT_FAMILY, BUILT_IN, 0},
        SettingsCase{"ThrottlingWord", nullptr, R"(<Vorn><Memory Throttling="off" /></Vorn>)",
                     DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"ThrottlingMissing", nullptr, R"(<Vorn><Memory ID="5" /></Vorn>)",
                     DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"MemoryNestedDeeper", nullptr,
                     R"(<Vorn><Group><Memory Throttling="0" /></Group></Vorn>)", DEFAULT_FAMILY,
                     BUILT_IN, 1},
        SettingsCase{"CoreRootWithoutMemory", nullptr, R"(<Vorn Delta="0" />)", DEFAULT_FAMILY,
                     BUILT_IN, 1},
        SettingsCase{"CoreEmpty", nullptr, "", DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"CoreTruncated", nullptr, R"(<Vorn><Memory Throttling="0")", DEFAULT_FAMILY,
                     BUILT_IN, 1},
        SettingsCase{"CoreMalformed", nullptr, R"(<Vorn><Memory Throttling="0"></Vorn>)",
                     DEFAULT_FAMILY, BUILT_IN, 1},
        // A file ending inside a multi-byte character would lead the parser past the end of its
        // buffer (it reads such a file as complete, with whatever lies beyond): malformed.
        SettingsCase{"ProductEndingInsideACharacter",
                     "<S><Product Family=\"f\" Version=\"9\" /></S>\xE9", nullptr, DEFAULT_FAMILY,
                     BUILT_IN, 1},
        SettingsCase{"CoreEndingInsideACharacter", nullptr,
                     "<V><Memory Throttling=\"0\"/></V>\n\xF0\x9F", DEFAULT_FAMILY, BUILT_IN, 1},
        // The parser reads a file up to its first NUL, so padding after the text is no fault.
        SettingsCase{"ProductPaddedWithNul",
                     R"(<S><Product Family="f" Version="9.1" /></S>)" + NUL_PADDING, nullptr, "f",
                     "9.1", 1},
        SettingsCase{"CorePaddedWithNul", nullptr,
                     R"(<Vorn><Memory Throttling="0" /></Vorn>)" + NUL_PADDING, DEFAULT_FAMILY,
                     BUILT_IN, 0},
        // Nesting deep enough to overflow the parser's stack: malformed, like any other fault.
        SettingsCase{"ProductNestedTooDeep",
                     R"(<S><Product Family="f" Version="9" />)" + Nested(50000) + "</S>", nullptr,
                     DEFAULT_FAMILY, BUILT_IN, 1},
        SettingsCase{"CoreNestedTooDeep", nullptr,
                     R"(<Vorn><Memory Throttling="0" />)" + Nested(50000) + "</Vorn>",
                     DEFAULT_FAMILY, BUILT_IN, 1},
        // One file going wrong does not undo what the other gave.
        SettingsCase{"BadProductThenGoodCore", "<Setup><Product",
                     R"(<V><Memory Throttling="0"/></V>)", DEFAULT_FAMILY, BUILT_IN, 0},
        SettingsCase{"GoodProductThenBadCore", R"(<S><Product Family="f" Version="4.5" /></S>)",
                     "<V><Memory", "f", "4.5", 1}),
    CaseName());

/// A core.xml the core cannot write, made in the working directory.
struct UnwritableCase {
    const char* name;
    std::function<void(const std::string& coreXml)> make;
};

CORETEST_PRINT_AS_NAME(UnwritableCase);
class UnwritableCoreFile : public testing::TestWithParam<UnwritableCase> {};

// The core runs as root here, so a read-only directory would not stop it: the path itself is
// made unwritable instead. The failed save changes nothing else.
TEST_P(UnwritableCoreFile, CoreStillRunsAndPublishes)
{
    CoreProcess core;
    const std::string coreXml = core.WorkDir() + "/core.xml";
    GetParam().make(coreXml);
    core.AddPlugin("observer.so");
    ASSERT_TRUE(RunAndStop(core));

    EXPECT_FALSE(fs::is_regular_file(coreXml));
    EXPECT_EQ(ConfigDocumentWith(core, "observer", "Memory"),
              SettingsDocument(1, DEFAULT_FAMILY, CORE_VERSION));
    EXPECT_TRUE(ParsesWithXmllint(core.WorkDir() + "/plugins.xml"));
}

INSTANTIATE_TEST_SUITE_P(
    CoreSettings, UnwritableCoreFile,
    testing::Values(UnwritableCase{"Directory",
                                   [](const std::string& path) { fs::create_directory(path); }},
                    UnwritableCase{"LinkIntoMissingFolder",
                                   [](const std::string& path) {
                                       fs::create_symlink("missing-folder/core.xml", path);
                                   }}),
    CaseName());

// A product.xml that opens but cannot be read as a file is no file at all: the defaults stay
// and core.xml is still read.
TEST(CoreSettings, ProductFileThatIsADirectoryIsIgnored)
{
    CoreProcess core;
    fs::create_directory(core.WorkDir() + "/product.xml");
    core.WriteFile("work/core.xml", R"(<Vorn><Memory Throttling="0" /></Vorn>)");
    core.AddPlugin("observer.so");
    ASSERT_TRUE(RunAndStop(core));

    EXPECT_EQ(core.ReadWorkFile("core.xml"), CoreFile(0));
    EXPECT_EQ(ConfigDocumentWith(core, "observer", "Memory"),
              SettingsDocument(0, DEFAULT_FAMILY, CORE_VERSION));
}

// ---------------------------------------------------------------------------------------------
// plugins.xml

std::string PluginElement(const std::string& id, const std::string& fileName,
                          const std::string& openCode)
{
    return "<Plugin ID=\"" + id + "\" Filename=\"" + Escaped(fileName) +
           "\" Opened=\"1\" OpenCode=\"" + openCode + "\" />";
}

std::string ModuleElement(const std::string& id, const std::string& name,
                          const std::string& version)
{
    return "<Module ID=\"" + id + "\" Name=\"" + Escaped(name) + "\" Version=\"" +
           Escaped(version) + "\" />";
}

/// plugins.xml as the core writes it: `inCore` after the core's own "Plugin" inside the core
/// module, `afterCore` after the core module inside "Modules".
std::string ReportFile(const std::vector<std::string>& inCore,
                       const std::vector<std::string>& afterCore)
{
    std::string text = std::string(DECLARATION) +
                       "\n<Vorn Delta=\"0\">\n    <Modules>\n        <Module ID=\"-2147483648\" "
                       "Name=\"Core\" Version=\"" +
                       CORE_VERSION + "\">\n            " +
                       PluginElement("-2147483648", "dvrcore", "0") + "\n";
    for (const auto& element : inCore) {
        text += "            " + element + "\n";
    }
    text += "        </Module>\n";
    for (const auto& element : afterCore) {
        text += "        " + element + "\n";
    }
    return text + "    </Modules>\n</Vorn>\n";
}

/// The loader's text for a refused file, from its console line.
std::string LoaderText(const CoreProcess& core, const std::string& fileName)
{
    const std::string prefix = "Core: Failed to load plugin '" + fileName + "': ";
    for (const auto& line : core.LogLines()) {
        if (line.text.rfind(prefix, 0) == 0) {
            return line.text.substr(prefix.size());
        }
    }
    ADD_FAILURE() << "no loader line for " << fileName << "\n" << core.Diagnostics();
    return {};
}

/// Checks plugins.xml against `expected`, and the document `stem` received (unless empty)
/// against its compact form; both must parse.
void ExpectReport(const CoreProcess& core, const std::string& expected, const std::string& stem)
{
    const std::string file = core.ReadWorkFile("plugins.xml");
    EXPECT_EQ(file, expected) << core.Diagnostics();
    EXPECT_TRUE(ParsesWithXmllint(core.WorkDir() + "/plugins.xml"));
    if (!stem.empty()) {
        const std::string document = ConfigDocumentWith(core, stem, "Modules");
        EXPECT_EQ(document, Compact(expected));
        EXPECT_TRUE(DocumentParses(core, document));
    }
}

TEST(StatusReport, NoPluginsListsOnlyTheCore)
{
    CoreProcess core;
    ASSERT_TRUE(RunAndStop(core));
    ExpectReport(core, ReportFile({}, {}), "");
}

// Loaded plugins follow the core's own entry in list order, where 0x60000 is always first; the
// open result is written whatever it is, and identifiers as signed decimals.
TEST(StatusReport, LoadedPluginsInListOrderWithTheirOpenResults)
{
    CoreProcess core;
    core.AddPlugin("a.so", "id 0x90000000\nopen_result 7\n");
    core.AddPlugin("b.so", "id 0x1230000\n");
    core.AddPlugin("z.so", "id 0x60000\n");
    ASSERT_TRUE(RunAndStop(core));
    ExpectReport(
        core,
        ReportFile({PluginElement("393216", "z.so", "0"), PluginElement("-1879048192", "a.so", "7"),
                    PluginElement("19070976", "b.so", "0")},
                   {}),
        "b");
}

// Refused files are numbered in the order of their names, not the order they were tried in
// ("plugins" before "protected-plugins"), and come after every loaded plugin.
TEST(StatusReport, RefusedFilesAreNumberedInNameOrder)
{
    CoreProcess core;
    const std::string notAnObject = "this is text, not a shared object\n";
    core.WriteFile("bin/plugins/b-bad.so", notAnObject);
    core.WriteFile("bin/protected-plugins/a-bad.so", notAnObject);
    core.AddPlugin("good.so", "id 0x1230000\n");
    ASSERT_TRUE(RunAndStop(core));

    const std::string aText = LoaderText(core, "a-bad.so");
    const std::string bText = LoaderText(core, "b-bad.so");
    EXPECT_FALSE(aText.empty());
    ExpectReport(
        core,
        ReportFile({PluginElement("19070976", "good.so", "0"), PluginElement("1", "a-bad.so", "79"),
                    PluginElement("2", "b-bad.so", "79")},
                   {ModuleElement("1", "a-bad.so", aText), ModuleElement("2", "b-bad.so", bText)}),
        "good");
}

/// An identification packet's payload that names the parent's file but gives no version.
struct IdentificationCase {
    const char* name;
    std::string payload;
};

CORETEST_PRINT_AS_NAME(IdentificationCase);
class IdentificationWithoutVersion : public testing::TestWithParam<IdentificationCase> {};

// The parent's identification ends the core's wait for it, but without a version string the
// report has no "Library" element.
TEST_P(IdentificationWithoutVersion, GivesNoLibraryElement)
{
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\n");
    StartOptions options;
    options.withParent = true;
    core.Start(options);
    // The core has no memory of a packet sent before its wait began: repeat it until the
    // plugins are opened, so the test never sits out the ten-second wait.
    const auto deadline = std::chrono::steady_clock::now() + DEFAULT_WAIT;
    bool opened = false;
    while (!opened && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_IDENTIFICATION, 0, GetParam().payload)))
            << core.Diagnostics();
        opened = core.WaitForJournal("ipc Open", 50ms);
    }
    ASSERT_TRUE(opened) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForOutput(StartedLine(CORE_VERSION))) << core.Diagnostics();
    core.Signal(SIGTERM);
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");

    ExpectReport(core, ReportFile({PluginElement("19070976", "ipc.so", "0")}, {}), "ipc");
}

INSTANTIATE_TEST_SUITE_P(StatusReport, IdentificationWithoutVersion,
                         testing::Values(IdentificationCase{"FileNameOnly", "zorover-test"},
                                         IdentificationCase{"EmptyVersion",
                                                            std::string("zorover-test\0", 13)}),
                         CaseName());

} // namespace
} // namespace coretest
