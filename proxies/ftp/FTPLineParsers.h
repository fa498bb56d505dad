// The readers of the data-connection lines the FTP proxy rewrites: the PORT
// command of a client and the 227 reply of a server. They take text
// straight from the network and never read past it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Six numbers of an FTP host-port: four address bytes, the port's high and low byte.
struct FTPHostPort {
    std::array<unsigned, 6> numbers{};
    std::string Address() const; // "a.b.c.d"
    std::uint32_t Port() const { return numbers[4] * 256 + numbers[5]; }
};

// "PORT a,b,c,d,p1,p2": the command word, blanks, then six decimal numbers
// separated by commas (blanks allowed before each). False unless all six are
// there, each at most 255, and the port is not 0.
bool ParseFTPPortCommand(std::string_view line, FTPHostPort& out);

// "227 text (a,b,c,d,p1,p2)": the six numbers after the first '(' or, for a
// server that leaves the parentheses out, from the first digit after the
// code. The same bounds as PORT.
bool ParseFTPPassiveReply(std::string_view line, FTPHostPort& out);
