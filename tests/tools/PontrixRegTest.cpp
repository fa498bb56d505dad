// pontrix-reg driven as an administrator would: the real binary on a machine
// directory of its own.
#include "platform/Registry.h"
#include "support/ChildProcess.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

const std::string kTool = PONTRIX_PROGRAM_DIR "/pontrix-reg";

class PontrixReg : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so no test sees the registry of
    // another.
    TempMachine machine;

    // The input text becomes the standard input of the program, which import reads when its file
    // name is "-".
    ProgramResult Reg(const std::vector<std::string>& args, const std::string& input = {})
    {
        return RunProgram(kTool, args, input);
    }

    // Binary mode keeps the line ends exactly as the test gives them. The stream closes on return,
    // so the file is complete before the tool is started on it.
    std::string WriteFile(const std::string& name, const std::string& text)
    {
        std::string path = machine.Directory() + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << text;
        return path;
    }

    // Puts a CR before each LF, so "a\n" becomes "a\r\n". The input must have bare LF ends; a CR
    // already there would be doubled.
    static std::string Crlf(const std::string& lf)
    {
        std::string out;
        for (char c : lf) {
            if (c == '\n')
                out += '\r';
            out += c;
        }
        return out;
    }
};

// Mixed-case keys and every value type, in the form the export writes.
const std::string kSample =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Services]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\WWW Proxy]\n"
    "@=\"default text\"\n"
    "\"CacheRatio\"=hex:9a,99,99,99,99,99,b9,3f\n"
    "\"LogFileDirectory\"=\"Logs\\\\WWW \\\"main\\\"\"\n"
    "\"Port\"=dword:00001f90\n"
    "\"ServiceType\"=\"CWWWService\"\n"
    "\"Temp\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\n"
    "\"Wide\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\n"
    "  2f,30,31\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\WWW Proxy\\Filter0]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\WWW Proxy\\Filter10]\n"
    "\"Type\"=\"CRequestFilter\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\WWW Proxy\\Filter2]\n"
    "\n";

TEST_F(PontrixReg, ImportThenExportGivesTheFileBackByteForByte)
{
    // The sample has to be in the export's own order and layout for the comparison to hold:
    // Filter10 stands before Filter2 because names sort as text, and the long binary value is
    // wrapped with backslashes.
    std::string file = WriteFile("sample.reg", kSample); // LF line ends on input
    ProgramResult imported = Reg({"import", file});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;

    // The path is given in another case than the file has. The output must still show the names as
    // they were imported.
    ProgramResult exported = Reg({"export", "hklm\\software\\ORLO SOFTWARE\\pontrix 2"});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_EQ(exported.out, Crlf(kSample));

    // And again through a machine that never saw the original.
    TempMachine fresh;
    // This time the tool's own CRLF output goes in through standard input, which shows that import
    // takes both kinds of line end and that a second round changes nothing.
    ProgramResult again = Reg({"import", "-"}, exported.out);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    ProgramResult second = Reg({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, exported.out);
}

TEST_F(PontrixReg, AMalformedLineIsNamedAndNothingIsImported)
{
    std::string file = WriteFile("bad.reg",
                                 "Windows Registry Editor Version 5.00\r\n"
                                 "\r\n"
                                 "[HKLM\\SOFTWARE\\Seeded]\r\n"
                                 "\"Port\"=dword:00000050\r\n"
                                 "\"Host\"=\"proxy\"\r\n"
                                 "\"Broken\"=dword:zz\r\n"
                                 "\"After\"=dword:00000001\r\n");
    ProgramResult result = Reg({"import", file});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("line 6"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing imported"), std::string::npos) << result.err;

    ProgramResult query = Reg({"query", "HKLM\\SOFTWARE\\Seeded"});
    // Even the key is absent, although its own line is well formed.
    EXPECT_EQ(query.exitCode, 1);
    EXPECT_TRUE(query.out.empty());
}

TEST_F(PontrixReg, ImportDeletesKeysAndValues)
{
    ASSERT_EQ(Reg({"import", WriteFile("seed.reg", kSample)}).exitCode, 0);
    // A minus before the path removes a key, and a minus as the data removes a value, with @ for
    // the default one. The names differ in case from the seeded ones, so the deletions also have
    // to match without regard to case. The older REGEDIT4 header is accepted as well.
    std::string file = WriteFile("remove.reg",
                                 "REGEDIT4\n\n"
                                 "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\services\\www proxy\\FILTER10]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\WWW Proxy]\n"
                                 "\"port\"=-\n"
                                 "@=-\n");
    ProgramResult result = Reg({"import", file});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    px::RegKey key;
    ASSERT_EQ(px::RegKey::Root().Open("SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\WWW Proxy", key),
              px::ERROR_SUCCESS);
    std::vector<std::string> children;
    ASSERT_EQ(key.SubKeyNames(&children), px::ERROR_SUCCESS);
    // Only Filter10 is gone; its neighbours, whose names also begin with Filter, remain.
    EXPECT_EQ(children, (std::vector<std::string>{"Filter0", "Filter2"}));
    // Without output pointers the query only tells whether the value exists.
    EXPECT_EQ(key.QueryValue("Port", nullptr, nullptr), px::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.QueryValue("", nullptr, nullptr), px::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.QueryValue("ServiceType", nullptr, nullptr), px::ERROR_SUCCESS);
}

TEST_F(PontrixReg, AddQueryAndDelete)
{
    const std::string k = "HKLM\\SOFTWARE\\Orlo Software\\Pontrix 2\\Settings";
    // Exit code 0 means stored, 1 a request that was understood but failed, and 2 a wrong command
    // line, such as an unknown type or a name without type and data. 0xFFFFFFFF is the largest
    // DWORD, so 0x100000000 is one too many; "abc" fails as binary because it has an odd number of
    // digits.
    struct Add {
        std::vector<std::string> args;
        int exitCode;
    } adds[] = {
        {{"add", k, "Port", "REG_DWORD", "8080"}, 0},
        {{"add", k, "Mask", "reg_dword", "0xFFFFFFFF"}, 0},
        {{"add", k, "Name", "REG_SZ", "Pontrix \"Gateway\""}, 0},
        {{"add", k, "Temp", "REG_EXPAND_SZ", "%TEMP%"}, 0},
        {{"add", k, "Blob", "REG_BINARY", "0a,1B,ff"}, 0},
        {{"add", k, "", "REG_SZ", "default"}, 0},
        {{"add", k + "\\Empty"}, 0},
        {{"add", k, "Big", "REG_DWORD", "0x100000000"}, 1},
        {{"add", k, "Neg", "REG_DWORD", "-1"}, 1},
        {{"add", k, "Blob", "REG_BINARY", "abc"}, 1},
        {{"add", k, "Q", "REG_QWORD", "1"}, 2},
        {{"add", "HKEY_CURRENT_USER\\Software", "x", "REG_SZ", "y"}, 1},
        {{"add", k, "x"}, 2},
        {{"add", k + "\\" + std::string(300, 'x')}, 1},
    };
    for (const Add& a : adds) {
        ProgramResult r = Reg(a.args);
        EXPECT_EQ(r.exitCode, a.exitCode) << a.args.back() << ": " << r.err;
        // A failure must also say something on the error stream, whatever the words.
        if (a.exitCode != 0) {
            EXPECT_FALSE(r.err.empty());
        }
    }

    ProgramResult query = Reg({"query", "hklm\\software\\orlo software\\pontrix 2\\settings"});
    ASSERT_EQ(query.exitCode, 0) << query.err;
    // Exact text, so it also proves that the failed adds left nothing: Blob still has its first
    // data and Big, Neg and Q do not appear. 8080 is shown as 0x1f90, binary data loses its commas
    // and becomes upper case, the default value comes first, and the subkey is listed though it
    // has no values.
    EXPECT_EQ(query.out,
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Settings\n"
              "    (Default)    REG_SZ    default\n"
              "    Blob    REG_BINARY    0A1BFF\n"
              "    Mask    REG_DWORD    0xffffffff\n"
              "    Name    REG_SZ    Pontrix \"Gateway\"\n"
              "    Port    REG_DWORD    0x1f90\n"
              "    Temp    REG_EXPAND_SZ    %TEMP%\n"
              "\n"
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Settings\\Empty\n");
    // A value name is matched without regard to case, and shown as stored.
    ProgramResult one = Reg({"query", k, "PORT"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_NE(one.out.find("Port    REG_DWORD    0x1f90"), std::string::npos) << one.out;

    EXPECT_EQ(Reg({"delete", k, "Port"}).exitCode, 0);
    // The same command fails the second time because the value is already gone.
    EXPECT_EQ(Reg({"delete", k, "Port"}).exitCode, 1);
    EXPECT_EQ(Reg({"query", k, "Port"}).exitCode, 1);
    // A root key cannot be deleted, only what is below it.
    EXPECT_EQ(Reg({"delete", "HKLM"}).exitCode, 1);
    EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Orlo Software"}).exitCode, 0); // the whole tree
    // The key was under the deleted tree, so query, delete and export all fail on it from here on.
    EXPECT_EQ(Reg({"query", k}).exitCode, 1);
    EXPECT_EQ(Reg({"delete", k}).exitCode, 1);
    EXPECT_EQ(Reg({"export", k}).exitCode, 1);
    EXPECT_EQ(Reg({"import", machine.Directory() + "/no-such.reg"}).exitCode, 1);
    // An unknown command and no command at all are both mistakes of usage, hence 2 and not 1.
    EXPECT_EQ(Reg({"frobnicate"}).exitCode, 2);
    EXPECT_EQ(Reg({}).exitCode, 2);
}

} // namespace
