// The test plugin's script parser: what a script leaves in PluginScript, and which lines it
// refuses. A case's expectation is written in the script's own words: a script of accepted
// lines in their usual form describes as itself.
#include "tests/plugins/plugin_script.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

/// The directive of each decimal setting and the field it sets, in PluginScript's order.
struct NumberSetting {
    // The word that begins this setting's line in a script; Describe writes it back followed by
    // the field's value in decimal.
    const char* directive;
    // A pointer to the int32_t member this directive fills, read as script.*field, so one loop in
    // Describe covers every setting.
    int32_t PluginScript::*field;
};

// Describe writes settings in this table's order. The EveryNumberSetting case expects the lines of
// EVERY_NUMBER_SETTING in the order they are written there. So the two lists must keep the same
// order, and a directive added here also needs a line there.
const NumberSetting NUMBER_SETTINGS[] = {
    {"worker", &PluginScript::worker},
    {"reader", &PluginScript::reader},
    {"write", &PluginScript::acceptsWrite},
    {"retain", &PluginScript::retain},
    {"retain_writes", &PluginScript::retainWrites},
    {"show_payload", &PluginScript::showPayload},
    {"scribble", &PluginScript::scribble},
    {"own_thread", &PluginScript::ownThread},
    {"reply_ipc", &PluginScript::replyIpc},
    {"child", &PluginScript::child},
    {"load_result", &PluginScript::loadResult},
    {"load_error", &PluginScript::loadError},
    {"open_result", &PluginScript::openResult},
    {"close_result", &PluginScript::closeResult},
    {"close_error", &PluginScript::closeError},
    {"unload_result", &PluginScript::unloadResult},
    {"unload_error", &PluginScript::unloadError},
    {"write_result", &PluginScript::writeResult},
    {"write_error", &PluginScript::writeError},
    {"ioctl_result", &PluginScript::ioctlResult},
    {"ioctl_error", &PluginScript::ioctlError},
    {"close_delay_ms", &PluginScript::closeDelayMs},
    {"end_delay_ms", &PluginScript::endDelayMs},
};

/// Every setting once, each with a value of its own, so a directive that sets another's field
/// shows.
const char* const EVERY_NUMBER_SETTING =
    "worker 1\nreader 2\nwrite 3\nretain 4\nretain_writes 5\nshow_payload 6\nscribble 7\n"
    "own_thread 8\nreply_ipc 9\nchild 10\nload_result 11\nload_error 12\nopen_result 13\n"
    "close_result 14\nclose_error 15\nunload_result 16\nunload_error 17\nwrite_result 18\n"
    "write_error 19\nioctl_result 20\nioctl_error 21\nclose_delay_ms 22\nend_delay_ms 23";

/// The moments and their names, by enumerator rather than by the parser's own table.
const std::pair<ScriptMoment, const char*> MOMENTS[] = {
    {MOMENT_LOAD, "load"},           {MOMENT_OPEN, "open"},     {MOMENT_WORKER, "worker"},
    {MOMENT_READER, "reader"},       {MOMENT_WRITE, "write"},   {MOMENT_CONFIG, "config"},
    {MOMENT_IOCTL_IPC, "ioctl_ipc"}, {MOMENT_CLOSE, "close"},   {MOMENT_UNLOAD, "unload"},
    {MOMENT_REQUEST, "request"},     {MOMENT_THREAD, "thread"},
};

// Looks the moment up in MOMENTS. A value with no entry comes back as "moment" plus its number,
// e.g. "moment11", so an unexpected moment still shows in a failed comparison instead of
// vanishing.
std::string MomentName(ScriptMoment moment)
{
    for (const auto& [value, name] : MOMENTS) {
        if (value == moment) {
            return name;
        }
    }
    return "moment" + std::to_string(static_cast<int>(moment));
}

// A value outside the listed enumerators falls through the switch to "kind" plus its number, for
// the same reason as in MomentName.
std::string KindName(ScriptActionKind kind)
{
    switch (kind) {
    case ACTION_RAISE:
        return "raise";
    case ACTION_RELEASE:
        return "release";
    case ACTION_AWAIT:
        return "await";
    case ACTION_PEEK:
        return "peek";
    case ACTION_HOLD:
        return "hold";
    case ACTION_RELEASE_DELIVERED:
        return "release_delivered";
    case ACTION_NOTE:
        return "note";
    case ACTION_SIGNALS:
        return "signals";
    case ACTION_STALL:
        return "stall";
    case ACTION_CRASH:
        return "crash";
    }
    return "kind" + std::to_string(static_cast<int>(kind));
}

// Upper-case hex with a "0x" prefix and no zero padding: 0xABCD gives "0xABCD" and 0x31 gives
// "0x31". The expected lines therefore turn "fill=31" into "fill=0x31" and "class=2" into
// "class=0x2".
std::string Hex(uint32_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

/// One action as a script line: its kind, its moment and every option that differs from an
/// action's defaults, text last. hold and await give their milliseconds as a plain word.
std::string DescribeAction(const ScriptAction& action)
{
    // Kind and moment always lead, then the kind's own word, then the options in one fixed order.
    // The result does not follow the script's order: RaiseOptionsInAnyOrder writes until, source,
    // class and expects class, source, until.
    std::string line = KindName(action.kind) + " " + MomentName(action.moment);
    // Appends one word after a single space, so words in the described line are always one space
    // apart.
    const auto add = [&line](const std::string& word) { line += " " + word; };
    if (action.kind == ACTION_CRASH) {
        // The word is picked with the crash value as an index: 0 gives segv, 1 abort, 2 stack.
        const char* const how[] = {"segv", "abort", "stack"};
        add(how[action.crash]);
    }
    // These kinds take their milliseconds as a bare word. A 0 is left out, except for await, which
    // always writes its number because a script await needs it. So "hold worker" stays as written
    // and "hold request 300" keeps its 300.
    if (action.kind == ACTION_HOLD || action.kind == ACTION_AWAIT || action.kind == ACTION_STALL) {
        if (action.timeoutMs != 0 || action.kind == ACTION_AWAIT) {
            add(std::to_string(action.timeoutMs));
        }
    } else if (action.timeoutMs != 0) {
        // Any other kind with a timeout shows it as an ms= option.
        add("ms=" + std::to_string(action.timeoutMs));
    }
    // Plain numeric options appear only when not 0, their default. The has* flags below mark
    // options that were given, so a given 0 still shows.
    if (action.eventClass != 0) {
        add("class=" + Hex(action.eventClass));
    }
    if (action.dataType != 0) {
        add("type=" + Hex(action.dataType));
    }
    // hasSource tells source=0 apart from no source at all: "source=0" describes as "source=0x0".
    if (action.hasSource) {
        add("source=" + Hex(action.sourceId));
    }
    if (action.hasRequest) {
        add("request=" + std::to_string(action.requestId));
    }
    if (action.level != 0) {
        add("level=" + std::to_string(action.level));
    }
    if (action.syncPoint != 0) {
        add("sync=" + std::to_string(action.syncPoint));
    }
    if (action.hasLength) {
        add("len=" + std::to_string(action.dataLength));
    }
    // times defaults to 1, so only another count is written. "signals load times=0" keeps its
    // times=0, while times=1 disappears.
    if (action.timesLeft != 1) {
        add("times=" + std::to_string(action.timesLeft));
    }
    if (action.skipLeft != 0) {
        add("skip=" + std::to_string(action.skipLeft));
    }
    if (action.repeat != 0) {
        add("repeat=" + std::to_string(action.repeat));
    }
    if (action.hasTag) {
        add("tag=" + std::string(action.tag));
    }
    if (action.hasFill) {
        add("fill=" + Hex(action.fill));
    }
    if (action.exact != 0) {
        add("exact=" + std::to_string(action.exact));
    }
    if (action.hasUntil) {
        add("until=" + std::to_string(action.until));
    }
    if (action.twice != 0) {
        add("twice=" + std::to_string(action.twice));
    }
    // Text always comes last because it takes the rest of the line. Await's text follows its
    // milliseconds after one space, with no "text=". So "await open 5000   x.so Open  tid"
    // describes as "await open 5000 x.so Open  tid": the spaces before the text go, and those
    // inside it stay.
    if (action.hasText) {
        line += action.kind == ACTION_AWAIT ? " " : " text=";
        line += action.text;
    }
    return line;
}

/// What a parse left, as script lines: the id when it is not the default, the masks that are
/// set, the settings that are not 0, the mapping checks, the actions in order and last the
/// refused lines ("refused line=<n> <line>").
std::vector<std::string> Describe(const PluginScript& script, const PluginScript& defaults)
{
    std::vector<std::string> lines;
    // The id shows only when it differs from the stem's default, so an id line that restates the
    // default leaves nothing.
    if (script.id != defaults.id) {
        lines.push_back("id " + Hex(script.id));
    }
    // A mask set to 0 is left out like an unset one, so "mask 1 0" describes as nothing.
    for (int slot = 0; slot < SCRIPT_MASK_COUNT; ++slot) {
        if (script.masks[slot] != 0) {
            lines.push_back("mask " + std::to_string(slot) + " " + Hex(script.masks[slot]));
        }
    }
    // A setting of 0 is not written. This is why LaterLineWins, with "worker 1" then "worker 0",
    // expects no worker line.
    for (const NumberSetting& setting : NUMBER_SETTINGS) {
        if (script.*setting.field != 0) {
            lines.push_back(std::string(setting.directive) + " " +
                            std::to_string(script.*setting.field));
        }
    }
    for (int i = 0; i < script.checkCount; ++i) {
        lines.push_back("check_mapped " + std::string(script.checkMapped[i]));
    }
    for (int i = 0; i < script.actionCount; ++i) {
        lines.push_back(DescribeAction(script.actions[i]));
    }
    // Each recorded error already reads "line=<n> <line>", so only the "refused " prefix is added.
    for (int i = 0; i < script.errorCount; ++i) {
        lines.push_back("refused " + std::string(script.errors[i]));
    }
    return lines;
}

/// The lines of a text, without their ends.
std::vector<std::string> Lines(const std::string& text)
{
    // getline strips each '\n' and still yields a last line that has none. "" gives no lines, and
    // "a\n" gives just "a".
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// A script with the defaults of the stem "stem" (it is large: kept off the stack).
std::unique_ptr<PluginScript> Defaults()
{
    // make_unique value-initializes the struct, which zeroes it, before ScriptDefaults fills it in
    // for the stem.
    auto script = std::make_unique<PluginScript>();
    ScriptDefaults(script.get(), "stem");
    return script;
}

std::vector<std::string> Parse(const std::string& text)
{
    // A second, untouched script with the same stem is the reference, so Describe shows only what
    // the parse changed, the id included.
    const auto defaults = Defaults();
    auto script = Defaults();
    // The pointer from c_str stays valid for the whole call because text outlives it.
    ScriptParse(script.get(), text.c_str());
    return Describe(*script, *defaults);
}

/// A script and what the parse leaves (see Describe).
struct ParseCase {
    const char* name;
    std::string script;
    std::vector<std::string> expected;
};

/// Names a case after its `name` member.
struct CaseName {
    // The case name becomes the gtest name of the instance, so each name must be unique and use
    // only letters, digits and underscores.
    std::string operator()(const testing::TestParamInfo<ParseCase>& info) const
    {
        return info.param.name;
    }
};

// gtest prints a parameter through PrintTo when a case fails; printing the name keeps that message
// short.
void PrintTo(const ParseCase& param, std::ostream* out)
{
    *out << param.name;
}

class Parsing : public testing::TestWithParam<ParseCase> {};

// A refused line changes nothing and is recorded with its number; the lines around it still
// apply.
TEST_P(Parsing, AppliesEachAcceptedLineAndRecordsEachRefusedOne)
{
    // Both sides are in Describe's form, so a mismatch shows the full list of applied and refused
    // lines side by side.
    EXPECT_EQ(Parse(GetParam().script), GetParam().expected);
}

// Cases run from accepted lines, through refused ones, to values at and past the edges of their
// fields. Each expected list follows Describe's order: id, masks, settings, checks, actions,
// refused lines. It does not follow the script's order.
INSTANTIATE_TEST_SUITE_P(
    Script, Parsing,
    testing::Values(
        ParseCase{"EmptyScript", "", {}},
        ParseCase{
            "BlankAndCommentLines", "\n \t \n# worker 1\n   #reader 1\nwrite 1\n", {"write 1"}},
        ParseCase{"CarriageReturnLineEnds", "worker 1\r\nreader 1\r\n", {"worker 1", "reader 1"}},
        ParseCase{"LastLineWithoutLineEnd", "worker 1\nreader 1", {"worker 1", "reader 1"}},
        ParseCase{"EveryNumberSetting", EVERY_NUMBER_SETTING, Lines(EVERY_NUMBER_SETTING)},
        ParseCase{"NegativeResults",
                  "load_result -1\nwrite_error -2147483648",
                  {"load_result -1", "write_error -2147483648"}},
        ParseCase{"IdWithoutPrefix", "id abcd", {"id 0xABCD"}},
        ParseCase{"IdWithPrefix", "id 0x80000000", {"id 0x80000000"}},
        ParseCase{"MaskOfEachEndSlot",
                  "mask 0 1\nmask 3 0x2000300\nmask 8 FFFFFFFF",
                  {"mask 0 0x1", "mask 3 0x2000300", "mask 8 0xFFFFFFFF"}},
        ParseCase{"LaterLineWins",
                  "worker 1\nworker 0\nmask 1 F\nmask 1 3\nid 5\nid 6",
                  {"id 0x6", "mask 1 0x3"}},
        ParseCase{"MappingChecks",
                  "check_mapped libc.so.6\ncheck_mapped other.so",
                  {"check_mapped libc.so.6", "check_mapped other.so"}},
        ParseCase{"RaiseWithoutOptions", "raise open", {"raise open"}},
        ParseCase{"RaiseWithEveryOption",
                  "raise write class=2 type=0x100 source=FFF0001 request=7 level=-7 sync=9 "
                  "len=16 times=5 skip=1 repeat=3 tag=first fill=31 exact=1 until=5 text=two words",
                  {"raise write class=0x2 type=0x100 source=0xFFF0001 request=7 level=-7 sync=9 "
                   "len=16 times=5 skip=1 repeat=3 tag=first fill=0x31 exact=1 until=5 "
                   "text=two words"}},
        // source=0 is a source given, unlike no source (the plugin's own id).
        ParseCase{"RaiseOptionsInAnyOrder",
                  "raise config until=-1 source=0 class=8",
                  {"raise config class=0x8 source=0x0 until=-1"}},
        ParseCase{"TextTakesTheRestOfTheLine",
                  "raise open class=2 text=a=b  times=3 # no comment \r",
                  {"raise open class=0x2 text=a=b  times=3 # no comment "}},
        // Only a word that begins with "text=" starts the text.
        ParseCase{"TextInsideAnotherOption",
                  "raise open tag=subtext=1 text=hi\nnote open text=pretext=1",
                  {"raise open tag=subtext=1 text=hi", "note open text=pretext=1"}},
        ParseCase{"ReleasePeekAndSignals",
                  "release close times=2 skip=1 twice=1\nrelease_delivered write\n"
                  "peek worker skip=3\nsignals load times=0",
                  {"release close times=2 skip=1 twice=1", "release_delivered write",
                   "peek worker skip=3", "signals load times=0"}},
        ParseCase{"NoteWithTextLast",
                  "note request times=2 text=is reading",
                  {"note request times=2 text=is reading"}},
        ParseCase{"HoldWithAndWithoutLinger",
                  "hold request 300\nhold worker",
                  {"hold request 300", "hold worker"}},
        ParseCase{
            "StallAndEachKindOfCrash",
            "stall write 1500\ncrash write segv\ncrash worker abort\ncrash open stack",
            {"stall write 1500", "crash write segv", "crash worker abort", "crash open stack"}},
        ParseCase{"AwaitTakesTheRestAsText",
                  "await open 5000   x.so Open  tid",
                  {"await open 5000 x.so Open  tid"}},
        ParseCase{"EveryMoment",
                  "peek load\npeek open\npeek worker\npeek reader\npeek write\npeek config\n"
                  "peek ioctl_ipc\npeek close\npeek unload\npeek request\npeek thread",
                  {"peek load", "peek open", "peek worker", "peek reader", "peek write",
                   "peek config", "peek ioctl_ipc", "peek close", "peek unload", "peek request",
                   "peek thread"}},

        ParseCase{"UnknownDirective",
                  "worker 1\nwokrer 1\nreader 1",
                  {"worker 1", "reader 1", "refused line=2 wokrer 1"}},
        ParseCase{"SettingsWithBadValues",
                  "worker\nworker yes\nworker 1 2\nid 0x\nid 12G\nload_result 0x10\n"
                  "close_delay_ms 1.5\ncheck_mapped",
                  {"refused line=1 worker", "refused line=2 worker yes",
                   "refused line=3 worker 1 2", "refused line=4 id 0x", "refused line=5 id 12G",
                   "refused line=6 load_result 0x10", "refused line=7 close_delay_ms 1.5",
                   "refused line=8 check_mapped"}},
        ParseCase{"MasksWithBadSlotsOrValues",
                  "mask\nmask 1\nmask 9 FF\nmask -1 FF\nmask one FF\nmask 1 FG",
                  {"refused line=1 mask", "refused line=2 mask 1", "refused line=3 mask 9 FF",
                   "refused line=4 mask -1 FF", "refused line=5 mask one FF",
                   "refused line=6 mask 1 FG"}},
        ParseCase{"TrailingWordsAfterMaskAndCheck",
                  "mask 1 FF on\ncheck_mapped a.so b.so",
                  {"refused line=1 mask 1 FF on", "refused line=2 check_mapped a.so b.so"}},
        // A comment is a line whose first word starts with "#", nothing else.
        ParseCase{"CommentAfterASetting", "worker 1 # on", {"refused line=1 worker 1 # on"}},
        ParseCase{"ActionsWithoutAMoment",
                  "raise\nraise never\npeek\nnote Open text=hi\nhold 100",
                  {"refused line=1 raise", "refused line=2 raise never", "refused line=3 peek",
                   "refused line=4 note Open text=hi", "refused line=5 hold 100"}},
        ParseCase{"RaiseWithBadOptions",
                  "raise open class\nraise open class=\nraise open class=zz\nraise open colour=2\n"
                  "raise open tag=\nraise open level=1.5\nraise open text",
                  {"refused line=1 raise open class", "refused line=2 raise open class=",
                   "refused line=3 raise open class=zz", "refused line=4 raise open colour=2",
                   "refused line=5 raise open tag=", "refused line=6 raise open level=1.5",
                   "refused line=7 raise open text"}},
        ParseCase{"StallAndCrashWithBadOptions",
                  "stall write\nstall write 5 6\nstall write -1\ncrash write\ncrash write fire\n"
                  "crash write segv now",
                  {"refused line=1 stall write", "refused line=2 stall write 5 6",
                   "refused line=3 stall write -1", "refused line=4 crash write",
                   "refused line=5 crash write fire", "refused line=6 crash write segv now"}},
        ParseCase{"ActionsWithBadOptions",
                  "peek write twice=1\nrelease write times=x\nrelease open times\n"
                  "signals open text=hi\nnote write\nnote write times=2\nhold open soon\n"
                  "hold open 5 6",
                  {"refused line=1 peek write twice=1", "refused line=2 release write times=x",
                   "refused line=3 release open times", "refused line=4 signals open text=hi",
                   "refused line=5 note write", "refused line=6 note write times=2",
                   "refused line=7 hold open soon", "refused line=8 hold open 5 6"}},
        ParseCase{"AwaitWithoutTimeOrText",
                  "await open\nawait open 100\nawait open 100   \nawait open soon text\n"
                  "await nowhere 100 text",
                  {"refused line=1 await open", "refused line=2 await open 100",
                   "refused line=3 await open 100   ", "refused line=4 await open soon text",
                   "refused line=5 await nowhere 100 text"}},

        ParseCase{"SettingsBeyondTheirFields",
                  "id 1FFFFFFFF\nid -1\nid +1\nmask 1 -1\nworker 4294967296\n"
                  "load_result -2147483649",
                  {"refused line=1 id 1FFFFFFFF", "refused line=2 id -1", "refused line=3 id +1",
                   "refused line=4 mask 1 -1", "refused line=5 worker 4294967296",
                   "refused line=6 load_result -2147483649"}},
        ParseCase{
            "OptionsBeyondTheirFields",
            "raise open times=-1\nraise open repeat=2147483648\nraise open sync=256\n"
            "raise open fill=100\nraise open class=100000000\nrelease open skip=-1\n"
            "release open twice=-1\nnote open times=-1 text=hi",
            {"refused line=1 raise open times=-1", "refused line=2 raise open repeat=2147483648",
             "refused line=3 raise open sync=256", "refused line=4 raise open fill=100",
             "refused line=5 raise open class=100000000", "refused line=6 release open skip=-1",
             "refused line=7 release open twice=-1", "refused line=8 note open times=-1 text=hi"}},
        // A decimal is kept as its 32 bits: 4294967295 is -1 in a signed field.
        ParseCase{"NumbersAtTheEdgesOfTheirFields",
                  "id FFFFFFFF\nload_result -2147483648\nload_error 4294967295\n"
                  "raise open sync=255 fill=FF times=2147483647 len=4294967295 level=-1",
                  {"id 0xFFFFFFFF", "load_result -2147483648", "load_error -1",
                   "raise open level=-1 sync=255 len=4294967295 times=2147483647 fill=0xFF"}}),
    CaseName());

// Past its room the script refuses further actions and mapping checks, and keeps the first
// refused lines only.
TEST(Script, StaysWithinItsRoom)
{
    // Each case repeats one line room+1 times and names the member that counts what was kept.
    struct RoomCase {
        const char* line;
        int room;
        // The count member that must stop at the room.
        int32_t PluginScript::*count;
        const char* lastError; // the last refused line recorded
    };
    // For actions and checks, the last error is line room+1, the only line past the room. For
    // "bogus", every line is refused and only the first room errors are kept, so the last is line
    // room. These literals must track the room constants.
    const std::vector<RoomCase> cases = {
        {"peek open", SCRIPT_MAX_ACTIONS, &PluginScript::actionCount, "line=33 peek open"},
        {"check_mapped x.so", SCRIPT_MAX_CHECKS, &PluginScript::checkCount,
         "line=9 check_mapped x.so"},
        {"bogus", SCRIPT_MAX_ERRORS, &PluginScript::errorCount, "line=8 bogus"},
    };
    for (const RoomCase& room : cases) {
        SCOPED_TRACE(room.line);
        std::string text;
        // The <= gives room+1 copies, one more than fits.
        for (int i = 0; i <= room.room; ++i) {
            text += std::string(room.line) + "\n";
        }
        auto script = Defaults();
        ScriptParse(script.get(), text.c_str());
        // The count stops at the room even though one more line was offered.
        EXPECT_EQ((*script).*room.count, room.room);
        // ASSERT ends the case before errors[errorCount - 1] could be read at index -1.
        ASSERT_GT(script->errorCount, 0);
        EXPECT_STREQ(script->errors[script->errorCount - 1], room.lastError);
    }
}

// A long line is cut, not carried over into the next: its text keeps what fits, and a refused
// one is recorded as far as the record holds.
TEST(Script, CutsLongLines)
{
    // Three times the text room, so the line overflows both an action's text and the error record.
    const std::string longText(3 * SCRIPT_TEXT_MAX, 'x');
    auto script = Defaults();
    // The worker and reader lines after each long line must still apply, which shows that the
    // cut-off rest was not read as a line of its own.
    ScriptParse(
        script.get(),
        ("raise open text=" + longText + "\nworker 1\nbogus " + longText + "\nreader 1\n").c_str());
    ASSERT_EQ(script->actionCount, 1);
    // The text keeps SCRIPT_TEXT_MAX - 1 characters, leaving room for the terminating NUL.
    EXPECT_EQ(std::string(script->actions[0].text), longText.substr(0, SCRIPT_TEXT_MAX - 1));
    EXPECT_EQ(script->worker, 1);
    EXPECT_EQ(script->reader, 1);
    // Only the bogus line is refused; the raise with overlong text is still accepted.
    ASSERT_EQ(script->errorCount, 1);
    // The record holds "line=3 " and the line, cut to SCRIPT_NAME_MAX - 1 characters.
    EXPECT_EQ(std::string(script->errors[0]),
              ("line=3 bogus " + longText).substr(0, SCRIPT_NAME_MAX - 1));
}

// The journal names moments by the words the script uses for them.
TEST(Script, MomentNamesAreTheScriptsWords)
{
    // A new enumerator before MOMENT_COUNT fails here until MOMENTS lists it, which keeps
    // MomentName and the EveryMoment case complete.
    ASSERT_EQ(std::size(MOMENTS), static_cast<size_t>(MOMENT_COUNT));
    for (const auto& [moment, name] : MOMENTS) {
        EXPECT_STREQ(ScriptMomentName(moment), name);
    }
    // MOMENT_COUNT, one past the last moment, is answered with "?".
    EXPECT_STREQ(ScriptMomentName(MOMENT_COUNT), "?");
}

// A plugin without an id line gets one from its stem that is an ordinary module's: bits 28 to
// 31 and 0 to 15 clear and a module number of 0x100 or more, so never the core's own source
// id, 0x60000 or 0x470000; the same stem always gets the same id.
TEST(Script, DefaultIdIsAnOrdinaryModulesFromTheStem)
{
    // The empty and short stems cover the edge cases, and the 5000 generated stems spread the
    // checks over many different ids.
    std::vector<std::string> stems = {"", "a", "b", "test_plugin", "sender", "receiver"};
    for (int i = 0; i < 5000; ++i) {
        stems.push_back("p" + std::to_string(i));
    }
    for (const std::string& stem : stems) {
        SCOPED_TRACE("stem \"" + stem + "\"");
        auto first = std::make_unique<PluginScript>();
        auto second = std::make_unique<PluginScript>();
        ScriptDefaults(first.get(), stem.c_str());
        ScriptDefaults(second.get(), stem.c_str());
        // 0xF000FFFF covers bits 28 to 31 and 0 to 15, all of which must be 0.
        EXPECT_EQ(first->id & 0xF000FFFFu, 0u) << Hex(first->id);
        // With bits 28 to 31 clear, id >> 16 is the module number and is at most 0xFFF. Requiring
        // 0x100 or more rules out 0x60000 and 0x470000, whose module numbers are 0x6 and 0x47.
        EXPECT_GE(first->id >> 16, 0x100u) << Hex(first->id);
        // A second call on a fresh script for the same stem must give the same id.
        EXPECT_EQ(first->id, second->id);
    }
}

// A missing file leaves the defaults; a file is parsed whole.
TEST(Script, LoadsItsFile)
{
    // mkstemp rewrites the trailing XXXXXX in place, so the path must be a writable array, not a
    // string literal.
    char path[] = "/tmp/plugin_script_test_XXXXXX";
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    const std::string text = "worker 1\nraise open text=from the file\n";
    // Any short write fails here, before the file is parsed.
    ASSERT_EQ(write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(descriptor);

    auto script = Defaults();
    // Removing the file right after loading cleans up. It also makes the same path a missing file
    // for the second load.
    ScriptLoadFile(script.get(), path);
    unlink(path);
    // The setting comes before the action here because that is Describe's order.
    EXPECT_EQ(Describe(*script, *Defaults()),
              (std::vector<std::string>{"worker 1", "raise open text=from the file"}));

    // Loading a path that no longer exists must leave the defaults and record no refused line, so
    // the description is empty.
    auto untouched = Defaults();
    ScriptLoadFile(untouched.get(), path);
    EXPECT_EQ(Describe(*untouched, *Defaults()), std::vector<std::string>{});
}

} // namespace
