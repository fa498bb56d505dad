/*
 * Translates between .reg text and the registry. On import the text is cut into lines, a one-pass
 * parser turns them into a list of changes, and only a list parsed to its end is applied, inside
 * one transaction; a syntax error therefore touches no key. The list is ordered: each value change
 * works on the key that the nearest section before it created. Export walks a key and its subkeys
 * in one transaction and picks for each value a form that the parser reads back to the same type
 * and bytes.
 */
#include "platform/RegFile.h"

#include "platform/Registry.h"

#include <cstdio>

namespace px {
namespace {

const char* const kHeader5 = "Windows Registry Editor Version 5.00";
const char* const kHeader4 = "REGEDIT4";
const char* const kRootName = "HKEY_LOCAL_MACHINE";

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string TrimLeft(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size() && IsSpace(s[i]))
        ++i;
    return s.substr(i);
}

std::string TrimRight(const std::string& s)
{
    std::size_t n = s.size();
    while (n > 0 && IsSpace(s[n - 1]))
        --n;
    return s.substr(0, n);
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && FoldRegistryName(a) == FoldRegistryName(b);
}

// pos must not exceed s.size(): the subtraction is unsigned and would wrap. Checking the remaining
// length first also keeps a short text from matching.
bool StartsWithNoCase(const std::string& s, std::size_t pos, const std::string& prefix)
{
    return s.size() - pos >= prefix.size() && EqualsNoCase(s.substr(pos, prefix.size()), prefix);
}

// Gives -1 for any other character, so callers use it both to test a digit and to read it.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsTextType(std::uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == 7; }

// Text types travel as UTF-16LE in version 5.00 files; our texts are bytes.
bool Narrow(std::vector<std::uint8_t>* data)
{
    // Each pair must be a byte followed by zero: 41 00 gives 41, while 41 01 or an odd length
    // fails. The input is replaced only on success.
    if (data->size() % 2 != 0)
        return false;
    std::vector<std::uint8_t> out;
    out.reserve(data->size() / 2);
    for (std::size_t i = 0; i < data->size(); i += 2) {
        if ((*data)[i + 1] != 0)
            return false;
        out.push_back((*data)[i]);
    }
    *data = std::move(out);
    return true;
}

// The exact inverse of Narrow: 41 42 becomes 41 00 42 00.
std::vector<std::uint8_t> Widen(const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(b);
        out.push_back(0);
    }
    return out;
}

// Splits into lines (LF or CRLF); a UTF-16LE file is narrowed first.
bool SplitLines(const std::string& raw, std::vector<std::string>* lines, RegFileError* error)
{
    // The byte order mark decides: FF FE means UTF-16LE and EF BB BF is dropped; without one the
    // text is taken as bytes.
    std::string text = raw;
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
        std::vector<std::uint8_t> bytes(text.begin() + 2, text.end());
        if (!Narrow(&bytes)) {
            error->line = 0;
            error->message = "the UTF-16 file holds characters that are not single bytes";
            return false;
        }
        text.assign(bytes.begin(), bytes.end());
    } else if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    std::size_t start = 0;
    // Stopping at the text's size means a final line break adds no empty line: "a" LF "b" LF gives
    // two lines. An empty text gives none, which Run rejects.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines->push_back(std::move(line));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

// A quoted name or text starting at s[pos] == '"'; pos ends after the quote.
bool ParseQuoted(const std::string& s, std::size_t* pos, std::string* out, std::string* message)
{
    // Reads up to the first quote that no backslash escapes: "a\"b" gives a"b. pos moves only on
    // success, while out may hold a partial text after a failure.
    std::size_t i = *pos + 1;
    out->clear();
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size()) {
                break;
            }
            char next = s[i + 1];
            if (next != '\\' && next != '"') {
                *message = std::string("unknown escape \"\\") + next + "\" in a quoted text (write \\\\ for a backslash)";
                return false;
            }
            out->push_back(next);
            i += 2;
            continue;
        }
        out->push_back(c);
        ++i;
    }
    *message = "missing closing quote";
    return false;
}

// Only blanks, or a comment, may follow a complete value.
bool RestIsEmpty(const std::string& s, std::size_t pos)
{
    std::string rest = TrimLeft(s.substr(pos));
    return rest.empty() || rest[0] == ';';
}

// "01,2f,..." -> bytes.
bool ParseHexList(const std::string& list, std::vector<std::uint8_t>* out)
{
    out->clear();
    std::string s = TrimRight(TrimLeft(list));
    // An empty list is valid and gives a value of no bytes.
    if (s.empty())
        return true;
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && IsSpace(s[i]))
            ++i;
        int value = 0, digits = 0;
        // Up to three digits are read so that a third one is noticed and refused below: "7" gives
        // 07, "123" fails.
        while (i < s.size() && digits < 3 && HexDigit(s[i]) >= 0) {
            value = value * 16 + HexDigit(s[i]);
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 2)
            return false;
        out->push_back(static_cast<std::uint8_t>(value));
        while (i < s.size() && IsSpace(s[i]))
            ++i;
        if (i == s.size())
            return true;
        if (s[i] != ',')
            return false;
        // After a comma another byte must follow: "01," comes round with no digits and fails.
        ++i;
    }
}

// Makes a single pass over the lines, with index_ as the cursor and the latest key line as context
// for the value lines under it. Changes are appended to the caller's list as they are recognised,
// so after a failure that list is incomplete. The first failure stops the run, with its line and
// message stored in the error record.
class Parser {
public:
    Parser(std::vector<std::string> lines, std::vector<RegFileChange>* changes, RegFileError* error)
        : lines_(std::move(lines)), changes_(changes), error_(error)
    {
    }

    bool Run()
    {
        if (lines_.empty())
            return Fail(1, "empty file: expected \"" + std::string(kHeader5) + "\"");
        // Trailing blanks are forgiven, but the header's case and spelling must match. It also
        // decides how text types in hex lists are read.
        std::string header = TrimRight(lines_[0]);
        if (header == kHeader5) {
            wide_ = true;
        } else if (header == kHeader4) {
            wide_ = false;
        } else {
            return Fail(1, "not a registry file: expected \"" + std::string(kHeader5) + "\" or \"" +
                               kHeader4 + "\"");
        }
        // Hex moves index_ on when a list continues, so this loop resumes after the last line
        // used.
        for (index_ = 1; index_ < lines_.size(); ++index_) {
            std::string line = TrimLeft(lines_[index_]);
            if (line.empty() || line[0] == ';')
                continue;
            if (!(line[0] == '[' ? Section(line) : Value(line)))
                return false;
        }
        return true;
    }

private:
    int LineNo() const { return static_cast<int>(index_) + 1; }

    bool Fail(int line, const std::string& message)
    {
        error_->line = line;
        error_->message = message;
        return false;
    }

    bool Section(const std::string& raw)
    {
        std::string line = TrimRight(raw);
        // The last bracket closes the line, so a key name may itself contain one: [HKLM\a]b] names
        // the key a]b.
        std::size_t close = line.rfind(']');
        if (close == std::string::npos)
            return Fail(LineNo(), "key line without closing \"]\"");
        if (!RestIsEmpty(line, close + 1))
            return Fail(LineNo(), "unexpected text after \"]\"");
        std::string name = line.substr(1, close - 1);
        // A minus right after the bracket marks deletion: [-HKLM\Old] becomes a DeleteTree of Old.
        bool remove = !name.empty() && name[0] == '-';
        if (remove)
            name.erase(0, 1);
        std::string path;
        if (!ParseMachineKeyName(name, &path))
            return Fail(LineNo(), "\"" + name + "\" is not a key of " + kRootName);
        // A path of nothing but backslashes is the root too, just as an empty one.
        if (remove && path.find_first_not_of('\\') == std::string::npos)
            return Fail(LineNo(), std::string("cannot delete ") + kRootName);
        RegFileChange change;
        change.kind = remove ? RegFileChange::Kind::DeleteTree : RegFileChange::Kind::CreateKey;
        change.line = LineNo();
        change.keyPath = path;
        changes_->push_back(std::move(change));
        // The state for the value lines that follow. A deleted key takes none, which keeps a value
        // change from reaching ApplyRegFile without a key created for it.
        inSection_ = true;
        inDeletion_ = remove;
        currentKey_ = path;
        return true;
    }

    bool Value(const std::string& line)
    {
        int lineNo = LineNo();
        if (!inSection_)
            return Fail(lineNo, "value line before the first key line");
        if (inDeletion_)
            return Fail(lineNo, "value line in a key deletion ([-...]) section");
        std::string name, message;
        std::size_t pos = 0;
        // An @ leaves name empty, which stands for the key's default value; WriteValue turns an
        // empty name back into @.
        if (line[0] == '@') {
            pos = 1;
        } else if (line[0] == '"') {
            if (!ParseQuoted(line, &pos, &name, &message))
                return Fail(lineNo, "value name: " + message);
        } else {
            return Fail(lineNo, "expected a key line \"[...]\", a value line \"\\\"Name\\\"=...\" or \"@=...\"");
        }
        while (pos < line.size() && IsSpace(line[pos]))
            ++pos;
        if (pos >= line.size() || line[pos] != '=')
            return Fail(lineNo, "expected \"=\" after the value name");
        ++pos;
        while (pos < line.size() && IsSpace(line[pos]))
            ++pos;

        RegFileChange change;
        change.line = lineNo;
        change.keyPath = currentKey_;
        change.valueName = name;
        change.kind = RegFileChange::Kind::SetValue;
        if (pos < line.size() && line[pos] == '-') {
            if (!RestIsEmpty(line, pos + 1))
                return Fail(lineNo, "unexpected text after \"-\"");
            change.kind = RegFileChange::Kind::DeleteValue;
        } else if (pos < line.size() && line[pos] == '"') {
            std::string text;
            if (!ParseQuoted(line, &pos, &text, &message))
                return Fail(lineNo, "text value: " + message);
            if (!RestIsEmpty(line, pos))
                return Fail(lineNo, "unexpected text after the closing quote");
            change.type = REG_SZ;
            change.data.assign(text.begin(), text.end());
            // The quoted form leaves out the terminator, which the stored bytes carry: "ab"
            // becomes 61 62 00.
            change.data.push_back(0);
        } else if (StartsWithNoCase(line, pos, "dword:")) {
            pos += 6;
            std::uint32_t value = 0;
            int digits = 0;
            while (pos < line.size() && HexDigit(line[pos]) >= 0) {
                // Eight hex digits fill 32 bits, so a ninth is refused before it can overflow
                // value.
                if (++digits > 8)
                    return Fail(lineNo, "dword value with more than 8 hex digits");
                value = value * 16 + static_cast<std::uint32_t>(HexDigit(line[pos]));
                ++pos;
            }
            if (digits == 0 || !RestIsEmpty(line, pos))
                return Fail(lineNo, "malformed dword value (expected dword:hhhhhhhh)");
            change.type = REG_DWORD;
            // Least significant byte first: dword:1f gives 1f 00 00 00.
            change.data = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        } else if (StartsWithNoCase(line, pos, "hex")) {
            if (!Hex(line, pos + 3, &change))
                return false;
        } else {
            return Fail(lineNo, "unknown value form (expected \"text\", dword:, hex:, hex(N): or -)");
        }
        changes_->push_back(std::move(change));
        return true;
    }

    // hex:... or hex(N):..., with continuation lines.
    bool Hex(const std::string& line, std::size_t pos, RegFileChange* change)
    {
        // Taken before any continuation is read, so errors name the line where the value starts.
        int lineNo = LineNo();
        std::uint32_t type = REG_BINARY;
        if (pos < line.size() && line[pos] == '(') {
            ++pos;
            // The type in brackets is read as hex: hex(b) is type 11.
            std::uint32_t value = 0;
            int digits = 0;
            while (pos < line.size() && HexDigit(line[pos]) >= 0) {
                if (++digits > 8)
                    return Fail(lineNo, "value type in hex(N) with more than 8 hex digits");
                value = value * 16 + static_cast<std::uint32_t>(HexDigit(line[pos]));
                ++pos;
            }
            if (digits == 0 || pos >= line.size() || line[pos] != ')')
                return Fail(lineNo, "malformed value type (expected hex(N): with N in hex)");
            ++pos;
            type = value;
        }
        if (pos >= line.size() || line[pos] != ':')
            return Fail(lineNo, "expected \":\" after hex");
        ++pos;
        // Join continuation lines: a trailing "\" carries the list on.
        std::string list;
        std::string part = line.substr(pos);
        while (true) {
            // A comment is cut before the test for the backslash, so a backslash inside it does
            // not continue the list, while one standing before the semicolon does.
            std::string trimmed = TrimRight(part);
            std::size_t semicolon = trimmed.find(';');
            if (semicolon != std::string::npos)
                trimmed = TrimRight(trimmed.substr(0, semicolon));
            if (trimmed.empty() || trimmed.back() != '\\') {
                list += trimmed;
                break;
            }
            // The lines "01,\" and "  02" join to "01,02".
            trimmed.pop_back();
            list += trimmed;
            if (index_ + 1 >= lines_.size())
                return Fail(lineNo, "hex list continued past the end of the file");
            ++index_;
            part = TrimLeft(lines_[index_]);
        }
        if (!ParseHexList(list, &change->data))
            return Fail(lineNo, "malformed hex list (expected bytes like 0a,ff,00)");
        // REGEDIT4 files hold these types as single bytes already, so only version 5.00 lists are
        // narrowed.
        if (wide_ && IsTextType(type) && !Narrow(&change->data))
            return Fail(lineNo, "text in hex(" + HexText(type) + ") is not UTF-16LE of single-byte characters");
        change->type = type;
        return true;
    }

    static std::string HexText(std::uint32_t v)
    {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", v);
        return buf;
    }

    std::vector<std::string> lines_;
    std::vector<RegFileChange>* changes_;
    RegFileError* error_;
    std::size_t index_ = 0;
    bool wide_ = true;
    bool inSection_ = false;
    bool inDeletion_ = false;
    std::string currentKey_;
};

// ---- writing ----

std::string Quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ that a quoted text gives back exactly: one line, one terminator.
bool IsPlainText(const std::vector<std::uint8_t>& data)
{
    if (data.empty() || data.back() != 0)
        return false;
    // The terminator itself is left out of the loop. A zero or line break before it would not
    // survive the quoted form, so such data goes out as a hex list.
    for (std::size_t i = 0; i + 1 < data.size(); ++i)
        if (data[i] == 0 || data[i] == '\r' || data[i] == '\n')
            return false;
    return true;
}

void AppendHexList(std::string* out, std::string prefix, const std::vector<std::uint8_t>& data)
{
    static const char digits[] = "0123456789abcdef";
    const std::size_t width = 80; // including the trailing backslash
    std::string line = std::move(prefix);
    for (std::size_t i = 0; i < data.size(); ++i) {
        bool last = i + 1 == data.size();
        // Keeps the lines within 80 characters. A continuation starts at 2 and each byte with its
        // comma adds 3: after 25 bytes it is 77, and 77 + 4 exceeds 80, so the line is broken and
        // its backslash makes it 78. A last byte needs neither comma nor backslash and still fits
        // as the 26th, giving 79. A prefix that is already too long is written whole, with the
        // list starting on the next line.
        std::size_t need = last ? 2 : 4; // "xx" or "xx," plus room for "\"
        if (line.size() + need > width) {
            *out += line + "\\\r\n";
            line = "  ";
        }
        line.push_back(digits[data[i] >> 4]);
        line.push_back(digits[data[i] & 15]);
        if (!last)
            line.push_back(',');
    }
    *out += line + "\r\n";
}

std::uint32_t WriteValue(std::string* out, const std::string& name, std::uint32_t type,
                         const std::vector<std::uint8_t>& data, std::string* message)
{
    // The parser works line by line, so a name across two lines could not be read back.
    if (name.find_first_of("\r\n") != std::string::npos) {
        *message = "value name " + Quote(name) + " holds a line break and cannot be exported";
        return ERROR_INVALID_PARAMETER;
    }
    std::string lhs = (name.empty() ? std::string("@") : Quote(name)) + "=";
    // A REG_DWORD of another length goes to the hex(N) form, which keeps its bytes and length;
    // dword: stands for exactly four bytes.
    if (type == REG_DWORD && data.size() == 4) {
        char buf[16];
        std::uint32_t v = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                          static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
        std::snprintf(buf, sizeof buf, "%08x", v);
        *out += lhs + "dword:" + buf + "\r\n";
    } else if (type == REG_SZ && IsPlainText(data)) {
        *out += lhs + Quote(std::string(data.begin(), data.end() - 1)) + "\r\n";
    } else if (type == REG_BINARY) {
        AppendHexList(out, lhs + "hex:", data);
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", type);
        // Widened because the export carries the version 5.00 header, under which Hex narrows text
        // types again.
        AppendHexList(out, lhs + buf, IsTextType(type) ? Widen(data) : data);
    }
    return ERROR_SUCCESS;
}

// Writes the key's section, its values, a blank line and then each subkey the same way, parents
// before children. A key without values still gets its section line, so an import creates it. The
// text grows in out; after a failure it is partial, and ExportRegFile does not hand it on.
std::uint32_t WriteKey(std::string* out, const RegKey& key, const std::string& fullName,
                       std::string* message)
{
    *out += "[" + fullName + "]\r\n";
    std::uint32_t err;
    for (std::uint32_t i = 0;; ++i) {
        std::string name;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        err = key.EnumValue(i, &name, &type, &data);
        if (err == ERROR_NO_MORE_ITEMS)
            break;
        if (err != ERROR_SUCCESS)
            return err;
        if ((err = WriteValue(out, name, type, data, message)) != ERROR_SUCCESS)
            return err;
    }
    *out += "\r\n";
    std::vector<std::string> children;
    if ((err = key.SubKeyNames(&children)) != ERROR_SUCCESS)
        return err;
    for (const std::string& child : children) {
        RegKey sub;
        if ((err = key.Open(child, sub)) != ERROR_SUCCESS)
            return err;
        if ((err = WriteKey(out, sub, fullName + "\\" + child, message)) != ERROR_SUCCESS)
            return err;
    }
    return ERROR_SUCCESS;
}

} // namespace

// Strips the root in either spelling, without regard to case: HKLM\Software gives Software, HKLM
// alone gives an empty path, and HKLMX is refused since neither the end nor a backslash follows
// the root. path is left alone on failure.
bool ParseMachineKeyName(const std::string& text, std::string* path)
{
    for (const char* rootName : {kRootName, "HKLM"}) {
        const std::string root = rootName;
        if (!StartsWithNoCase(text, 0, root))
            continue;
        if (text.size() == root.size()) {
            path->clear();
            return true;
        }
        if (text[root.size()] == '\\') {
            *path = text.substr(root.size() + 1);
            return true;
        }
    }
    return false;
}

// Opens the path one level at a time and asks each key for its stored name, so the caller's
// spelling is replaced level by level. fullName is set only when every level could be opened and
// named.
std::uint32_t StoredKeyName(const std::string& keyPath, std::string* fullName)
{
    std::string name = kRootName;
    RegKey walk = RegKey::Root();
    std::size_t start = 0;
    while (start <= keyPath.size()) {
        std::size_t end = keyPath.find('\\', start);
        if (end == std::string::npos)
            end = keyPath.size();
        if (end > start) {
            RegKey next;
            std::string stored;
            std::uint32_t err = walk.Open(keyPath.substr(start, end - start), next);
            if (err == ERROR_SUCCESS)
                err = next.QueryName(&stored);
            if (err != ERROR_SUCCESS)
                return err;
            name += "\\" + stored;
            walk = next;
        }
        start = end + 1;
    }
    *fullName = std::move(name);
    return ERROR_SUCCESS;
}

// error must not be null here, unlike in ApplyRegFile and ImportRegFile, since failures are
// written straight through it. changes is replaced only when the whole text parses.
bool ParseRegFile(const std::string& text, std::vector<RegFileChange>* changes, RegFileError* error)
{
    std::vector<std::string> lines;
    std::vector<RegFileChange> result;
    if (!SplitLines(text, &lines, error))
        return false;
    Parser parser(std::move(lines), &result, error);
    if (!parser.Run())
        return false;
    *changes = std::move(result);
    return true;
}

bool ApplyRegFile(const std::vector<RegFileChange>& changes, RegFileError* error)
{
    RegFileError failure;
    std::uint32_t result = Registry::RunTransaction([&]() -> std::uint32_t {
        // Key lines set this and value lines use it, so the changes must run in file order.
        RegKey current;
        for (const RegFileChange& change : changes) {
            std::uint32_t err = ERROR_SUCCESS;
            std::string what;
            switch (change.kind) {
            case RegFileChange::Kind::CreateKey:
                err = RegKey::Root().Create(change.keyPath, current);
                what = "cannot create key";
                break;
            case RegFileChange::Kind::DeleteTree:
                // Closed first, as the open key may lie in the tree about to go.
                current.Close();
                // Deleting what is not there counts as done, here and for values, so a missing
                // target does not stop the import.
                err = RegKey::Root().DeleteTree(change.keyPath);
                if (err == ERROR_FILE_NOT_FOUND)
                    err = ERROR_SUCCESS;
                what = "cannot delete key";
                break;
            case RegFileChange::Kind::SetValue:
                err = current.SetValue(change.valueName, change.type, change.data);
                what = "cannot set value " + (change.valueName.empty() ? std::string("@") : Quote(change.valueName));
                break;
            case RegFileChange::Kind::DeleteValue:
                err = current.DeleteValue(change.valueName);
                if (err == ERROR_FILE_NOT_FOUND)
                    err = ERROR_SUCCESS;
                what = "cannot delete value " + (change.valueName.empty() ? std::string("@") : Quote(change.valueName));
                break;
            }
            if (err != ERROR_SUCCESS) {
                // Recorded here because the transaction returns just a code, with neither line nor
                // text.
                failure.line = change.line;
                failure.message = what + ": " + RegistryErrorText(err);
                return err;
            }
        }
        return ERROR_SUCCESS;
    });
    if (result == ERROR_SUCCESS)
        return true;
    // An empty message means that no single change failed, so the error came from the transaction
    // itself.
    if (failure.message.empty()) {
        failure.line = 0;
        failure.message = "the changes could not be saved: " + RegistryErrorText(result);
    }
    if (error != nullptr)
        *error = failure;
    return false;
}

bool ImportRegFile(const std::string& text, RegFileError* error)
{
    std::vector<RegFileChange> changes;
    RegFileError local;
    RegFileError* err = error != nullptr ? error : &local;
    return ParseRegFile(text, &changes, err) && ApplyRegFile(changes, err);
}

std::uint32_t ExportRegFile(const std::string& keyPath, std::string* text, std::string* message)
{
    std::string out = std::string(kHeader5) + "\r\n\r\n";
    std::string localMessage;
    std::string* msg = message != nullptr ? message : &localMessage;
    // Inside one transaction: the file shows one moment of the registry.
    std::uint32_t err = Registry::RunTransaction([&]() -> std::uint32_t {
        RegKey key;
        std::uint32_t e = RegKey::Root().Open(keyPath, key);
        if (e != ERROR_SUCCESS) {
            *msg = "cannot open key: " + RegistryErrorText(e);
            return e;
        }
        // The section names show the stored case of every level.
        std::string fullName;
        if ((e = StoredKeyName(keyPath, &fullName)) != ERROR_SUCCESS) {
            *msg = "cannot open key: " + RegistryErrorText(e);
            return e;
        }
        e = WriteKey(&out, key, fullName, msg);
        if (e != ERROR_SUCCESS && msg->empty())
            *msg = RegistryErrorText(e);
        return e;
    });
    // text is written only after the transaction has succeeded, so a failed export leaves the
    // caller's text as it was.
    if (err == ERROR_SUCCESS && text != nullptr)
        *text = std::move(out);
    else if (err != ERROR_SUCCESS && msg->empty())
        *msg = RegistryErrorText(err);
    return err;
}

} // namespace px
