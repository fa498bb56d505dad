// What FTP over HTTP reads from an FTP server, as plain functions: reply
// lines, the 227 reply's port, and the lines of a LIST answer.
#pragma once

#include <cstdint>
#include <string>

// One line of a reply: "123 text", "123-text" (a multi-line reply goes on)
// or a line without a code (inside a multi-line reply).
struct FTPReplyLine {
    bool hasCode = false;
    std::uint32_t code = 0;
    bool continues = false; // the fourth character is "-"
};
FTPReplyLine ClassifyFTPReplyLine(const std::string& line);

// The port of a 227 reply "... (h1,h2,h3,h4,p1,p2)"; false without all six
// numbers or with one beyond a byte. The host part is not used.
bool ParsePassiveReply(const std::string& line, std::uint16_t& port);

// One line of a listing (without its line end). False for a line that shows
// nothing: empty, beginning with "total" (any case), or without a space.
// Directories: "<dir>" anywhere (DOS style) or a first "d"; a link (first
// "l") counts as one and is cut before " -> target". The name is the text
// after the last space, the details the text before it with "<" and ">"
// turned into '"'.
struct FTPListingEntry {
    std::string name;
    std::string details;
    bool directory = false;
};
bool ParseListingLine(const std::string& line, FTPListingEntry& entry);
