// pontrix-reg: the machine's registry from the command line.
//
//   pontrix-reg query KEY [VALUE-NAME]
//   pontrix-reg add KEY [VALUE-NAME TYPE DATA]
//   pontrix-reg delete KEY [VALUE-NAME]
//   pontrix-reg export KEY
//   pontrix-reg import FILE|-
//   pontrix-reg check
//   pontrix-reg recover FILE.reg
//
// KEY as in a .reg section: HKEY_LOCAL_MACHINE\SOFTWARE\... (or HKLM\...),
// any letter case. An empty VALUE-NAME ("") is the key's default value.
// check runs SQLite's integrity check on the registry file and prints "ok" or
// its findings (exit status 1 when it is damaged). recover writes whatever is
// still readable of a damaged registry file into FILE.reg, for import into a
// new registry, and says on standard error what was lost.
// Exit status: 0 done, 1 failed, 2 wrong usage.
#include "platform/CommandLine.h"
#include "platform/RegFile.h"
#include "platform/Registry.h"
#include "platform/RegistryRecovery.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Printed by Usage after a wrong call, and also handed to StartCommandLine in main.
const char* const kUsage =
    "usage: pontrix-reg query KEY [VALUE-NAME]\n"
    "       pontrix-reg add KEY [VALUE-NAME TYPE DATA]\n"
    "       pontrix-reg delete KEY [VALUE-NAME]\n"
    "       pontrix-reg export KEY\n"
    "       pontrix-reg import FILE|-\n"
    "       pontrix-reg check\n"
    "       pontrix-reg recover FILE.reg\n"
    "KEY is HKEY_LOCAL_MACHINE\\... or HKLM\\...; TYPE is REG_DWORD, REG_SZ,\n"
    "REG_EXPAND_SZ or REG_BINARY; DWORD data is decimal or 0x hex, BINARY data\n"
    "hex bytes (\"0a1bff\" or \"0a,1b,ff\"). An empty VALUE-NAME is the default value.\n"
    "The registry is $PONTRIX_MACHINE/registry.db (default: var/ beside the program).\n";

// Returns the exit status for wrong usage, so a command can end with "return Usage(...)". The
// reason, if given, goes before the usage text.
int Usage(const std::string& message = {})
{
    if (!message.empty())
        std::fprintf(stderr, "pontrix-reg: %s\n", message.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// The counterpart of Usage for a request that was well formed but failed: one line on standard
// error and status 1.
int Fail(const std::string& message)
{
    std::fprintf(stderr, "pontrix-reg: %s\n", message.c_str());
    return 1;
}

// Changes ASCII letters only, whatever the locale, so that Add takes "reg_dword" as well as
// "REG_DWORD".
std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Turns the key as typed into the path below HKEY_LOCAL_MACHINE that RegKey::Root() opens. problem
// is written only on failure, and the caller prints it.
bool KeyArgument(const std::string& text, std::string* path, std::string* problem)
{
    if (!px::ParseMachineKeyName(text, path)) {
        *problem = "\"" + text + "\" is not a key of HKEY_LOCAL_MACHINE (write HKEY_LOCAL_MACHINE\\... or HKLM\\...)";
        return false;
    }
    return true;
}

std::string ValueLabel(const std::string& name)
{
    return name.empty() ? "(Default)" : name;
}

// Names more types than Add accepts, since a key may hold values that came from elsewhere. A type
// without a name is shown by number: 9 gives "REG_TYPE_9".
std::string TypeName(std::uint32_t type)
{
    switch (type) {
    case px::REG_NONE: return "REG_NONE";
    case px::REG_SZ: return "REG_SZ";
    case px::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case px::REG_BINARY: return "REG_BINARY";
    case px::REG_DWORD: return "REG_DWORD";
    case 7: return "REG_MULTI_SZ";
    case 11: return "REG_QWORD";
    default: return "REG_TYPE_" + std::to_string(type);
    }
}

std::string ShowData(std::uint32_t type, const std::vector<std::uint8_t>& data)
{
    // A REG_DWORD that does not have exactly four bytes falls through to the hex form below, so
    // odd data is shown as it is and not read past its end.
    if (type == px::REG_DWORD && data.size() == 4) {
        // The lowest byte comes first: 2a 01 00 00 is shown as 0x12a. The casts come before the
        // shifts so that the top byte is not shifted into the sign of an int.
        std::uint32_t v = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                          static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", v);
        return buf;
    }
    if (type == px::REG_SZ || type == px::REG_EXPAND_SZ) {
        // Stops at the first zero byte, which leaves out the terminator that Add stores. A string
        // without one is shown to its end.
        std::size_t n = 0;
        while (n < data.size() && data[n] != 0)
            ++n;
        return std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::string hex;
    // Room for two hex digits and the terminating zero.
    char buf[4];
    for (std::uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        hex += buf;
    }
    return hex;
}

// The flush is part of the test: output is buffered, so a full disk or closed pipe may show only
// then.
bool WriteOut(const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

int Query(const std::vector<std::string>& args)
{
    if (args.size() < 1 || args.size() > 2)
        return Usage("query takes KEY and optionally VALUE-NAME");
    std::string path, problem;
    if (!KeyArgument(args[0], &path, &problem))
        return Fail(problem);
    std::string out;
    // The key, its values and its subkeys are read in one transaction, so the listing shows a
    // single state of the registry. The text is collected in out and printed only after success,
    // so a failure midway leaves no partial listing.
    std::uint32_t err = px::Registry::RunTransaction([&]() -> std::uint32_t {
        px::RegKey key;
        std::uint32_t e = px::RegKey::Root().Open(path, key);
        std::string fullName;
        if (e == px::ERROR_SUCCESS)
            e = px::StoredKeyName(path, &fullName);
        if (e != px::ERROR_SUCCESS) {
            // The transaction passes on only an error code, so the wording travels out through
            // problem.
            problem = "cannot open " + args[0] + ": " + px::RegistryErrorText(e);
            return e;
        }
        out = fullName + "\n";
        // Both names are folded before they are compared, so letter case does not matter. Whether
        // a name was given is told by args.size(), because an empty name is a valid request for
        // the default value.
        const std::string wanted = args.size() == 2 ? px::FoldRegistryName(args[1]) : std::string();
        bool found = false;
        for (std::uint32_t i = 0;; ++i) {
            std::string name;
            std::uint32_t type = 0;
            std::vector<std::uint8_t> data;
            e = key.EnumValue(i, &name, &type, &data);
            // The normal end of the values; any other error fails the query.
            if (e == px::ERROR_NO_MORE_ITEMS)
                break;
            if (e != px::ERROR_SUCCESS) {
                problem = "cannot read " + fullName + ": " + px::RegistryErrorText(e);
                return e;
            }
            if (args.size() == 2 && px::FoldRegistryName(name) != wanted)
                continue;
            found = true;
            out += "    " + ValueLabel(name) + "    " + TypeName(type) + "    " + ShowData(type, data) + "\n";
        }
        // Asking for one value leaves out the subkeys, and a missing value is an error. A key
        // without any values is not.
        if (args.size() == 2) {
            if (found)
                return px::ERROR_SUCCESS;
            problem = "no value \"" + args[1] + "\" in " + fullName;
            return px::ERROR_FILE_NOT_FOUND;
        }
        std::vector<std::string> children;
        if ((e = key.SubKeyNames(&children)) != px::ERROR_SUCCESS) {
            problem = "cannot read " + fullName + ": " + px::RegistryErrorText(e);
            return e;
        }
        if (!children.empty())
            out += "\n";
        for (const std::string& child : children)
            out += fullName + "\\" + child + "\n";
        return px::ERROR_SUCCESS;
    });
    // problem is still empty when the transaction itself failed and not a step inside it; the
    // code's general text is used then.
    if (err != px::ERROR_SUCCESS)
        return Fail(problem.empty() ? px::RegistryErrorText(err) : problem);
    return WriteOut(out) ? 0 : Fail("cannot write the output");
}

// An odd number of digits or a stray character is refused. Empty text is accepted and gives no
// bytes.
bool ParseBinary(const std::string& text, std::vector<std::uint8_t>* bytes)
{
    std::string digits;
    for (char c : text) {
        // Separators are dropped wherever they stand and do not delimit bytes: "0a,1b,ff" gives
        // three bytes, and "a,b" gives the single byte ab.
        if (c == ',' || c == ' ' || c == ':')
            continue;
        // isxdigit is undefined for negative values, which a plain char above 0x7f can have.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0)
        return false;
    // Touched only once the whole text has passed, so the caller's bytes survive a refusal.
    bytes->clear();
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

int Add(const std::vector<std::string>& args)
{
    // A value needs its name, type and data together; a key alone is just created.
    if (args.size() != 1 && args.size() != 4)
        return Usage("add takes KEY, or KEY VALUE-NAME TYPE DATA");
    std::string path, problem;
    if (!KeyArgument(args[0], &path, &problem))
        return Fail(problem);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // The data is converted before the registry is touched, so a bad type or number does not leave
    // a new key behind.
    if (args.size() == 4) {
        std::string typeName = Upper(args[2]);
        const std::string& text = args[3];
        if (typeName == "REG_DWORD") {
            std::uint32_t v = 0;
            if (!px::ParseUInt32(text, true, &v))
                return Fail("\"" + text + "\" is not a REG_DWORD (decimal or 0x hex, at most 0xffffffff)");
            type = px::REG_DWORD;
            // Lowest byte first, the order ShowData reads back: 0x12a is stored as 2a 01 00 00.
            data = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                    static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        } else if (typeName == "REG_SZ" || typeName == "REG_EXPAND_SZ") {
            type = typeName == "REG_SZ" ? px::REG_SZ : px::REG_EXPAND_SZ;
            data.assign(text.begin(), text.end());
            // Strings are stored with their terminating zero, so empty text becomes one byte and
            // not none.
            data.push_back(0);
        } else if (typeName == "REG_BINARY") {
            if (!ParseBinary(text, &data))
                return Fail("\"" + text + "\" is not hex bytes (like 0a1bff or 0a,1b,ff)");
            type = px::REG_BINARY;
        } else {
            return Usage("unknown type \"" + args[2] + "\" (REG_DWORD, REG_SZ, REG_EXPAND_SZ or REG_BINARY)");
        }
    }
    px::RegKey key;
    std::uint32_t err = px::RegKey::Root().Create(path, key);
    if (err != px::ERROR_SUCCESS)
        return Fail("cannot create " + args[0] + ": " + px::RegistryErrorText(err));
    if (args.size() == 4 && (err = key.SetValue(args[1], type, data)) != px::ERROR_SUCCESS)
        return Fail("cannot set value \"" + args[1] + "\": " + px::RegistryErrorText(err));
    return 0;
}

int Delete(const std::vector<std::string>& args)
{
    if (args.size() < 1 || args.size() > 2)
        return Usage("delete takes KEY and optionally VALUE-NAME");
    std::string path, problem;
    if (!KeyArgument(args[0], &path, &problem))
        return Fail(problem);
    std::uint32_t err;
    // The number of arguments decides, not their content: KEY "" deletes the default value, while
    // KEY alone deletes the key with everything below it.
    if (args.size() == 1) {
        // True for an empty path and for one of backslashes only. Both mean the root, and
        // DeleteTree must not be given that.
        if (path.find_first_not_of('\\') == std::string::npos)
            return Fail("HKEY_LOCAL_MACHINE itself cannot be deleted");
        err = px::RegKey::Root().DeleteTree(path);
        if (err != px::ERROR_SUCCESS)
            return Fail("cannot delete " + args[0] + ": " + px::RegistryErrorText(err));
        return 0;
    }
    // The key is opened and not created here, so deleting a value of a missing key fails and makes
    // nothing.
    px::RegKey key;
    err = px::RegKey::Root().Open(path, key);
    if (err != px::ERROR_SUCCESS)
        return Fail("cannot open " + args[0] + ": " + px::RegistryErrorText(err));
    if ((err = key.DeleteValue(args[1])) != px::ERROR_SUCCESS)
        return Fail("cannot delete value \"" + args[1] + "\": " + px::RegistryErrorText(err));
    return 0;
}

int Export(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return Usage("export takes KEY");
    std::string path, problem;
    if (!KeyArgument(args[0], &path, &problem))
        return Fail(problem);
    std::string text, message;
    // The text is complete before any of it is written, so a failed export puts nothing on
    // standard output.
    if (px::ExportRegFile(path, &text, &message) != px::ERROR_SUCCESS)
        return Fail("cannot export " + args[0] + ": " + message);
    return WriteOut(text) ? 0 : Fail("cannot write the output");
}

// Appends to text. fread returns 0 at the end and on an error alike, so ferror tells which it was;
// what was read before an error stays in text.
bool ReadAll(std::FILE* f, std::string* text)
{
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    return std::ferror(f) == 0;
}

int Import(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return Usage("import takes FILE (or - for standard input)");
    const std::string& file = args[0];
    std::string text;
    if (file == "-") {
        if (!ReadAll(stdin, &text))
            return Fail("cannot read standard input");
    } else {
        // Opened as binary, so the parser gets the bytes unchanged, as they are in the file.
        std::FILE* f = std::fopen(file.c_str(), "rb");
        if (f == nullptr)
            return Fail("cannot open " + file + ": " + std::strerror(errno));
        // The result is kept so that the file is closed on both paths before the failure is
        // reported.
        bool ok = ReadAll(f, &text);
        std::fclose(f);
        if (!ok)
            return Fail("cannot read " + file);
    }
    px::RegFileError error;
    if (!px::ImportRegFile(text, &error)) {
        std::string where = file == "-" ? std::string("<stdin>") : file;
        if (error.line > 0)
            where += ": line " + std::to_string(error.line);
        return Fail(where + ": " + error.message + " (nothing imported)");
    }
    return 0;
}

int Check(const std::vector<std::string>& args)
{
    if (!args.empty())
        return Usage("check takes no arguments");
    const std::string result = px::Registry::CheckIntegrity();
    std::printf("%s: %s\n", px::Registry::DatabasePath().c_str(), result.c_str());
    // Anything but the exact word "ok" counts as damage. The result is printed in both cases, so a
    // script can go by the status alone.
    return result == "ok" ? 0 : 1;
}

// The recovered keys, stored into a scratch registry in a directory of its
// own and exported from there in the .reg form.
std::uint32_t RecoveredRegFile(const px::RegistryRecovery& recovery, std::string* text, std::string* message)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pontrix-recover-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        *message = std::string("cannot make a scratch directory: ") + std::strerror(errno);
        return px::ERROR_REGISTRY_IO_FAILED;
    }
    // From here on the registry of this process is the scratch one: the variable names its
    // directory and Reopen switches over to it. The damaged registry must have been read before
    // this.
    const std::string scratch = pattern;
    ::setenv("PONTRIX_MACHINE", scratch.c_str(), 1);
    px::Registry::Reopen();
    // One transaction takes in all the keys, and a single refused key does not end it.
    std::uint32_t err = px::Registry::RunTransaction([&]() -> std::uint32_t {
        for (const px::RecoveredKey& k : recovery.keys) {
            px::RegKey key;
            std::uint32_t e = px::RegKey::Root().Create(k.path, key);
            if (e != px::ERROR_SUCCESS)
                continue; // a name the registry does not take: left out
            for (const px::RecoveredValue& v : k.values)
                key.SetValue(v.name, v.type, v.data);
        }
        return px::ERROR_SUCCESS;
    });
    // The empty path exports the whole tree below HKEY_LOCAL_MACHINE.
    if (err == px::ERROR_SUCCESS)
        err = px::ExportRegFile("", text, message);
    else
        *message = px::RegistryErrorText(err);
    // The database is closed before its directory is removed. PONTRIX_MACHINE keeps naming that
    // directory, so nothing may use the registry after this function.
    px::Registry::Close();
    // With an error code remove_all does not throw, and a directory left behind does not change
    // the result.
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return err;
}

int Recover(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return Usage("recover takes FILE.reg (the file to write)");
    // Taken first, because RecoveredRegFile points the registry elsewhere and the messages below
    // still have to name the damaged file.
    const std::string database = px::Registry::DatabasePath();
    px::RegistryRecovery recovery;
    if (!px::RecoverRegistryFile(database, &recovery))
        return Fail("nothing can be read from " + database + ": " + recovery.error);
    std::string text, message;
    // The text is formed before the output file is opened: "wb" empties an existing file, which a
    // failure here leaves as it was.
    if (RecoveredRegFile(recovery, &text, &message) != px::ERROR_SUCCESS)
        return Fail("cannot form the .reg text: " + message);
    std::FILE* f = std::fopen(args[0].c_str(), "wb");
    if (f == nullptr)
        return Fail("cannot write " + args[0] + ": " + std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that it runs even after a short write. It also reports buffered data
    // that could not be written.
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        return Fail("cannot write " + args[0]);
    std::size_t values = 0;
    for (const px::RecoveredKey& k : recovery.keys)
        values += k.values.size();
    // Left without a line end; one of the two branches below finishes the sentence.
    std::fprintf(stderr, "pontrix-reg: %zu keys and %zu values of %s written to %s", recovery.keys.size(), values,
                 database.c_str(), args[0].c_str());
    if (recovery.lostKeys == 0 && recovery.keysWithLostValues == 0)
        std::fprintf(stderr, "; nothing was lost\n");
    else
        std::fprintf(stderr, "; lost: %zu keys (or runs of keys), values of %zu keys\n", recovery.lostKeys,
                     recovery.keysWithLostValues);
    // Losses are only reported in the text. Status 0 says that the file was written, not that
    // everything was recovered.
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string command;
    // A result of 0 or more is the exit status of a call that is already finished; a negative one
    // means that command is set and work goes on.
    if (int done = px::StartCommandLine(argc, argv, kUsage, true, &command); done >= 0)
        return done;
    // Drops the program name and the command, so that args[0] is the first argument of the command
    // itself.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "query")
        return Query(args);
    if (command == "add")
        return Add(args);
    if (command == "delete")
        return Delete(args);
    if (command == "export")
        return Export(args);
    if (command == "import")
        return Import(args);
    if (command == "check")
        return Check(args);
    if (command == "recover")
        return Recover(args);
    return Usage("unknown command \"" + std::string(argv[1]) + "\"");
}
