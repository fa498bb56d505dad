// The readers of the USER lines, PORT commands and 227 replies, and the
// settings of the FTP and POP3 services.
#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "proxies/ProxyUserLine.h"
#include "proxies/ftp/FTPLineParsers.h"
#include "proxies/ftp/FTPService.h"
#include "proxies/pop3/POP3Service.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

struct UserCase {
    const char* line;
    char separator;
    ProxyUserTarget::Form form;
    const char* user;
    const char* host;
    std::uint32_t port;
};

TEST(ProxyUserLine, Forms)
{
    using F = ProxyUserTarget;
    for (const UserCase& k : {
             UserCase{"USER anonymous@ftpserver\r\n", '@', F::Server, "anonymous", "ftpserver", 21},
             UserCase{"USER joe@office@host:2121\r\n", '@', F::Server, "joe@office", "host", 2121},
             UserCase{"user joe@host:21x  \r\n", '@', F::Server, "joe", "host", 21},   // leading digits
             UserCase{"USERjoe@host\r\n", '@', F::Server, "joe", "host", 21},          // no blank: after 4 characters
             UserCase{"USER joe\r\n", '@', F::NoServer, "joe", "", 0},
             UserCase{"USER joe@host:0\r\n", '@', F::Unusable, "joe", "host", 21},
             UserCase{"USER joe@host:65536\r\n", '@', F::Unusable, "joe", "host", 21},
             UserCase{"USER joe@host:99999999999999999999\r\n", '@', F::Unusable, "joe", "host", 21},
             UserCase{"USER joe@host:\r\n", '@', F::Unusable, "joe", "host", 21},
             UserCase{"USER joe@:21\r\n", '@', F::Unusable, "joe", "", 21},
             UserCase{"USER a#b#mailhost\r\n", '#', F::Server, "a#b", "mailhost", 110},
             UserCase{"USER joe%mailhost:1110\r\n", '%', F::Server, "joe", "mailhost", 1110},
             UserCase{"USER joe%mailhost:65535\r\n", '%', F::Server, "joe", "mailhost", 65535},
             UserCase{"USE", '@', F::NoServer, "", "", 0},
         }) {
        SCOPED_TRACE(k.line);
        ProxyUserTarget t = ParseProxyUserLine(k.line, k.separator, k.separator == '@' ? 21 : 110);
        EXPECT_EQ(t.form, k.form);
        EXPECT_EQ(t.user, k.user);
        EXPECT_EQ(t.host, k.host);
        if (k.form != F::NoServer)
            EXPECT_EQ(t.port, k.port);
    }
}

TEST(FTPLineParsers, PortAndPassiveReplies)
{
    struct Case {
        const char* line;
        bool port;
        bool ok;
        const char* address;
        std::uint32_t number;
    };
    for (const Case& k : {
             Case{"PORT 10,0,0,5,4,1\r\n", true, true, "10.0.0.5", 1025},
             Case{"port  127, 0, 0, 1, 255, 255\r\n", true, true, "127.0.0.1", 65535},
             Case{"PORT 10,0,0,5,4\r\n", true, false, "", 0},
             Case{"PORT 10,0,0,256,4,1\r\n", true, false, "", 0},
             Case{"PORT 10,0,0,5,0,0\r\n", true, false, "", 0},
             Case{"PORT -1,0,0,5,4,1\r\n", true, false, "", 0},
             Case{"PORT\r\n", true, false, "", 0},
             Case{"227 Entering Passive Mode (192,168,1,2,19,137).\r\n", false, true, "192.168.1.2", 5001},
             Case{"227 Entering Passive Mode 192,168,1,2,19,137\r\n", false, true, "192.168.1.2", 5001},
             Case{"227 Entering Passive Mode\r\n", false, false, "", 0},
             Case{"227 (1,2,3,4,5)\r\n", false, false, "", 0},
             Case{"227 (1,2,3,4,5,999)\r\n", false, false, "", 0},
         }) {
        SCOPED_TRACE(k.line);
        FTPHostPort hostPort;
        bool ok = k.port ? ParseFTPPortCommand(k.line, hostPort) : ParseFTPPassiveReply(k.line, hostPort);
        EXPECT_EQ(ok, k.ok);
        if (ok) {
            EXPECT_EQ(hostPort.Address(), k.address);
            EXPECT_EQ(hostPort.Port(), k.number);
        }
    }
}

TEST(ProxyServices, DefaultsRegistryAndArchive)
{
    TempMachine machine;
    CFTPService ftp;
    EXPECT_EQ(ftp.m_Port, 21u);
    EXPECT_EQ(ftp.GetName(), "FTP Proxy server");
    EXPECT_EQ(ftp.GetDescription(), "FTP Proxy server");
    EXPECT_EQ(ftp.GetKind(), 5u);

    CPOP3Service pop3;
    EXPECT_EQ(pop3.m_Port, 110u);
    EXPECT_EQ(pop3.GetName(), "POP3 Proxy server");
    EXPECT_EQ(pop3.GetKind(), 3u);
    EXPECT_EQ(pop3.m_Delimiter, 35u);

    pop3.m_Delimiter = 37;
    pop3.SaveToRegistry("Services\\POP3");
    EXPECT_EQ(ReadDWORD("Services\\POP3", "Delimiter", 0), 37u);
    CPOP3Service loaded;
    loaded.LoadFromRegistry("Services\\POP3");
    EXPECT_EQ(loaded.m_Delimiter, 37u);
    CPOP3Service empty;
    empty.LoadFromRegistry("Services\\Nothing");
    EXPECT_EQ(empty.m_Delimiter, 35u);

    // One byte after the TCP service's fields.
    px::Archive plain = px::Archive::ForStoring();
    static_cast<CTCPService&>(pop3).CTCPService::Serialize(plain);
    px::Archive stored = px::Archive::ForStoring();
    pop3.Serialize(stored);
    ASSERT_EQ(stored.Bytes().size(), plain.Bytes().size() + 1);
    EXPECT_EQ(stored.Bytes().back(), 37);
    px::Archive in = px::Archive::ForLoading(stored.Bytes());
    CPOP3Service back;
    back.Serialize(in);
    EXPECT_EQ(back.m_Delimiter, 37u);
}

std::string ReadSource(const std::string& relative)
{
    std::ifstream in(std::string(PONTRIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The quick start offers both proxies on unprivileged loopback ports.
TEST(ProxyQuickStart, FTPOn2121AndPOP3On1110OnLoopbackOnly)
{
    const std::string config = ReadSource("resources/default-config.reg");
    struct Case {
        const char* key;
        const char* type;
        const char* port;
    };
    for (const Case& k : {Case{"FTP Proxy server", "CFTPService", "00000849"},     // 2121
                          Case{"POP3 Proxy server", "CPOP3Service", "00000456"}}) { // 1110
        SCOPED_TRACE(k.key);
        const std::string header = std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\") +
                                   k.key + "]";
        std::size_t section = config.find(header);
        ASSERT_NE(section, std::string::npos);
        const std::string values = config.substr(section, config.find("\n[", section + 1) - section);
        EXPECT_NE(values.find(std::string("\"ServiceType\"=\"") + k.type + "\"\n"), std::string::npos);
        EXPECT_NE(values.find(std::string("\"PortNumber\"=dword:") + k.port + "\n"), std::string::npos);
        EXPECT_NE(values.find("\"SpecifiedInterfaceAddress\"=dword:00000001\n"), std::string::npos);
        EXPECT_NE(values.find("\"InterfaceAddress\"=\"127.0.0.1\"\n"), std::string::npos);
    }
    const std::string readme = ReadSource("README.md");
    EXPECT_NE(readme.find("lftp -u 'anonymous@ftp.example.org' -p 2121 127.0.0.1"), std::string::npos);
    EXPECT_NE(readme.find("pop3://joe%23mail.example.org:secret@127.0.0.1:1110/"), std::string::npos);
}

} // namespace
