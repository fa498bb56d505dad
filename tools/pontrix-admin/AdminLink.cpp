/*
 * Ties the admin tool to a running engine. The password helpers settle on one source, Link::Open
 * uses the result to connect and log in, and Run and List then send commands over the same
 * CAdminClient. Open has to come first, because the others work on the connection it makes.
 * Trouble travels as a Failure or as a library exception, and Guarded turns either into a message
 * on standard error and an exit code.
 */
#include "AdminLink.h"

#include "net/X1SocketException.h"
#include "platform/Exceptions.h"
#include "remote/RemoteCommand.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace admin {

std::string FirstLineOf(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw Failure(kUsage, "cannot read " + path);
    std::string line;
    std::getline(in, line);
    // getline drops only the line feed, so a file with Windows line ends would leave a carriage
    // return in the password: "abc\r\n" must give "abc".
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

namespace {

std::string Prompt(const char* text)
{
    if (!::isatty(STDIN_FILENO))
        throw Failure(kUsage, "no password given (use --password-file or PONTRIX_ADMIN_PASSWORD)");
    // The prompt goes to standard error, so it does not mix with a table or JSON that is
    // redirected from standard output.
    std::fprintf(stderr, "%s", text);
    std::fflush(stderr);
    termios saved{};
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::string line;
    std::getline(std::cin, line);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // With echo off the user's Enter does not show, so the line is ended here.
    std::fprintf(stderr, "\n");
    return line;
}

} // namespace

std::string ReadPassword(const LinkOptions& options)
{
    if (!options.passwordFile.empty())
        return FirstLineOf(options.passwordFile);
    // A variable that is set but empty still counts as a source, and no prompt follows.
    if (const char* fromEnvironment = std::getenv("PONTRIX_ADMIN_PASSWORD"))
        return fromEnvironment;
    return Prompt("Password: ");
}

std::string ReadNewPassword(const std::string& file, bool prompt)
{
    if (!file.empty())
        return FirstLineOf(file);
    if (const char* fromEnvironment = std::getenv("PONTRIX_ADMIN_NEW_PASSWORD"))
        return fromEnvironment;
    // Without prompt the caller gets an empty string instead of a question on the terminal.
    if (!prompt)
        return "";
    std::string first = Prompt("New password: ");
    if (Prompt("New password again: ") != first)
        throw Failure(kUsage, "the two passwords differ");
    return first;
}

Link::Link(LinkOptions options) : m_options(std::move(options)) {}

void Link::Open(bool allowPasswordChange)
{
    // The password is read before connecting, so an unreadable file fails without touching the
    // engine and no connection waits while someone types.
    m_password = ReadPassword(m_options);
    try {
        m_client.Connect(m_options.host, m_options.port, m_options.user, m_password);
    } catch (const X1SocketException& e) {
        // 105 to 110: the engine's verdict on the login.
        if (e.GetCode() >= 105 && e.GetCode() <= 110)
            throw Failure(kLoginRefused, "login refused: " + e.GetText());
        throw;
    }
    switch (m_client.ReadLogin()) {
    case AdminLogin::Complete:
        return;
    case AdminLogin::MustChangePassword:
        // Set before the check below, so MustChangePassword answers correctly for a caller that
        // allowed the change.
        m_mustChange = true;
        if (!allowPasswordChange)
            throw Failure(kLoginRefused, "the password of " + m_options.user +
                                             " must be changed first: pontrix-admin passwd");
        return;
    case AdminLogin::Refused:
        throw Failure(kLoginRefused, m_client.LoginRefusal().m_Param1 + ": " + m_client.LoginRefusal().m_Param2);
    }
}

void Link::Check(std::uint16_t reply, const CPXRCPMessage& command)
{
    std::string what = RemoteCommand::Describe(command);
    if (what.empty())
        what = "command " + std::to_string(command.m_MessageType);
    // Two names meet here: RemoteCommand::kRefused is the engine's reply, the plain kRefused is
    // the exit code in Failure.
    if (reply == RemoteCommand::kRefused)
        throw Failure(kRefused, what + ": refused");
    if (reply != RemoteCommand::kCompleted)
        throw Failure(kFailed, what + ": failed (Internal server error)");
}

void Link::Run(const CPXRCPMessage& command, const std::function<void()>& exchange)
{
    Check(m_client.RunCommand(command, exchange), command);
}

std::vector<CAdminNotification> Link::List(const CPXRCPMessage& command, std::uint16_t resultType,
                                           const std::function<void()>& exchange)
{
    std::vector<CAdminNotification> all;
    // Check runs before the filtering, so a refused listing throws and is not mistaken for an
    // empty result.
    Check(m_client.RunListing(command, all, exchange), command);
    std::vector<CAdminNotification> wanted;
    for (auto& n : all)
        if (n.message.m_MessageType == resultType)
            wanted.push_back(std::move(n));
    return wanted;
}

std::vector<CAdminNotification> Link::TakePending()
{
    std::vector<CAdminNotification> pending;
    // The end marker brings in whatever the last command queued.
    std::vector<CAdminNotification> all;
    m_client.RunListing(CPXRCPMessage(CAdminClient::kEndMarkerCommand), all);
    for (auto& n : all)
        pending.push_back(std::move(n));
    return pending;
}

int Guarded(const std::function<int()>& body)
{
    // The handlers go from special to general. Failure is itself a std::exception, so with the
    // last handler first a refused login would exit with 1 instead of 3.
    try {
        return body();
    } catch (const Failure& f) {
        std::fprintf(stderr, "pontrix-admin: %s\n", f.what());
        return f.exit;
    } catch (const X1SocketException& e) {
        std::fprintf(stderr, "pontrix-admin: link error: %s\n", e.GetText().c_str());
        return kLinkError;
    } catch (const px::Exception& e) {
        std::fprintf(stderr, "pontrix-admin: bad data from the engine: %s\n", e.what());
        return kLinkError;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pontrix-admin: %s\n", e.what());
        return kFailed;
    }
}

} // namespace admin
