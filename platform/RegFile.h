// The .reg text form of the registry, as regedit reads and writes it.
//
//     Windows Registry Editor Version 5.00
//
//     [HKEY_LOCAL_MACHINE\SOFTWARE\Orlo Software\Pontrix 2\Settings]
//     @="default value"
//     "Port"=dword:00001f90
//     "Name"="text with \\ and \" escaped"
//     "Rate"=hex:00,00,00,00,00,00,f0,3f
//     "Path"=hex(2):25,00,54,00,4d,00,50,00,25,00,00,00
//     "Gone"=-
//
//     [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]
//
// Reading: the header "Windows Registry Editor Version 5.00" or "REGEDIT4" on
// the first line (a UTF-8 byte order mark is skipped; a UTF-16LE file with its
// byte order mark is narrowed first); CRLF or LF line ends; blank lines and
// lines starting with ";" are ignored; a value may be followed by a ";"
// comment. Only HKEY_LOCAL_MACHINE (also "HKLM") keys, any letter case.
// "dword:" takes 1 to 8 hex digits. Hex lists are bytes of 1 or 2 hex digits
// separated by commas and may continue on the next line after a trailing "\".
// hex(N) is a value of type N (hex); for the text types 1, 2 and 7 the bytes
// are UTF-16LE in a version 5.00 file (each character must be below 0x100;
// it becomes one byte) and single bytes in a REGEDIT4 file. In quoted names
// and texts only \\ and \" are escapes; any other backslash is an error.
// A value line belongs to the last [KEY] section; inside a [-KEY] section it
// is an error.
//
// Writing: the 5.00 header, a blank line, then every key of the tree in
// enumeration order (a key before its sub-keys), each as its section line,
// its values in enumeration order and a blank line. REG_DWORD of 4 bytes as
// dword: with 8 lower-case hex digits; REG_SZ that is one line of text with
// its terminator as a quoted text; REG_BINARY as hex:; every other value as
// hex(N): (the text types widened to UTF-16LE). Hex lists are wrapped after the
// comma that keeps a line within 80 columns including the trailing "\";
// continuation lines start with two spaces. Lines end in CRLF. The same
// registry contents always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace px {

// "HKEY_LOCAL_MACHINE\X\Y" or "HKLM\X\Y" (any case) -> "X\Y"; the bare
// root name -> "". False for any other text.
bool ParseMachineKeyName(const std::string& text, std::string* path);

// "HKEY_LOCAL_MACHINE\..." with the stored case of every level of keyPath
// (below HKEY_LOCAL_MACHINE); ERROR_FILE_NOT_FOUND when a level is missing.
std::uint32_t StoredKeyName(const std::string& keyPath, std::string* fullName);

struct RegFileError {
    int line = 0;        // 1-based; 0 when no line is to blame
    std::string message; // without the line number
};

// One change a .reg file asks for, in file order.
struct RegFileChange {
    enum class Kind { CreateKey, DeleteTree, SetValue, DeleteValue };
    Kind kind = Kind::CreateKey;
    int line = 0;
    std::string keyPath;   // below HKEY_LOCAL_MACHINE
    std::string valueName; // SetValue, DeleteValue
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// Reads a whole file; false with the first fault (nothing is returned then).
bool ParseRegFile(const std::string& text, std::vector<RegFileChange>* changes, RegFileError* error);

// Applies the changes in one transaction: all of them, or on the first
// failure none (error names the line). Deleting a missing key or value is
// not a failure.
bool ApplyRegFile(const std::vector<RegFileChange>& changes, RegFileError* error);

// ParseRegFile and ApplyRegFile.
bool ImportRegFile(const std::string& text, RegFileError* error);

// The key at keyPath (below HKEY_LOCAL_MACHINE, any case) with everything
// below it, as of one moment. ERROR_SUCCESS, or the registry error with a
// message (a value name with a line break cannot be written).
std::uint32_t ExportRegFile(const std::string& keyPath, std::string* text, std::string* message);

} // namespace px
