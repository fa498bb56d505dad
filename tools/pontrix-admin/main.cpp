// pontrix-admin: the engine's command-line administration client, for
// scripts and for people at a shell. Every subcommand logs in to the Remote
// Control service and runs the commands of the administration protocol.
//
//   pontrix-admin [--host H] [--port P] [--user U] [--password-file F] [--json] SUBCOMMAND ...
//
// The password comes from --password-file, PONTRIX_ADMIN_PASSWORD or a
// prompt, never from the command line. Exit codes: 0 done, 1 the engine
// failed the command, 2 it refused it, 3 the login was refused, 4 link error,
// 64 bad arguments.
#include "AdminLink.h"
#include "CacheSettings.h"
#include "ConfigTransfer.h"
#include "Fetch.h"
#include "Table.h"
#include "Watch.h"

#include "framework/TCPService.h"
#include "platform/Object.h"
#include "policy/Group.h"
#include "policy/User.h"
#include "remote/RemoteCommand.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace admin;
using namespace RemoteCommand;

namespace {

// Writes the words ParseFlag accepts, so a value shown by a show subcommand can be typed back into
// the matching set subcommand.
std::string Flag(bool on) { return on ? "yes" : "no"; }

// Turns the state an engine listing reports into words. A state other than these three gives empty
// text, which leaves the table cell blank instead of failing the listing.
const char* StateText(const std::string& state)
{
    if (state == "0")
        return "stopped";
    if (state == "1")
        return "running";
    if (state == "2")
        return "start failed";
    return "";
}

// The flag decides, not the address: a service set back to any may still hold an old address,
// which must not be shown as if it were in use.
std::string InterfaceOf(const CService& s)
{
    return s.m_SpecifiedInterfaceAddress ? s.m_InterfaceAddress : std::string("any");
}

// Reports success in the form the caller asked for: plain text, or a one-line JSON object with the
// same text under "done". Command bodies call it last, after the engine has accepted the command,
// since a failure leaves them by exception.
void PrintDone(const LinkOptions& options, const std::string& what)
{
    if (options.json)
        std::cout << nlohmann::json{{"done", what}}.dump() << "\n";
    else
        std::cout << what << "\n";
}

// ---- users and groups ------------------------------------------------------------------

std::string MembersOf(const CGroup& group)
{
    std::string text;
    // The comma goes in front of each name but the first, so two members a and b give a,b and an
    // empty group gives empty text. The member's kind is not shown, so users and groups look alike
    // here.
    for (const auto& [name, kind] : group.GetMembers())
        text += (text.empty() ? "" : ",") + name;
    return text;
}

// Lists users and groups in one table with a common set of columns; cells that don't apply to a
// kind are left empty. An empty only takes in all accounts, otherwise the name must match exactly.
Table AccountTable(const std::vector<std::unique_ptr<CFilterComponent>>& accounts, const std::string& only)
{
    Table table({"name", "kind", "real name", "description", "enabled", "members"});
    for (const auto& account : accounts) {
        if (!only.empty() && account->m_Name != only)
            continue;
        // The list holds base class pointers, so the real class picks the row layout. An account
        // that is neither a user nor a group adds no row.
        if (auto* user = dynamic_cast<CUser*>(account.get()))
            table.Add({user->m_Name, "user", user->m_RealName, user->m_Description, Flag(user->m_AccountEnabled), ""});
        else if (auto* group = dynamic_cast<CGroup*>(account.get()))
            table.Add({group->m_Name, "group", "", group->m_Description, "", MembersOf(*group)});
    }
    return table;
}

// Fetches the whole account list and hands the caller the one with this name and this class. Both
// must match: asking for the user staff when only a group staff exists fails as "no such user".
// The caller owns the result, and the rest of the list is destroyed on return.
template <class T>
std::unique_ptr<T> FindAccount(Link& link, const std::string& name)
{
    for (auto& account : FetchAccounts(link))
        if (account->m_Name == name)
            if (auto* found = dynamic_cast<T*>(account.get())) {
                // The list entry must give up the object before the new pointer takes it over;
                // with two owners it would be deleted twice.
                account.release();
                return std::unique_ptr<T>(found);
            }
    throw Failure(admin::kFailed, "no such " + std::string(std::is_same_v<T, CUser> ? "user" : "group") + ": " + name);
}

// Changes one field of the local copy only. The caller sends the whole user afterwards, so fields
// without a setting go back as they were fetched, and a bad key anywhere in the list throws before
// anything is sent.
void ApplyUserSetting(CUser& user, const Setting& s)
{
    if (s.key == "description")
        user.m_Description = s.value;
    else if (s.key == "real-name")
        user.m_RealName = s.value;
    else if (s.key == "enabled")
        user.m_AccountEnabled = ParseFlag(s.value);
    else if (s.key == "must-change-password")
        user.m_UserMustChangePassword = ParseFlag(s.value);
    else if (s.key == "cannot-change-password")
        user.m_UserCannotChangePassword = ParseFlag(s.value);
    else if (s.key == "audit")
        user.m_AuditUser = ParseFlag(s.value);
    else if (s.key == "audit-options")
        user.m_AuditOptions = static_cast<std::uint32_t>(ParseNumber(s.value));
    else if (s.key == "password")
        throw Failure(kUsage, "passwords are not taken from the command line: use --new-password-file");
    else
        throw Failure(kUsage, "unknown user setting: " + s.key);
}

// Applied once per argument and in order, so keys may repeat: add-member=ann add-member=bob adds
// both. Removal goes by name alone, which is why remove-member and remove-group share a branch.
void ApplyGroupSetting(CGroup& group, const Setting& s)
{
    if (s.key == "description")
        group.m_Description = s.value;
    else if (s.key == "add-member")
        group.SetMember(s.value, CGroup::kMemberUser);
    else if (s.key == "add-group")
        group.SetMember(s.value, CGroup::kMemberGroup);
    else if (s.key == "remove-member" || s.key == "remove-group")
        group.RemoveMember(s.value);
    else
        throw Failure(kUsage, "unknown group setting: " + s.key);
}

// ---- services ------------------------------------------------------------------------------

void ApplyServiceSetting(CService& service, const Setting& s)
{
    // Parsing waits until a branch calls it. Done up front, it would reject text values such as
    // description=Mail, which are not numbers.
    auto number = [&] { return static_cast<std::uint32_t>(ParseNumber(s.value)); };
    // Null for a service that is not a CTCPService. The connect-method and proxy keys then match
    // no branch and end as unknown settings.
    auto* tcp = dynamic_cast<CTCPService*>(&service);
    if (s.key == "description")
        service.m_Description = s.value;
    else if (s.key == "port")
        service.m_Port = number();
    else if (s.key == "interface") {
        service.m_SpecifiedInterfaceAddress = s.value == "any" ? 0 : 1;
        if (s.value != "any")
            service.m_InterfaceAddress = s.value;
    } else if (s.key == "enabled")
        service.m_Enabled = ParseFlag(s.value);
    else if (s.key == "timeout-sessions")
        service.m_TimeOutSessions = ParseFlag(s.value);
    else if (s.key == "session-timeout")
        service.m_SessionTimeout = number();
    else if (s.key == "limit-sessions")
        service.m_LimitSessions = ParseFlag(s.value);
    else if (s.key == "session-limit")
        service.m_SessionLimit = number();
    else if (s.key == "logging")
        service.m_LoggingEnabled = ParseFlag(s.value);
    else if (s.key == "log-options")
        service.m_LogOptions = number();
    else if (s.key == "restart-required")
        service.m_RestartRequired = ParseFlag(s.value);
    else if (tcp != nullptr && s.key == "connect-method")
        tcp->m_ConnectMethod = number();
    else if (tcp != nullptr && s.key == "proxy-server")
        tcp->m_ProxyServer = s.value;
    else if (tcp != nullptr && s.key == "proxy-port")
        tcp->m_ProxyPort = number();
    else
        throw Failure(kUsage, "unknown service setting: " + s.key);
}

// Looks a service up by exact name in a fresh listing, so the settings and the state are the
// engine's current ones. The match is moved out because the list it belongs to ends with this
// function.
FetchedService FindService(Link& link, const std::string& name)
{
    for (auto& s : FetchServices(link))
        if (s.service->GetName() == name)
            return std::move(s);
    throw Failure(admin::kFailed, "no such service: " + name);
}

void PrintService(const FetchedService& s, bool json)
{
    const CService& v = *s.service;
    Table table({"setting", "value"});
    table.Add({"name", v.GetName()});
    // The runtime class name, the same kind of name that service add takes as --type.
    table.Add({"type", v.GetRuntimeClass()->Name()});
    table.Add({"state", StateText(s.state)});
    table.Add({"description", v.m_Description});
    table.Add({"port", std::to_string(v.m_Port)});
    table.Add({"interface", InterfaceOf(v)});
    table.Add({"enabled", Flag(v.m_Enabled)});
    table.Add({"timeout-sessions", Flag(v.m_TimeOutSessions)});
    table.Add({"session-timeout", std::to_string(v.m_SessionTimeout)});
    table.Add({"limit-sessions", Flag(v.m_LimitSessions)});
    table.Add({"session-limit", std::to_string(v.m_SessionLimit)});
    table.Add({"logging", Flag(v.m_LoggingEnabled)});
    table.Add({"log-options", std::to_string(v.m_LogOptions)});
    // These rows exist only for services that ApplyServiceSetting lets change them, so both casts
    // must name the same class.
    if (auto* tcp = dynamic_cast<const CTCPService*>(&v)) {
        table.Add({"connect-method", std::to_string(tcp->m_ConnectMethod)});
        table.Add({"proxy-server", tcp->m_ProxyServer});
        table.Add({"proxy-port", std::to_string(tcp->m_ProxyPort)});
    }
    if (json) {
        // Folds the setting/value rows into one object, so a script can look a setting up by name:
        // {"setting": "port", "value": "8080"} becomes "port": "8080". The values stay strings, as
        // Table::Json makes them.
        nlohmann::json object;
        for (const auto& row : table.Json())
            object[row["setting"].get<std::string>()] = row["value"];
        std::cout << object.dump(2) << "\n";
    } else {
        table.Print(false);
    }
}

// ---- the subcommands ------------------------------------------------------------------------

struct Arguments {
    // One set of variables serves all subcommands. That works because a run carries out a single
    // subcommand, so name can be a user, a service, a machine or a URL in turn. The option parser
    // and the command bodies refer to these fields directly, so the object must live until the
    // action has run.
    std::string name, name2, text, type, file, newPasswordFile, realName, description;
    std::uint32_t port = 0;
    std::string interfaceAddress;
    bool disabled = false, mustChange = false, apply = false;
    std::vector<std::string> settings, members;
    // Zero means no time limit for watch.
    double seconds = 0;
};

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Administers a running Pontrix Engine through its Remote Control service."};
    // A run without a subcommand is a parse error. The nested groups set the same rule for
    // themselves, so a successful parse always leaves an action to run.
    app.require_subcommand(1);
    LinkOptions options;
    app.add_option("--host", options.host, "engine address")->capture_default_str();
    app.add_option("--port", options.port, "Remote Control service port")->capture_default_str();
    app.add_option("--user", options.user, "administrator account")->capture_default_str();
    app.add_option("--password-file", options.passwordFile, "file whose first line is the password");
    app.add_flag("--json", options.json, "machine-readable output");

    Arguments a;
    // Filled in by the callback of the chosen subcommand during parsing and called at the end of
    // main, once the link is open.
    std::function<int(Link&)> action;
    // Passed to Link::Open. Only passwd registers itself with true, so all other subcommands open
    // the link with false.
    bool passwordChange = false;
    // Ties a body to a subcommand. The callback just stores the body, so no connection is made
    // until the whole command line has been accepted. The body is captured by value because the
    // parameter is gone by the time the parser calls the callback, while action and passwordChange
    // belong to main and are captured by reference.
    auto command = [&](CLI::App* sub, std::function<int(Link&)> body, bool allowChange = false) {
        sub->callback([&action, &passwordChange, body, allowChange] {
            action = body;
            passwordChange = allowChange;
        });
    };
    // For commands that are a bare message code without parameters or data. The code is copied
    // into the body, which runs long after this call has returned.
    auto simple = [&](const char* name, const char* help, std::uint16_t code) {
        command(app.add_subcommand(name, help), [&options, code](Link& link) {
            CPXRCPMessage m(code);
            link.Run(m);
            PrintDone(options, Describe(m));
            return 0;
        });
    };

    // ---- engine -------------------------------------------------------------------
    auto* passwd = app.add_subcommand("passwd", "change the password of --user");
    passwd->add_option("--new-password-file", a.newPasswordFile, "file whose first line is the new password");
    command(passwd, [&](Link& link) {
        std::string fresh = ReadNewPassword(a.newPasswordFile, true);
        // Carries the account, the password used for this login and the new one, in that order.
        link.Run(CPXRCPMessage(kChangePassword, options.user, link.Password(), fresh));
        // Run returning is not yet success here: an alert among the pending notifications counts
        // as a refusal. It ends the command with kRefused and the alert's text, and the success
        // line is not printed.
        for (const auto& n : link.TakePending())
            if (n.message.m_MessageType == kAlert)
                throw Failure(admin::kRefused, n.message.m_Param1 + ": " + n.message.m_Param2);
        PrintDone(options, "Password changed");
        return 0;
    }, true);
    simple("commit", "write the configuration to the registry", kCommit);
    simple("reload", "reload the configuration from the registry", kReload);
    simple("shutdown", "stop the engine", kShutdown);

    // ---- users and groups ----------------------------------------------------------------
    command(app.add_subcommand("users", "list users and groups"), [&](Link& link) {
        AccountTable(FetchAccounts(link), "").Print(options.json);
        return 0;
    });
    auto* user = app.add_subcommand("user", "show, add, change or delete a user");
    // Plain "user" without show, add, set or del is rejected while parsing, before any login.
    user->require_subcommand(1);
    auto* userShow = user->add_subcommand("show", "show a user");
    userShow->add_option("name", a.name)->required();
    command(userShow, [&](Link& link) {
        // Asks for the class CUser, so the name of a group is reported as no such user.
        auto account = FindAccount<CUser>(link, a.name);
        Table table({"setting", "value"});
        table.Add({"name", account->m_Name});
        // From here to audit-options the names are the keys ApplyUserSetting takes; a key renamed
        // in one place must be renamed in the other.
        table.Add({"real-name", account->m_RealName});
        table.Add({"description", account->m_Description});
        table.Add({"enabled", Flag(account->m_AccountEnabled)});
        table.Add({"must-change-password", Flag(account->m_UserMustChangePassword)});
        table.Add({"cannot-change-password", Flag(account->m_UserCannotChangePassword)});
        table.Add({"audit", Flag(account->m_AuditUser)});
        table.Add({"audit-options", std::to_string(account->m_AuditOptions)});
        // The traffic and time rows are for reading only: user set has no keys for them.
        table.Add({"client-bytes-sent", std::to_string(account->m_ClientSendTraffic)});
        table.Add({"client-bytes-received", std::to_string(account->m_ClientRecvTraffic)});
        table.Add({"time-on-line", std::to_string(account->m_TimeOnLine)});
        table.Print(options.json);
        return 0;
    });
    auto* userAdd = user->add_subcommand("add", "add a user");
    userAdd->add_option("name", a.name)->required();
    userAdd->add_option("--real-name", a.realName);
    userAdd->add_option("--description", a.description);
    userAdd->add_option("--new-password-file", a.newPasswordFile, "the new user's password (first line)");
    userAdd->add_flag("--disabled", a.disabled);
    userAdd->add_flag("--must-change-password", a.mustChange);
    userAdd->add_option("--group", a.members, "groups to put the user in");
    command(userAdd, [&](Link& link) {
        // The constructor takes name, real name, password and description in that order. All are
        // text, so swapped arguments could go unnoticed by the compiler.
        CUser fresh(a.name, a.realName, ReadNewPassword(a.newPasswordFile, false), a.description);
        fresh.m_AccountEnabled = !a.disabled;
        fresh.m_UserMustChangePassword = a.mustChange;
        // The message names the user, and the function passed along sends the object that holds
        // the settings.
        link.Run(CPXRCPMessage(kAddUser, a.name), [&] { link.Client().SendObject(fresh); });
        // Group membership is stored in the group, so each --group needs a command of its own once
        // the user exists. An unknown group throws here, when the user and the groups before it
        // have already been stored.
        for (const std::string& groupName : a.members) {
            // Fetched anew for each group, because kModifyGroup sends the complete group: the copy
            // must hold the present members for them to be kept beside the new one.
            auto group = FindAccount<CGroup>(link, groupName);
            group->SetMember(a.name, CGroup::kMemberUser);
            link.Run(CPXRCPMessage(kModifyGroup, groupName), [&] { link.Client().SendObject(*group); });
        }
        PrintDone(options, "Add user " + a.name);
        return 0;
    });
    auto* userSet = user->add_subcommand("set", "change a user: KEY=VALUE ...");
    userSet->add_option("name", a.name)->required();
    userSet->add_option("settings", a.settings);
    userSet->add_option("--new-password-file", a.newPasswordFile, "the user's new password (first line)");
    command(userSet, [&](Link& link) {
        // Fetch, change, send back: the object travels whole, so it has to start from the engine's
        // current values and not from an empty user.
        auto account = FindAccount<CUser>(link, a.name);
        for (const Setting& s : ParseSettings(a.settings))
            ApplyUserSetting(*account, s);
        // Without the option the password field goes back just as it was fetched. A password=
        // setting is refused by ApplyUserSetting.
        if (!a.newPasswordFile.empty())
            account->m_Password = FirstLineOf(a.newPasswordFile);
        link.Run(CPXRCPMessage(kModifyUser, a.name), [&] { link.Client().SendObject(*account); });
        PrintDone(options, "Modify user " + a.name);
        return 0;
    });
    auto* userDel = user->add_subcommand("del", "delete a user");
    userDel->add_option("name", a.name)->required();
    command(userDel, [&](Link& link) {
        // Sent without looking the user up first; whether the name exists is left to the engine,
        // whose refusal comes back through Run.
        link.Run(CPXRCPMessage(kDeleteUser, a.name));
        PrintDone(options, "Delete user " + a.name);
        return 0;
    });

    auto* group = app.add_subcommand("group", "show, add, change or delete a group");
    group->require_subcommand(1);
    auto* groupShow = group->add_subcommand("show", "show a group");
    groupShow->add_option("name", a.name)->required();
    command(groupShow, [&](Link& link) {
        std::vector<std::unique_ptr<CFilterComponent>> accounts;
        // A list of one lets AccountTable do the work, so group show has the same columns as
        // users. FindAccount has already settled the name, hence the empty filter.
        accounts.push_back(FindAccount<CGroup>(link, a.name));
        AccountTable(accounts, "").Print(options.json);
        return 0;
    });
    auto* groupAdd = group->add_subcommand("add", "add a group");
    groupAdd->add_option("name", a.name)->required();
    groupAdd->add_option("--description", a.description);
    groupAdd->add_option("--member", a.members, "users in the group");
    command(groupAdd, [&](Link& link) {
        CGroup fresh(a.name, a.description);
        // Members are put in before the object is sent, so a group and its users arrive in one
        // command, unlike user add. The names are not checked on this side.
        for (const std::string& member : a.members)
            fresh.SetMember(member, CGroup::kMemberUser);
        link.Run(CPXRCPMessage(kAddGroup, a.name), [&] { link.Client().SendObject(fresh); });
        PrintDone(options, "Add group " + a.name);
        return 0;
    });
    auto* groupSet = group->add_subcommand("set", "change a group: description=TEXT add-member=U remove-member=U add-group=G");
    groupSet->add_option("name", a.name)->required();
    // Not required, so a call without settings is accepted and sends the group back unchanged.
    groupSet->add_option("settings", a.settings);
    command(groupSet, [&](Link& link) {
        auto account = FindAccount<CGroup>(link, a.name);
        // ParseSettings reads all arguments before the first is applied, so a malformed one stops
        // the command with the engine's group untouched.
        for (const Setting& s : ParseSettings(a.settings))
            ApplyGroupSetting(*account, s);
        link.Run(CPXRCPMessage(kModifyGroup, a.name), [&] { link.Client().SendObject(*account); });
        PrintDone(options, "Modify group " + a.name);
        return 0;
    });
    auto* groupDel = group->add_subcommand("del", "delete a group");
    groupDel->add_option("name", a.name)->required();
    command(groupDel, [&](Link& link) {
        link.Run(CPXRCPMessage(kDeleteGroup, a.name));
        PrintDone(options, "Delete group " + a.name);
        return 0;
    });

    // ---- services --------------------------------------------------------------------------
    command(app.add_subcommand("services", "list services"), [&](Link& link) {
        Table table({"name", "type", "port", "interface", "enabled", "state", "description"});
        for (const auto& s : FetchServices(link))
            table.Add({s.service->GetName(), s.service->GetRuntimeClass()->Name(), std::to_string(s.service->m_Port),
                       InterfaceOf(*s.service), Flag(s.service->m_Enabled), StateText(s.state),
                       s.service->m_Description});
        table.Print(options.json);
        return 0;
    });
    auto* service = app.add_subcommand("service", "show, change, add, delete, start or stop a service");
    service->require_subcommand(1);
    auto* serviceShow = service->add_subcommand("show", "show a service's settings");
    serviceShow->add_option("name", a.name)->required();
    command(serviceShow, [&](Link& link) {
        PrintService(FindService(link, a.name), options.json);
        return 0;
    });
    auto* serviceSet = service->add_subcommand("set", "change a service: KEY=VALUE ...");
    serviceSet->add_option("name", a.name)->required();
    // At least one setting is required here, while user set and group set accept none.
    serviceSet->add_option("settings", a.settings)->required();
    command(serviceSet, [&](Link& link) {
        FetchedService s = FindService(link, a.name);
        // Which keys are allowed depends on the class of the service that was fetched, since some
        // exist only for a CTCPService.
        for (const Setting& setting : ParseSettings(a.settings))
            ApplyServiceSetting(*s.service, setting);
        link.Run(CPXRCPMessage(kModifyService, a.name), [&] { link.Client().SendObject(*s.service); });
        PrintDone(options, "Modify service " + a.name);
        return 0;
    });
    auto* serviceAdd = service->add_subcommand("add", "add a service");
    serviceAdd->add_option("name", a.name)->required();
    serviceAdd->add_option("--type", a.type, "its class, for example CTelnetService")->required();
    serviceAdd->add_option("--port", a.port)->required();
    serviceAdd->add_option("--interface", a.interfaceAddress, "the address to listen on (default any)");
    serviceAdd->add_option("--description", a.description);
    serviceAdd->add_flag("--disabled", a.disabled);
    command(serviceAdd, [&](Link& link) {
        // Builds the object from its class name, so new service classes need no change here. A
        // name that yields no service gives null and ends as a usage error before anything is sent
        // to the engine.
        std::unique_ptr<CService> fresh = px::CreateObjectAs<CService>(a.type);
        if (fresh == nullptr)
            throw Failure(kUsage, "not a service class: " + a.type);
        fresh->SetName(a.name);
        // A service added without a description gets its name as one, so the description column of
        // services isn't blank.
        fresh->m_Description = a.description.empty() ? a.name : a.description;
        fresh->m_Port = a.port;
        fresh->m_Enabled = !a.disabled;
        // Without --interface the new object keeps the interface setting it was created with.
        if (!a.interfaceAddress.empty())
            fresh->SetInterface(true, a.interfaceAddress);
        link.Run(CPXRCPMessage(kAddService, a.name), [&] { link.Client().SendTaggedObject(fresh.get()); });
        PrintDone(options, "Add service " + a.name);
        return 0;
    });
    // Three subcommands that differ only in their message share one loop; the first of each pair
    // is also the word typed on the command line.
    for (auto [name, help] : {std::pair{"del", "delete a service"}, std::pair{"start", "start a service"},
                              std::pair{"stop", "stop a service"}}) {
        auto* sub = service->add_subcommand(name, help);
        sub->add_option("name", a.name)->required();
        // The body runs after the loop has ended, so it needs its own copy of the word. A plain
        // variable is used because C++17 lambdas can't capture structured bindings.
        std::string verb = name;
        command(sub, [&, verb](Link& link) {
            // Starting and stopping share one code and differ in the second parameter, "1" or "0".
            // Deleting has its own code and only the name.
            CPXRCPMessage m = verb == "del" ? CPXRCPMessage(kDeleteService, a.name)
                                            : CPXRCPMessage(kStartStopService, a.name, verb == "start" ? "1" : "0");
            link.Run(m);
            // A deleted service can no longer be found, so this must return before the lookup
            // below.
            if (verb == "del") {
                PrintDone(options, Describe(m));
                return 0;
            }
            // The state the command left the service in.
            FetchedService s = FindService(link, a.name);
            // start needs state 1, stop needs any other. After stop, state 2 counts as done (false
            // == false); after start, state 2 gives true == false, so the line ends in " - Failed
            // (start failed)" and the exit code is kFailed.
            bool ok = (verb == "start") == (s.state == "1");
            PrintDone(options, Describe(m) + (ok ? "" : " - Failed") + " (" + StateText(s.state) + ")");
            return ok ? 0 : static_cast<int>(admin::kFailed);
        });
    }

    // ---- system policies -----------------------------------------------------------------
    command(app.add_subcommand("rights", "list the engine's rights and their recipients"), [&](Link& link) {
        Table table({"right", "type", "description", "include-default", "recipients"});
        auto rights = FetchRights(link);
        // The index ties each right to its name in kRightNames, so FetchRights must return them in
        // that table's order and no more than it has names.
        for (std::size_t i = 0; i < rights.size(); ++i) {
            std::string recipients;
            // The recipients are plain objects, and those that are not a CRecipient are passed
            // over. One without a specified user stands for all and is shown as Everyone; two
            // recipients give, for example, ann,Everyone.
            for (px::Object* object : rights[i]->Recipients())
                if (auto* r = dynamic_cast<CRecipient*>(object))
                    recipients += (recipients.empty() ? "" : ",") + (r->m_SpecifyUser ? r->m_UserName : "Everyone");
            table.Add({kRightNames[i], std::to_string(rights[i]->GetRightType()), rights[i]->GetDescription(),
                       Flag(rights[i]->GetIncludeDefaultRights()), recipients});
        }
        table.Print(options.json);
        return 0;
    });

    // ---- locations ------------------------------------------------------------------------
    command(app.add_subcommand("locations", "list locations in order"), [&](Link& link) {
        Table table({"pattern", "user"});
        // Rows keep the order the engine returned, since that order is what location up and down
        // change.
        for (const auto& l : FetchLocations(link))
            table.Add({l->GetName(), l->m_Username});
        table.Print(options.json);
        return 0;
    });
    auto* location = app.add_subcommand("location", "add, change, delete or move a location");
    location->require_subcommand(1);
    auto* locationAdd = location->add_subcommand("add", "add a location: PATTERN USER");
    locationAdd->add_option("pattern", a.name)->required();
    // The second positional argument goes to name2, because name already holds the pattern.
    locationAdd->add_option("user", a.name2)->required();
    command(locationAdd, [&](Link& link) {
        CLocation fresh(a.name, a.name2);
        link.Run(CPXRCPMessage(kAddLocation, a.name), [&] { link.Client().SendObject(fresh); });
        PrintDone(options, "Add location " + a.name);
        return 0;
    });
    auto* locationSet = location->add_subcommand("set", "change a location: PATTERN user=U pattern=P");
    locationSet->add_option("pattern", a.name)->required();
    locationSet->add_option("settings", a.settings)->required();
    command(locationSet, [&](Link& link) {
        std::unique_ptr<CLocation> found;
        for (auto& l : FetchLocations(link))
            if (l->GetName() == a.name)
                found = std::move(l);
        if (!found)
            throw Failure(admin::kFailed, "no such location: " + a.name);
        // Both values start from the location as it stands, so naming only user= keeps the
        // pattern, and the other way round.
        std::string pattern = found->GetName(), userName = found->m_Username;
        for (const Setting& s : ParseSettings(a.settings)) {
            if (s.key == "user")
                userName = s.value;
            else if (s.key == "pattern")
                pattern = s.value;
            else
                throw Failure(kUsage, "unknown location setting: " + s.key);
        }
        CLocation changed(pattern, userName);
        // The first parameter is the old pattern, which finds the entry; the second is the pattern
        // it will have. Changing /a to /b sends /a, /b and an object that already holds /b.
        // Without pattern= both are the same.
        link.Run(CPXRCPMessage(kModifyLocation, a.name, pattern), [&] { link.Client().SendObject(changed); });
        PrintDone(options, "Modify location " + a.name);
        return 0;
    });
    for (auto [name, code] : {std::pair{"del", kDeleteLocation}, std::pair{"up", kPromoteLocation},
                              std::pair{"down", kDemoteLocation}}) {
        auto* sub = location->add_subcommand(name, "delete or move a location");
        sub->add_option("pattern", a.name)->required();
        // A copy for the body, which outlives the loop, already in the type the message code has
        // in simple.
        std::uint16_t c = code;
        command(sub, [&, c](Link& link) {
            CPXRCPMessage m(c, a.name);
            link.Run(m);
            PrintDone(options, Describe(m));
            return 0;
        });
    }

    // ---- activity -------------------------------------------------------------------------
    command(app.add_subcommand("sessions", "list client machines and their sessions"), [&](Link& link) {
        Table table({"machine", "user", "level", "session", "description"});
        std::vector<CAdminNotification> all;
        link.Client().RunListing(CPXRCPMessage(kRetrieveActivity), all);
        // The listing comes back as the same notifications that watch receives. Only machines and
        // sessions become rows, in the order they arrived, and other messages are ignored.
        for (const auto& n : all) {
            if (n.message.m_MessageType == kMachineAdded)
                table.Add({n.message.m_Param1, n.message.m_Param2, n.message.m_Param3, "", ""});
            else if (n.message.m_MessageType == kSessionCreated)
                table.Add({n.message.m_Param1, "", "", n.message.m_Param2, n.message.m_Param3});
        }
        table.Print(options.json);
        return 0;
    });
    auto* kill = app.add_subcommand("kill", "end one session: MACHINE SESSION");
    kill->add_option("machine", a.name)->required();
    kill->add_option("session", a.name2)->required();
    command(kill, [&](Link& link) {
        // The session is passed on as typed, without a number check here; it is the value in the
        // session column of sessions.
        CPXRCPMessage m(kTerminateSession, a.name, a.name2);
        link.Run(m);
        PrintDone(options, Describe(m));
        return 0;
    });
    auto* killMachine = app.add_subcommand("kill-machine", "end every session of a client machine");
    killMachine->add_option("machine", a.name)->required();
    command(killMachine, [&](Link& link) {
        // The same code tells watch that a machine has gone; sent from here, it asks the engine to
        // end that machine's sessions.
        CPXRCPMessage m(kTerminateMachine, a.name);
        link.Run(m);
        PrintDone(options, Describe(m));
        return 0;
    });
    auto* message = app.add_subcommand("message", "send a message to the administrators on a machine");
    message->add_option("machine", a.name)->required();
    message->add_option("text", a.text)->required();
    command(message, [&](Link& link) {
        CPXRCPMessage m(kSendMessage, a.name, a.text);
        link.Run(m);
        PrintDone(options, Describe(m));
        return 0;
    });
    auto* watch = app.add_subcommand("watch", "a live table of machines and sessions, with alerts and messages");
    watch->add_option("--for", a.seconds, "stop after this many seconds");
    // The exit code of Watch becomes that of the program. There is no closing line, so with --json
    // the output consists of notifications alone.
    command(watch, [&](Link& link) { return Watch(link, a.seconds); });

    // ---- dialer -----------------------------------------------------------------------------
    auto* dialer = app.add_subcommand("dialer", "show or change the dialer settings");
    dialer->require_subcommand(1);
    command(dialer->add_subcommand("show", "the dialer's settings"), [&](Link& link) {
        // Declared outside the function passed to Run, which fills it with the payload, so that
        // the bytes are still there once the command is finished.
        std::vector<std::uint8_t> bytes;
        link.Run(CPXRCPMessage(kRetrieveDialer), [&] { bytes = link.Client().ReceivePayload(); });
        // The settings are not decoded: only their size is shown. A payload of 120 bytes prints
        // "dialer settings: 120 bytes".
        PrintDone(options, "dialer settings: " + std::to_string(bytes.size()) + " bytes");
        return 0;
    });
    auto* dialerSet = dialer->add_subcommand("set", "upload the dialer settings from FILE (an archive)");
    dialerSet->add_option("file", a.file)->required();
    command(dialerSet, [&](Link& link) {
        // Read in full before the command begins, so no file access takes place between the
        // command and its data.
        std::vector<std::uint8_t> bytes = ReadBinaryFile(a.file);
        link.Run(CPXRCPMessage(kModifyDialer), [&] { SendPayload(link.Client(), bytes); });
        PrintDone(options, "Modify dialer settings");
        return 0;
    });
    // dial and hangup send the same code; the second parameter tells them apart, "1" to dial and
    // "0" to hang up.
    for (auto [name, action01] : {std::pair{"dial", "1"}, std::pair{"hangup", "0"}}) {
        auto* sub = app.add_subcommand(name, "dial or hang up a dial-up profile");
        sub->add_option("profile", a.name)->required();
        std::string which = action01;
        command(sub, [&, which](Link& link) {
            CPXRCPMessage m(kDialHangUp, a.name, which);
            link.Run(m);
            PrintDone(options, Describe(m));
            return 0;
        });
    }

    // ---- cache -------------------------------------------------------------------------------
    auto* cache = app.add_subcommand("cache", "the web cache");
    cache->require_subcommand(1);
    command(cache->add_subcommand("show", "the cache settings"), [&](Link& link) {
        // The engine hands the settings over as one block of bytes, which FromBytes takes apart
        // into named fields.
        CacheSettings s = CacheSettings::FromBytes(FetchCacheSettings(link));
        Table table({"setting", "value"});
        table.Add({"directory", s.directory});
        table.Add({"options", std::to_string(s.options)});
        table.Add({"limit", Flag(s.limitSize)});
        table.Add({"max-size", std::to_string(s.maxSize)});
        table.Add({"auto-purge", Flag(s.autoPurge)});
        table.Add({"days-volatile", std::to_string(s.daysVolatile)});
        table.Add({"days-non-volatile", std::to_string(s.daysNonVolatile)});
        // Both totals are cast to whole numbers first, so they are printed without decimals.
        table.Add({"total-size", std::to_string(static_cast<long long>(s.totalSize))});
        table.Add({"total-saved", std::to_string(static_cast<long long>(s.totalSaved))});
        table.Print(options.json);
        return 0;
    });
    auto* cacheSet = cache->add_subcommand("set", "change cache settings: KEY=VALUE ...");
    cacheSet->add_option("settings", a.settings)->required();
    command(cacheSet, [&](Link& link) {
        // The update replaces the whole block, so it starts from the current settings; fields no
        // argument names are written back as they were read.
        CacheSettings s = CacheSettings::FromBytes(FetchCacheSettings(link));
        for (const Setting& setting : ParseSettings(a.settings))
            s.Set(setting.key, setting.value);
        // Converted after the last setting has been applied and before Run, so an exception in Set
        // means that no update is sent.
        std::vector<std::uint8_t> bytes = s.ToBytes();
        link.Run(CPXRCPMessage(kUpdateCache), [&] { SendPayload(link.Client(), bytes); });
        PrintDone(options, "Update cache settings");
        return 0;
    });
    auto* cachePurge = cache->add_subcommand("purge", "purge the cache");
    command(cachePurge, [&](Link& link) {
        link.Run(CPXRCPMessage(kPurgeCache));
        PrintDone(options, "Purge cache");
        return 0;
    });
    auto* cacheRemove = cache->add_subcommand("remove", "remove one URL from the cache");
    cacheRemove->add_option("url", a.name)->required();
    command(cacheRemove, [&](Link& link) {
        // The message is kept in a variable because Describe needs it again for the closing line.
        CPXRCPMessage m(kRemoveCacheEntry, a.name);
        link.Run(m);
        PrintDone(options, Describe(m));
        return 0;
    });
    command(cache->add_subcommand("rebuild", "rebuild the cache index file"), [&](Link& link) {
        link.Run(CPXRCPMessage(kRebuildCacheIndex));
        PrintDone(options, "Rebuild cache index file");
        return 0;
    });

    // ---- whole configuration -------------------------------------------------------------
    auto* exportConfig = app.add_subcommand("export-config", "write every retrievable setting to FILE (mode 0600)");
    exportConfig->add_option("file", a.file)->required();
    command(exportConfig, [&](Link& link) {
        // The closing line is reached only if the export returns; an exception skips it.
        ExportConfiguration(link, a.file);
        PrintDone(options, "exported to " + a.file);
        return 0;
    });
    auto* importConfig = app.add_subcommand("import-config", "compare FILE with the engine; --apply uploads it");
    importConfig->add_option("file", a.file)->required();
    importConfig->add_flag("--apply", a.apply, "upload what differs");
    // Without --apply the flag stays false, which asks for a comparison only. The result of
    // ImportConfiguration is the exit code, so this body prints no closing line of its own.
    command(importConfig, [&](Link& link) { return ImportConfiguration(link, a.file, a.apply); });

    try {
        // Parsing fills options and a, then runs the callback that stores the action.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a request for help as a ParseError too, with code 0, and exit prints the
        // matching text. Code 0 stays 0; its various error codes all become kUsage, so scripts see
        // one value for bad arguments.
        int code = app.exit(e);
        return code == 0 ? 0 : static_cast<int>(kUsage);
    }
    // The link and the action both run inside Guarded, so a Failure thrown while connecting,
    // looking up a name or applying a setting passes through it. Settings are checked in the
    // bodies, so an unknown key is found only after the link has been opened.
    return Guarded([&] {
        Link link(options);
        // Must come before the action, whose commands all need an open link.
        link.Open(passwordChange);
        return action(link);
    });
}
