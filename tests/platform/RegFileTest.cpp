/*
 * Checks reading, writing and importing of .reg text. The parser tests turn text into an ordered
 * list of RegFileChange entries, or into an error with a line number, and need no registry. The
 * tests on the RegFileMachine fixture work on real keys: they export a tree and compare the exact
 * text, carry an export into a second machine and export again, and import texts that fail half
 * way. Order matters throughout, since changes are listed and applied as the text gives them and
 * exported values are sorted by name.
 */
#include "platform/RegFile.h"

#include "platform/Registry.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

using namespace px;

namespace {

// Puts a carriage return before each line feed, so expected text can be written with plain "\n".
// The input must not hold "\r\n" already, or it would come out as "\r\r\n".
std::string Crlf(const std::string& lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns a string. After a failure the test goes on with whatever text was filled in.
std::string Export(const std::string& path)
{
    std::string text, message;
    EXPECT_EQ(ExportRegFile(path, &text, &message), ERROR_SUCCESS) << message;
    return text;
}

TEST(RegFile, MachineKeyNames)
{
    struct Case {
        const char* text;
        bool ok;
        const char* path;
    } cases[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\X", true, "SOFTWARE\\X"},
        {"hkey_local_machine\\Software", true, "Software"},
        {"HKLM\\SOFTWARE", true, "SOFTWARE"},
        {"hklm", true, ""},
        {"HKEY_LOCAL_MACHINE", true, ""},
        {"HKEY_CURRENT_USER\\Software", false, ""},
        {"HKLMX\\a", false, ""},
        {"SOFTWARE\\X", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // The preset shows that a success really writes the path: "hklm" must replace it with an
        // empty string, not just leave the string alone. After a refusal the path is not compared.
        std::string path = "unchanged";
        EXPECT_EQ(ParseMachineKeyName(c.text, &path), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(path, c.path) << c.text;
        }
    }
}

TEST(RegFile, ReadsEveryValueForm)
{
    // Mixes forms the parser has to accept: keywords in upper case, short numbers, blanks around
    // bytes, a trailing comment, a continued hex list and a single CRLF among LF line ends.
    const std::string text =
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "; a comment\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\n"
        "@=\"default\"\n"
        "\"Quoted \\\"name\\\"\"=\"C:\\\\dir\\\\file\"   ; trailing comment\n"
        "\"Number\"=DWORD:1F\n"
        "\"Bytes\"=hex:00,01,\\\n"
        "    ff,7 ,  a0\n"
        "\"Expand\"=hex(2):25,00,50,00,00,00\n"
        "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\n"
        "\"Empty\"=hex:\n"
        "\"Gone\"=-\n"
        "\r\n"
        "[-HKLM\\SOFTWARE\\Old]\n";
    std::vector<RegFileChange> changes;
    RegFileError error;
    ASSERT_TRUE(ParseRegFile(text, &changes, &error)) << error.line << ": " << error.message;
    // One key creation, seven values, one value deletion and one tree deletion. The header, the
    // comment and the blank lines add no entry, and the continued "Bytes" value counts once.
    ASSERT_EQ(changes.size(), 10u);
    using K = RegFileChange::Kind;
    EXPECT_EQ(changes[0].kind, K::CreateKey);
    EXPECT_EQ(changes[0].keyPath, "SOFTWARE\\Test");
    EXPECT_EQ(changes[1].valueName, "");
    EXPECT_EQ(changes[1].data, (std::vector<std::uint8_t>{'d', 'e', 'f', 'a', 'u', 'l', 't', 0}));
    EXPECT_EQ(changes[2].valueName, "Quoted \"name\"");
    // The explicit length keeps the terminator in the comparison: 11 characters of path plus the
    // NUL give 12 bytes.
    EXPECT_EQ(std::string(changes[2].data.begin(), changes[2].data.end()), std::string("C:\\dir\\file\0", 12));
    EXPECT_EQ(changes[3].type, REG_DWORD);
    // The two digits 1F are padded to a full 32-bit number, stored with the low byte first.
    EXPECT_EQ(changes[3].data, (std::vector<std::uint8_t>{0x1f, 0, 0, 0}));
    EXPECT_EQ(changes[4].type, REG_BINARY);
    EXPECT_EQ(changes[4].data, (std::vector<std::uint8_t>{0, 1, 0xff, 7, 0xa0}));
    EXPECT_EQ(changes[5].type, REG_EXPAND_SZ);
    // Under the version 5.00 header, string data in hex form is UTF-16LE. The six bytes 25 00 50
    // 00 00 00 are three characters and are stored as three single bytes.
    EXPECT_EQ(changes[5].data, (std::vector<std::uint8_t>{'%', 'P', 0}));
    // The type in the parentheses is itself hexadecimal, so hex(b) is type 11.
    EXPECT_EQ(changes[6].type, 11u);
    EXPECT_EQ(changes[6].data.size(), 8u);
    EXPECT_TRUE(changes[7].data.empty());
    EXPECT_EQ(changes[8].kind, K::DeleteValue);
    EXPECT_EQ(changes[9].kind, K::DeleteTree);
    EXPECT_EQ(changes[9].line, 15);
}

TEST(RegFile, Regedit4TextIsSingleBytesAndUtf16FilesAreNarrowed)
{
    std::vector<RegFileChange> changes;
    RegFileError error;
    // With the REGEDIT4 header the same string needs only 25 50 00, because each byte is already
    // one character.
    ASSERT_TRUE(ParseRegFile("REGEDIT4\r\n\r\n[HKLM\\A]\r\n\"E\"=hex(2):25,50,00\r\n", &changes, &error));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].data, (std::vector<std::uint8_t>{'%', 'P', 0}));

    std::string narrow = "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\A]\r\n\"N\"=dword:00000002\r\n";
    // FF FE is the UTF-16LE byte order mark. The loop then widens each ASCII character by adding a
    // zero high byte.
    std::string wide = "\xFF\xFE";
    for (char c : narrow) {
        wide += c;
        wide += '\0';
    }
    ASSERT_TRUE(ParseRegFile(wide, &changes, &error)) << error.message;
    // The vector still held two entries from the first parse, so a size of 2 also shows that a
    // parse replaces old content and does not append to it.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].valueName, "N");
}

TEST(RegFile, MalformedLinesAreReportedWithTheirNumber)
{
    const std::string head = "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\T]\n";
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {"", 1},
        {"REGEDIT5\n", 1},
        {"\n" + head, 1},
        {"Windows Registry Editor Version 5.00\n\"A\"=dword:1\n", 2},
        {head + "\"A\"=dword:123456789\n", 4},
        {head + "\"A\"=dword:\n", 4},
        {head + "\"A\"=dword:12 x\n", 4},
        {head + "\"A\"=qword:1\n", 4},
        {head + "\"A\"=\"unterminated\n", 4},
        {head + "\"A\"=\"bad \\n escape\"\n", 4},
        {head + "\"A\"=\"x\" trailing\n", 4},
        {head + "\"A\"\n", 4},
        {head + "\"unterminated=1\n", 4},
        {head + "A=dword:1\n", 4},
        {head + "\"A\"=hex:0g\n", 4},
        {head + "\"A\"=hex:123\n", 4},
        {head + "\"A\"=hex:01,,02\n", 4},
        {head + "\"A\"=hex:01,\\\n", 4},
        {head + "\"A\"=hex(2):41\n", 4},       // odd number of UTF-16 bytes
        {head + "\"A\"=hex(2):41,01\n", 4},    // not a single-byte character
        {head + "\"A\"=hex(zz):00\n", 4},
        {head + "\"A\"=hex(2:00\n", 4},
        {head + "\"ok\"=dword:1\n[HKLM\\SOFTWARE\\T\n", 5},
        {head + "[HKEY_CURRENT_USER\\X]\n", 4},
        {head + "[-HKLM]\n", 4},
        {head + "[-HKLM\\SOFTWARE\\T]\n\"A\"=dword:1\n", 5},
        {head + "\"A\"=hex:01,\\\n  02,\\\n  zz\n\"B\"=dword:1\n", 4},
    };
    for (const Case& c : cases) {
        std::vector<RegFileChange> changes;
        RegFileError error;
        EXPECT_FALSE(ParseRegFile(c.text, &changes, &error)) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text << " -> " << error.message;
        EXPECT_FALSE(error.message.empty());
    }
}

// GoogleTest builds a new fixture object for each test, so keys made in one test are not there in
// the next.
class RegFileMachine : public ::testing::Test {
protected:
    TempMachine machine;
};

TEST_F(RegFileMachine, ExportWritesWhatRegeditWrites)
{
    RegKey key, sub;
    ASSERT_EQ(RegKey::Root().Create("SOFTWARE\\Orlo Software\\Demo", key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("", "top"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORD("Port", 0x1f), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Path", "C:\\x \"y\""), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Temp", "%T%", REG_EXPAND_SZ), ERROR_SUCCESS);
    // The bytes are i * 9 cut to 8 bits: byte 28 is 252 (fc) and byte 29 is 261 - 256 = 5, the
    // closing 05 of the expected text. Thirty bytes are enough to force a continuation line.
    std::vector<std::uint8_t> bin(30);
    for (std::size_t i = 0; i < bin.size(); ++i)
        bin[i] = static_cast<std::uint8_t>(i * 9);
    ASSERT_EQ(key.SetValue("Blob", REG_BINARY, bin), ERROR_SUCCESS);
    // A line feed cannot stand inside a quoted .reg string, so this REG_SZ is expected in the
    // hex(1) form, widened to UTF-16LE.
    ASSERT_EQ(key.SetValue("Lines", REG_SZ, std::vector<std::uint8_t>{'a', '\n', 'b', 0}), ERROR_SUCCESS);
    ASSERT_EQ(key.Create("Sub", sub), ERROR_SUCCESS);

    // The default value comes first, then the others by name and not in the order they were set,
    // then the subkey. The key lines show the case the names were created with, although the
    // export below asks for them in another case.
    const std::string expected = Crlf(
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Demo]\n"
        "@=\"top\"\n"
        "\"Blob\"=hex:00,09,12,1b,24,2d,36,3f,48,51,5a,63,6c,75,7e,87,90,99,a2,ab,b4,bd,\\\n"
        "  c6,cf,d8,e1,ea,f3,fc,05\n"
        "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00\n"
        "\"Path\"=\"C:\\\\x \\\"y\\\"\"\n"
        "\"Port\"=dword:0000001f\n"
        "\"Temp\"=hex(2):25,00,54,00,25,00,00,00\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Demo\\Sub]\n"
        "\n");
    EXPECT_EQ(Export("software\\orlo software\\DEMO"), expected);

    std::string text, message;
    EXPECT_EQ(ExportRegFile("SOFTWARE\\Missing", &text, &message), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(message.empty());

    // A line break in a value name has no .reg form: refused, not mangled.
    ASSERT_EQ(sub.SetDWORD("two\nlines", 1), ERROR_SUCCESS);
    message.clear();
    // The bad name sits two levels below the exported key, and still the whole export is refused.
    EXPECT_EQ(ExportRegFile("SOFTWARE\\Orlo Software", &text, &message), ERROR_INVALID_PARAMETER);
    EXPECT_NE(message.find("line break"), std::string::npos) << message;
}

TEST_F(RegFileMachine, ExportImportExportGivesTheSameBytes)
{
    RegKey key;
    ASSERT_EQ(RegKey::Root().Create("SOFTWARE\\MiXeD Case\\Pontrix 2\\Settings", key), ERROR_SUCCESS);
    // 300 bytes run through all 256 byte values and then start again from 0.
    std::vector<std::uint8_t> all(300);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(key.SetDWORD("SessionTimeout", 0xdeadbeef), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Name", "back\\slash \"quote\" \xe9t\xe9 ; not a comment"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("EmptyText", ""), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Exp", "%SystemRoot%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("All", REG_BINARY, all), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("None", REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    // Only the bytes 00 01: a value of type REG_DWORD need not have four bytes.
    ASSERT_EQ(key.SetValue("ShortDword", REG_DWORD, all.data(), 2), ERROR_SUCCESS);
    // The bytes from offset 65 are "ABC", stored without a closing NUL.
    ASSERT_EQ(key.SetValue("NoTerminator", REG_SZ, all.data() + 65, 3), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("Type7", 7, std::vector<std::uint8_t>{'a', 0, 'b', 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(std::string(200, 'L'), REG_BINARY, all), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("", "dflt"), ERROR_SUCCESS);
    // "Sub\\Deeper" also creates Sub on the way, which itself holds no values.
    for (const char* child : {"Filter10", "Filter2", "filter1", "Sub\\Deeper"}) {
        RegKey c;
        ASSERT_EQ(key.Create(child, c), ERROR_SUCCESS);
        ASSERT_EQ(c.SetDWORD("Index", 1), ERROR_SUCCESS);
    }
    const std::string first = Export("SOFTWARE\\mixed case");

    // The import runs under a second machine, so the second export shows what the text carried and
    // not what the first machine already held.
    TempMachine empty;
    RegFileError error;
    ASSERT_TRUE(ImportRegFile(first, &error)) << error.line << ": " << error.message;
    // Equal bytes need the import to restore the case of the names as well, since the key lines
    // are written in stored case.
    EXPECT_EQ(Export("SOFTWARE\\MIXED CASE"), first);
}

TEST_F(RegFileMachine, ImportIsOneTransaction)
{
    RegKey key;
    ASSERT_EQ(RegKey::Root().Create("SOFTWARE\\Keep", key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORD("Old", 1), ERROR_SUCCESS);
    const std::string good =
        "Windows Registry Editor Version 5.00\n\n"
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"A\"=dword:1\n";
    // A fault the parser finds, and one only the registry finds (a key name
    // too long): either way nothing changes.
    for (const std::string& bad : {good + "\"B\"=dword:xyz\n",
                                   good + "[HKLM\\SOFTWARE\\" + std::string(300, 'n') + "]\n"}) {
        RegFileError error;
        EXPECT_FALSE(ImportRegFile(bad, &error));
        EXPECT_EQ(error.line, 7) << error.message;
        RegKey check;
        EXPECT_EQ(RegKey::Root().Open("SOFTWARE\\Keep", check), ERROR_SUCCESS);
        EXPECT_EQ(RegKey::Root().Open("SOFTWARE\\New", check), ERROR_FILE_NOT_FOUND);
    }
    RegFileError error;
    // Changes apply in text order: A is set to 1 and then deleted. Deleting a value or a tree that
    // does not exist is no error here, unlike a direct DeleteValue or DeleteKey, which returns
    // ERROR_FILE_NOT_FOUND.
    ASSERT_TRUE(ImportRegFile(good + "\"A\"=-\n\"Missing\"=-\n[-HKLM\\SOFTWARE\\NotThere]\n", &error))
        << error.message;
    RegKey check;
    EXPECT_EQ(RegKey::Root().Open("SOFTWARE\\Keep", check), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegKey::Root().Open("SOFTWARE\\New", check), ERROR_SUCCESS);
    EXPECT_EQ(check.QueryValue("A", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

} // namespace
