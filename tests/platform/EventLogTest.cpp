/*
 * Exercises the event log from the report call to the record read back. A report goes through a
 * source handle, which must be registered first; its id picks a message, numbered insertion
 * strings are filled in, and the result is added as one tab-separated line to the "eventlog" file
 * of the current machine directory. Reading needs no handle and turns the lines back into records
 * in file order. The later tests take the steps apart: parsing message tables, filling in strings,
 * finding a source's table, and the line form of a record.
 */
#include "platform/EventLog.h"
#include "platform/ProgramPaths.h"

#include "support/Files.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Counts line feeds, which equals the number of records only because each record ends in one and
// contains no other.
std::size_t CountLines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// googletest builds a new fixture object for each test, so each starts on its own temporary
// machine with an empty log. SetUp turns the system log off before anything is reported.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override { px::SetEventLogSyslog(false); }
    TempMachine machine_;
};

} // namespace

TEST_F(EventLogTest, RecordsCarryTheFilledInMessageText)
{
    px::EventSourceHandle source = px::RegisterEventSource("PontrixEngine");
    ASSERT_NE(source, 0u);
    struct Case {
        std::uint16_t type;
        std::uint32_t id;
        std::vector<std::string> strings;
        const char* text;
    } cases[] = {
        {px::EVENTLOG_INFORMATION_TYPE, 0, {"PontrixEngine"}, "The PontrixEngine service was installed successfully."},
        {px::EVENTLOG_ERROR_TYPE, 2, {"PontrixEngine"}, "The PontrixEngine service was not removed successfully."},
        {px::EVENTLOG_ERROR_TYPE, 3, {}, "The control handler was not installed.  The service will terminate."},
        {px::EVENTLOG_INFORMATION_TYPE, 5, {}, "The service has been started."},
        {px::EVENTLOG_WARNING_TYPE, 8, {"Pontrix already running - terminating"}, "Pontrix already running - terminating."},
        // Missing insertion strings stay visible; surplus ones are ignored.
        {px::EVENTLOG_INFORMATION_TYPE, 1, {}, "The %1 service was removed successfully."},
        {px::EVENTLOG_INFORMATION_TYPE, 8, {"a", "b", "c"}, "a."},
        // An insertion string is not expanded again.
        {px::EVENTLOG_INFORMATION_TYPE, 8, {"100%1 %% sure"}, "100%1 %% sure."},
    };
    // The reports go out in table order, which lets the loop further down compare records[i] with
    // cases[i].
    for (const Case& c : cases)
        ASSERT_TRUE(px::ReportEvent(source, c.type, 0, c.id, c.strings));
    EXPECT_TRUE(px::DeregisterEventSource(source));

    auto records = px::ReadEventLog();
    // ASSERT rather than EXPECT, because a different count would make the loop index past one of
    // the arrays.
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].source, "PontrixEngine");
        EXPECT_EQ(records[i].type, cases[i].type);
        EXPECT_EQ(records[i].id, cases[i].id);
        EXPECT_EQ(records[i].text, cases[i].text);
        // The time itself varies, so only its length is checked: date, time and zone offset make
        // 25 characters.
        EXPECT_EQ(records[i].time.size(), std::string("2024-01-01 00:00:00 +0000").size()) << records[i].time;
    }
    std::string file = ReadFile(machine_.Directory() + "/eventlog");
    // The built-in messages end in a carriage return and line feed, but the record's text stops at
    // the full stop, so the writer drops that line end.
    EXPECT_NE(file.find("\tPontrixEngine\tWarning\t8\tPontrix already running - terminating.\n"),
              std::string::npos)
        << file;
}

TEST_F(EventLogTest, UnknownIdsKeepTheirNumberAndStrings)
{
    px::EventSourceHandle source = px::RegisterEventSource("PontrixEngine");
    ASSERT_TRUE(px::ReportEvent(source, px::EVENTLOG_ERROR_TYPE, 0, 42, {"first", "second"}));
    // The id is looked up as a whole 32-bit number. 0xC0000003 does not find message 3 through its
    // low part, and is printed in decimal as 3221225475.
    ASSERT_TRUE(px::ReportEvent(source, px::EVENTLOG_ERROR_TYPE, 0, 0xC0000003u, {}));
    px::DeregisterEventSource(source);
    auto records = px::ReadEventLog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, 42u);
    EXPECT_EQ(records[0].text, "No message text for id 42. Insertion strings: \"first\", \"second\"");
    EXPECT_EQ(records[1].id, 0xC0000003u);
    EXPECT_EQ(records[1].text, "No message text for id 3221225475.");
}

TEST_F(EventLogTest, ControlCharactersCannotBreakARecord)
{
    px::EventSourceHandle source = px::RegisterEventSource("PontrixEngine");
    // Holds the characters that could split a line or a field (line ends and tab), the escape
    // character itself, and two unprintable bytes.
    const std::string nasty = "line one\r\nline two\ttab \\ back\x01\x7f end";
    ASSERT_TRUE(px::ReportEvent(source, px::EVENTLOG_ERROR_TYPE, 0, 8, {nasty}));
    // Id 99 has no message, so this string reaches the file by the other path, quoted in the
    // fallback text, and must be escaped there as well.
    ASSERT_TRUE(px::ReportEvent(source, px::EVENTLOG_ERROR_TYPE, 0, 99, {"x\ny"}));
    // A huge insertion string is cut, not written whole.
    ASSERT_TRUE(px::ReportEvent(source, px::EVENTLOG_ERROR_TYPE, 0, 8, {std::string(200000, 'z')}));
    px::DeregisterEventSource(source);

    std::string file = ReadFile(machine_.Directory() + "/eventlog");
    // Three reports give three lines, although two of the texts contain line feeds.
    EXPECT_EQ(CountLines(file), 3u);
    EXPECT_LT(file.size(), 70000u);
    auto records = px::ReadEventLog();
    ASSERT_EQ(records.size(), 3u);
    // The reader undoes the escapes exactly; the added full stop comes from message 8.
    EXPECT_EQ(records[0].text, nasty + ".");
    EXPECT_NE(records[1].text.find("\"x\ny\""), std::string::npos);
    // The cut applies to the finished text, so the full stop after the string is gone too.
    EXPECT_EQ(records[2].text.find_first_not_of('z'), std::string::npos);
}

TEST_F(EventLogTest, TheFileIsPrivateAndForeignLinesAreSkipped)
{
    px::EventSourceHandle source = px::RegisterEventSource("PontrixEngine");
    ASSERT_TRUE(px::ReportEvent(source, px::EVENTLOG_INFORMATION_TYPE, 0, 5, {}));
    const std::string path = machine_.Directory() + "/eventlog";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask strips the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // The lines break one rule each: field count, type name, number, escape and too many
        // fields, then an empty line. The reader must drop them without losing the record that
        // follows.
        std::ofstream out(path, std::ios::app);
        out << "garbage without tabs\n"
            << "a\tb\tNoSuchType\t1\ttext\n"
            << "a\tb\tError\tnotanumber\ttext\n"
            << "a\tb\tError\t1\tbad escape \\q\n"
            << "a\tb\tError\t1\ttoo\tmany\n"
            << "\n";
    }
    ASSERT_TRUE(px::ReportEvent(source, px::EVENTLOG_INFORMATION_TYPE, 0, 6, {}));
    px::DeregisterEventSource(source);
    auto records = px::ReadEventLog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, 5u);
    EXPECT_EQ(records[1].id, 6u);
}

TEST_F(EventLogTest, ReaderFiltersBySourceIgnoringCase)
{
    px::EventSourceHandle a = px::RegisterEventSource("PontrixEngine");
    px::EventSourceHandle b = px::RegisterEventSource("OtherSource");
    ASSERT_NE(a, b);
    ASSERT_TRUE(px::ReportEvent(a, px::EVENTLOG_INFORMATION_TYPE, 0, 5, {}));
    ASSERT_TRUE(px::ReportEvent(b, px::EVENTLOG_WARNING_TYPE, 0, 8, {"other"}));
    ASSERT_TRUE(px::ReportEvent(a, px::EVENTLOG_INFORMATION_TYPE, 0, 6, {}));
    EXPECT_EQ(px::ReadEventLog().size(), 3u);
    // Two of the three records come from this source; without an argument the reader returns the
    // records of all sources.
    EXPECT_EQ(px::ReadEventLog("pontrixengine").size(), 2u);
    auto other = px::ReadEventLog("OTHERSOURCE");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].text, "other.");
    EXPECT_TRUE(px::ReadEventLog("Nobody").empty());
    px::DeregisterEventSource(a);
    px::DeregisterEventSource(b);
}

TEST_F(EventLogTest, ClosedOrUnknownHandlesAreRefused)
{
    EXPECT_EQ(px::RegisterEventSource(""), 0u);
    px::EventSourceHandle source = px::RegisterEventSource("PontrixEngine");
    ASSERT_TRUE(px::DeregisterEventSource(source));
    // Closing a source makes its handle invalid at once, so a second close and a later report both
    // return false.
    EXPECT_FALSE(px::DeregisterEventSource(source));
    EXPECT_FALSE(px::ReportEvent(source, px::EVENTLOG_ERROR_TYPE, 0, 8, {"lost"}));
    EXPECT_FALSE(px::ReportEvent(0, px::EVENTLOG_ERROR_TYPE, 0, 8, {"lost"}));
    // A refused report must leave no trace in the file.
    EXPECT_TRUE(px::ReadEventLog().empty());
}

TEST_F(EventLogTest, TwoProcessesAppendWithoutMixingRecords)
{
    constexpr int kPerProcess = 300;
    px::EventSourceHandle source = px::RegisterEventSource("PontrixEngine");
    ASSERT_NE(source, 0u);
    const std::string padding(3000, 'p'); // records larger than a pipe-sized chunk
    // The source is registered before the fork, so both processes write through the same inherited
    // handle value.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        // The report stands before ok in the condition, so the child goes on writing after a
        // failure and only remembers it.
        for (int i = 0; i < kPerProcess; ++i)
            ok = px::ReportEvent(source, px::EVENTLOG_INFORMATION_TYPE, 0, 8, {"child " + std::to_string(i) + padding}) && ok;
        // _exit skips the exit handlers and buffered output copied from the parent, which would
        // otherwise run or appear twice. The exit code is how the child reports its result.
        _exit(ok ? 0 : 1);
    }
    for (int i = 0; i < kPerProcess; ++i)
        ASSERT_TRUE(px::ReportEvent(source, px::EVENTLOG_INFORMATION_TYPE, 0, 8, {"parent " + std::to_string(i) + padding}));
    int status = 0;
    // The child must have ended before the log is read, or some of its 300 records could still be
    // missing.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    px::DeregisterEventSource(source);

    auto records = px::ReadEventLog();
    ASSERT_EQ(records.size(), 2u * kPerProcess);
    // The two writers may interleave in any order, so each has its own counter: the next "child"
    // record must carry the child's next number, whatever lies between.
    int nextChild = 0, nextParent = 0;
    for (const auto& r : records) {
        // Each writer's records are whole and in its own order.
        if (r.text.rfind("child ", 0) == 0)
            EXPECT_EQ(r.text, "child " + std::to_string(nextChild++) + padding + ".");
        else
            EXPECT_EQ(r.text, "parent " + std::to_string(nextParent++) + padding + ".");
    }
    EXPECT_EQ(nextChild, kPerProcess);
    EXPECT_EQ(nextParent, kPerProcess);
}

TEST_F(EventLogTest, EachMachineHasItsOwnLog)
{
    px::EventSourceHandle first = px::RegisterEventSource("PontrixEngine");
    std::string firstDir = machine_.Directory();
    {
        // The newer machine is the current one while it exists; the end of the block brings the
        // first one back.
        TempMachine other;
        px::EventSourceHandle second = px::RegisterEventSource("PontrixEngine");
        // A source stays with the machine it was registered on.
        ASSERT_TRUE(px::ReportEvent(first, px::EVENTLOG_INFORMATION_TYPE, 0, 8, {"on the first"}));
        ASSERT_TRUE(px::ReportEvent(second, px::EVENTLOG_INFORMATION_TYPE, 0, 8, {"on the second"}));
        auto records = px::ReadEventLog();
        // The first source's report is not in this log, although it was made while the second
        // machine was current.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, "on the second.");
        EXPECT_EQ(px::EventLogPath(), other.Directory() + "/eventlog");
        px::DeregisterEventSource(second);
    }
    auto records = px::ReadEventLog();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "on the first.");
    // Reading by path does not depend on which machine is current.
    EXPECT_EQ(px::ReadEventLogFile(firstDir + "/eventlog").size(), 1u);
    px::DeregisterEventSource(first);
}

TEST(MessageTable, TheResourceFileAndTheCompiledInCopyAgree)
{
    const auto& builtin = px::MessageTable::Builtin();
    // Nine messages with the ids 0 to 8, so 9 is the first id without one.
    ASSERT_EQ(builtin.Messages().size(), 9u);
    EXPECT_EQ(*builtin.Find(0), "The %1 service was installed successfully.\r\n");
    EXPECT_EQ(*builtin.Find(8), "%1.\r\n");
    EXPECT_EQ(builtin.Find(9), nullptr);

    for (std::string path : {std::string(PONTRIX_SOURCE_DIR) + "/resources/PontrixEngine.messages",
                             std::string(PONTRIX_PROGRAM_DIR) + "/Resources/PontrixEngine.messages"}) {
        // Starts at a value other than 0, so that the check below proves Parse has set it.
        std::size_t bad = 99;
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto table = px::MessageTable::Parse(text, &bad);
        EXPECT_EQ(bad, 0u) << path;
        EXPECT_EQ(table.Messages(), builtin.Messages()) << path;
    }
}

TEST(MessageTable, ParsesItsSmallEscapedFormat)
{
    std::size_t bad = 0;
    // Parse skips comments and blank lines, and counts a line it cannot use as bad instead of
    // stopping.
    auto table = px::MessageTable::Parse("# comment\n"
                                         "\n"
                                         "  # indented comment\r\n"
                                         "1=one\\r\\n\r\n"
                                         "0x10=hex \\x41\\\\\\t.\n"
                                         " 2 =spaced id, text kept as is \n"
                                         "3=a=b\n"
                                         "1=duplicate\n"
                                         "no equals sign\n"
                                         "x=bad id\n"
                                         "4=bad escape \\q\n"
                                         "5=cut escape \\x4\n"
                                         "4294967296=too big\n"
                                         "6=last line without newline",
                                         &bad);
    // The six are the duplicate, the missing equals sign, the id x, the two faulty escapes and
    // 4294967296, which is one more than 32 bits can hold.
    EXPECT_EQ(bad, 6u);
    ASSERT_EQ(table.Messages().size(), 5u);
    // The first definition of an id stays; the later duplicate does not replace it.
    EXPECT_EQ(*table.Find(1), "one\r\n");
    // The id was written as 0x10, which is 16, and \x41 is the letter A.
    EXPECT_EQ(*table.Find(16), "hex A\\\t.");
    EXPECT_EQ(*table.Find(2), "spaced id, text kept as is ");
    // Only the first equals sign separates the id from the text.
    EXPECT_EQ(*table.Find(3), "a=b");
    EXPECT_EQ(*table.Find(6), "last line without newline");
    // A table file that cannot be opened gives no value at all, which callers can tell from an
    // empty table.
    EXPECT_FALSE(px::MessageTable::Load("/nonexistent/table.messages").has_value());
}

TEST(MessageTable, InsertionFollowsTheNumbers)
{
    // The digits after the percent sign are read together, so %12 means the twelfth string, not
    // the first followed by a 2. A number without a string, %0 and a lone percent sign stay as
    // written. Inserted text is not searched again, so %1 filled with "%2" gives "%2".
    struct Case {
        const char* text;
        std::vector<std::string> strings;
        const char* result;
    } cases[] = {
        {"%1 and %2 and %3", {"a", "b", "c"}, "a and b and c"},
        {"%3%2%1", {"a", "b", "c"}, "cba"},
        {"%1%1", {"x"}, "xx"},
        {"%12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "twelve"}, "twelve"},
        {"%12", {"one"}, "%12"},
        {"100%% %0 %a %", {}, "100% %0 %a %"},
        {"%2", {"a"}, "%2"},
        {"%1", {"%2"}, "%2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(px::FormatEventMessage(c.text, c.strings), c.result) << c.text;
}

TEST(MessageTable, ASourceTakesItsTableFromTheProgramsResources)
{
    TempMachine machine;
    px::SetEventLogSyslog(false);
    char pattern[] = "/tmp/pxprogram.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::filesystem::create_directory(dir + "/Resources");
    {
        std::ofstream out(dir + "/Resources/CustomSource.messages");
        out << "1=Custom %1 and %2\\r\\n\n";
    }
    const std::string previousProgram = px::ProgramPath();
    // Only the directory of this path matters: the table is sought in its Resources folder, and
    // SomeProgram itself is never created.
    px::SetProgramPath((dir + "/SomeProgram").c_str());
    px::EventSourceHandle custom = px::RegisterEventSource("CustomSource");
    px::EventSourceHandle plain = px::RegisterEventSource("PlainSource");
    // The path is restored before the first report, and the custom texts still appear, so a source
    // takes its table when it is registered.
    px::SetProgramPath(previousProgram.c_str());

    ASSERT_TRUE(px::ReportEvent(custom, px::EVENTLOG_INFORMATION_TYPE, 0, 1, {"x", "y"}));
    ASSERT_TRUE(px::ReportEvent(custom, px::EVENTLOG_INFORMATION_TYPE, 0, 5, {}));
    ASSERT_TRUE(px::ReportEvent(plain, px::EVENTLOG_INFORMATION_TYPE, 0, 5, {}));
    px::DeregisterEventSource(custom);
    px::DeregisterEventSource(plain);
    auto records = px::ReadEventLog();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "Custom x and y");
    // A source's own table replaces the built-in one entirely: id 5 exists there, but is unknown
    // to this source.
    EXPECT_EQ(records[1].text, "No message text for id 5.");
    EXPECT_EQ(records[2].text, "The service has been started."); // the compiled-in table
    std::filesystem::remove_all(dir);
}

TEST(EventRecord, FileFormRoundTrips)
{
    px::EventRecord record;
    record.time = "2024-05-06 07:08:09 +0200";
    record.source = "Odd\tSource";
    // A number without a type name must survive the trip as well, not only the three named types.
    record.type = 1234;
    record.id = 7;
    record.text = "tab\there\\ and \r\n";
    std::string line = px::FormatEventRecord(record);
    // The text contains a line feed, so this shows that it was escaped and the record stays on one
    // line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = px::ParseEventRecord(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->time, record.time);
    EXPECT_EQ(back->source, record.source);
    EXPECT_EQ(back->type, 1234);
    EXPECT_EQ(back->id, 7u);
    EXPECT_EQ(back->text, record.text);
    EXPECT_EQ(px::EventTypeName(px::EVENTLOG_ERROR_TYPE), "Error");
    EXPECT_EQ(px::EventTypeName(px::EVENTLOG_WARNING_TYPE), "Warning");
    EXPECT_EQ(px::EventTypeName(px::EVENTLOG_INFORMATION_TYPE), "Information");
}
