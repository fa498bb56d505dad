// The reader of the USER line with which a client of the FTP or the POP3
// proxy names its server: "USER user<separator>host" or "USER
// user<separator>host:port" ('@' for FTP, the service's delimiter for
// POP3). It takes text straight from the network and never reads past it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ProxyUserTarget {
    enum Form {
        Server,   // the separator names a server
        NoServer, // no separator: the whole argument is the user
        Unusable, // an empty host, or a port of 0, above 65535 or without digits
    };
    Form form = Unusable;
    std::string argument; // the text after the command word
    std::string user;
    std::string host;
    std::uint32_t port = 0;
};

// The argument is the text after the first blank or, without one, after the
// first four characters; trailing white space is not part of it. The last
// separator splits user and server, the first ':' after it the port (its
// leading digits; defaultPort without ':').
ProxyUserTarget ParseProxyUserLine(std::string_view line, char separator, std::uint32_t defaultPort);

// The text with trailing blanks, tabs, CRs and LFs removed.
std::string_view TrimLineEnd(std::string_view text);
