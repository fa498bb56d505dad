// pontrix-admin's link to the engine: the connection and login through the
// engine's own client library (CAdminClient), the password sources, the
// exit codes, and the command helpers every subcommand uses.
#pragma once

#include "remote/AdminClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace admin {

// Exit codes: each failure its own, so that scripts can tell them apart.
enum Exit : int {
    kOk = 0,
    kFailed = 1,       // the engine could not carry the command out (reply 4)
    kRefused = 2,      // the engine refused the command (reply 2)
    kLoginRefused = 3, // wrong user or password, not allowed, password to change
    kLinkError = 4,    // no connection, or the link broke
    kUsage = 64,       // bad arguments or input file
};

// A failure that ends the program with its exit code and message.
struct Failure : std::runtime_error {
    Failure(Exit code, const std::string& message) : std::runtime_error(message), exit(code) {}
    Exit exit;
};

struct LinkOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 808;
    std::string user = "Administrator";
    std::string passwordFile;
    bool json = false;
};

// The administrator's password: --password-file (its first line), else
// PONTRIX_ADMIN_PASSWORD, else a prompt on the terminal (echo off).
std::string ReadPassword(const LinkOptions& options);
// A new password: the file's first line, else PONTRIX_ADMIN_NEW_PASSWORD,
// else two prompts that must agree; empty file name and no variable and no
// terminal: Failure kUsage.
std::string ReadNewPassword(const std::string& file, bool prompt);
std::string FirstLineOf(const std::string& path);

class Link {
public:
    explicit Link(LinkOptions options);

    // Connects and logs in. allowPasswordChange: a login that must change
    // the password first is taken (for passwd); otherwise it is a Failure.
    void Open(bool allowPasswordChange = false);
    bool MustChangePassword() const { return m_mustChange; }
    const LinkOptions& Options() const { return m_options; }
    const std::string& Password() const { return m_password; }
    CAdminClient& Client() { return m_client; }

    // Runs a command (with its exchange after reply 1); a refusal or a
    // failure becomes a Failure with the command's name.
    void Run(const CPXRCPMessage& command, const std::function<void()>& exchange = {});
    // A listing command: its queued results of resultType, in order.
    std::vector<CAdminNotification> List(const CPXRCPMessage& command, std::uint16_t resultType,
                                         const std::function<void()>& exchange = {});
    // Every queued message the last command left (alerts, login messages).
    std::vector<CAdminNotification> TakePending();

private:
    void Check(std::uint16_t reply, const CPXRCPMessage& command);

    LinkOptions m_options;
    std::string m_password;
    CAdminClient m_client;
    bool m_mustChange = false;
};

// Runs body, turning the failures of the link and the engine into exit
// codes (the message to standard error).
int Guarded(const std::function<int()>& body);

} // namespace admin
