/*
 * Saves the engine's configuration to a JSON file and brings such a file back. Take fetches
 * everything into a Snapshot; export writes that through ToJson, while import builds a second
 * Snapshot with FromJson and compares the two. Objects stay in hexadecimal archive form in between
 * and are decoded just to check, compare or upload them. Import validates the file before it asks
 * the engine for anything, prints the differences, and uploads only on request. A section that
 * differs is sent whole, including its unchanged entries.
 */
#include "ConfigTransfer.h"

#include "CacheSettings.h"
#include "Fetch.h"
#include "Table.h"

#include "engine/ServiceManager.h"
#include "platform/Archive.h"
#include "policy/Group.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/LocationArray.h"
#include "policy/User.h"
#include "remote/RemoteCommand.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace RemoteCommand;
using nlohmann::json;

namespace admin {

namespace {

// FromJson demands exactly this text, so changing it makes existing export files unreadable to
// import.
const char kFormat[] = "pontrix-admin configuration 1";

// The engine's configuration as named archives, section by section.
struct Snapshot {
    // Maps sort by name, so the order in which the engine lists accounts and services does not
    // show up as a difference. A name that occurs twice keeps its last entry. Rights and locations
    // are vectors because their position counts.
    std::map<std::string, std::pair<std::string, std::string>> accounts; // name -> kind, hex
    std::map<std::string, std::pair<std::string, std::string>> services; // name -> class, hex (tagged)
    std::vector<std::string> rights;                                     // hex, in order
    std::vector<std::pair<std::string, std::string>> locations;          // pattern, hex (in order)
    std::string cache;                                                   // hex
};

Snapshot Take(Link& link)
{
    Snapshot s;
    for (const auto& account : FetchAccounts(link))
        s.accounts[account->m_Name] = {dynamic_cast<CUser*>(account.get()) ? "user" : "group",
                                       HexOf(PlainBytes(*account))};
    // Services use the tagged form because their concrete class varies and must be recreated from
    // the bytes. The other objects have a class that is known from their section or kind.
    for (const auto& service : FetchServices(link))
        s.services[service.service->GetName()] = {service.service->GetRuntimeClass()->Name(),
                                                  HexOf(TaggedBytes(service.service.get()))};
    for (const auto& right : FetchRights(link))
        s.rights.push_back(HexOf(PlainBytes(*right)));
    for (const auto& location : FetchLocations(link))
        s.locations.push_back({location->GetName(), HexOf(PlainBytes(*location))});
    s.cache = HexOf(FetchCacheSettings(link));
    return s;
}

json ToJson(const Snapshot& s)
{
    json out;
    out["format"] = kFormat;
    // Starting from an explicit array writes an empty section as []. Without it the key would be
    // absent and the at() call in FromJson would throw.
    out["accounts"] = json::array();
    for (const auto& [name, v] : s.accounts)
        out["accounts"].push_back({{"name", name}, {"kind", v.first}, {"archive", v.second}});
    out["services"] = json::array();
    for (const auto& [name, v] : s.services)
        out["services"].push_back({{"name", name}, {"type", v.first}, {"archive", v.second}});
    out["rights"] = json::array();
    for (std::size_t i = 0; i < s.rights.size(); ++i)
        out["rights"].push_back({{"key", kRightNames.at(i)}, {"archive", s.rights[i]}});
    out["locations"] = json::array();
    for (const auto& [pattern, hex] : s.locations)
        out["locations"].push_back({{"pattern", pattern}, {"archive", hex}});
    out["cache"] = s.cache;
    return out;
}

// Reads and checks the file: every archive must load whole as its object.
Snapshot FromJson(const json& in)
{
    // The object test comes first because value() throws on JSON that is not an object. Missing
    // keys and wrong types further down throw json::exception, which ImportConfiguration turns
    // into a usage failure.
    if (!in.is_object() || in.value("format", "") != kFormat)
        throw Failure(kUsage, "not a pontrix-admin configuration file");
    Snapshot s;
    auto loads = [](px::Object& object, const std::string& hex) {
        std::vector<std::uint8_t> bytes = BytesOfHex(hex);
        try {
            px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
            object.Serialize(ar);
            // Loading without an exception is not enough: bytes left over mean that the archive is
            // not this kind of object.
            return ar.AtEnd();
        } catch (const px::Exception&) {
            return false;
        }
    };
    for (const auto& a : in.at("accounts")) {
        std::string name = a.at("name"), kind = a.at("kind"), hex = a.at("archive");
        std::unique_ptr<CFilterComponent> account;
        if (kind == "user")
            account = std::make_unique<CUser>();
        else if (kind == "group")
            account = std::make_unique<CGroup>();
        // An unknown kind leaves account null and is rejected here. The name inside the archive
        // must equal the one beside it, because the map, the table and the comparison use the
        // outer name while the upload carries the inner one.
        if (!account || !loads(*account, hex) || account->m_Name != name)
            throw Failure(kUsage, "a bad account in the file: " + name);
        s.accounts[name] = {kind, hex};
    }
    for (const auto& v : in.at("services")) {
        std::string name = v.at("name"), hex = v.at("archive");
        std::vector<std::uint8_t> bytes = BytesOfHex(hex);
        try {
            px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
            // ReadObject creates the class that the archive names. The type recorded in the
            // Snapshot therefore comes from the object, and the "type" value in the JSON is not
            // read.
            std::unique_ptr<px::Object> object(ar.ReadObject(px::RuntimeClassOf<CService>()));
            auto* service = dynamic_cast<CService*>(object.get());
            // This Failure is no px::Exception, so it passes the handler below unchanged.
            if (service == nullptr || !ar.AtEnd() || service->GetName() != name)
                throw Failure(kUsage, "a bad service in the file: " + name);
            s.services[name] = {service->GetRuntimeClass()->Name(), hex};
        } catch (const px::Exception&) {
            throw Failure(kUsage, "a bad service in the file: " + name);
        }
    }
    for (const auto& r : in.at("rights")) {
        CRight right;
        // A right is known by its position alone. The "key" in the file helps a reader but is not
        // looked at, so the entries must stay in the order of kRightNames.
        std::string hex = r.at("archive");
        if (!loads(right, hex))
            throw Failure(kUsage, "a bad right in the file");
        s.rights.push_back(hex);
    }
    // Later code indexes kRightNames with these positions and sends one frame per right, so the
    // count has to be exact.
    if (s.rights.size() != kEngineRightCount)
        throw Failure(kUsage, "the file does not hold the eleven engine rights");
    for (const auto& l : in.at("locations")) {
        CLocation location;
        std::string pattern = l.at("pattern"), hex = l.at("archive");
        if (!loads(location, hex))
            throw Failure(kUsage, "a bad location in the file: " + pattern);
        s.locations.push_back({pattern, hex});
    }
    s.cache = in.at("cache").get<std::string>();
    return s;
}

// What is compared of an account or the cache leaves out the counters the
// engine keeps moving (traffic, time on line, the cache's totals).
std::string Comparable(const std::string& kind, const std::string& hex)
{
    // Any kind but "user" is compared by its hex as it stands. A user is loaded, its moving
    // counters are zeroed and it is archived again, so two copies that differ only in traffic give
    // equal text.
    if (kind != "user")
        return hex;
    CUser user;
    std::vector<std::uint8_t> bytes = BytesOfHex(hex);
    px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
    user.Serialize(ar);
    user.m_ClientSendTraffic = user.m_ClientRecvTraffic = user.m_NonClientSendTraffic = user.m_NonClientRecvTraffic = 0;
    user.m_TimeOnLine = 0;
    user.m_ClosingBalance = px::Currency();
    return HexOf(PlainBytes(user));
}

std::string ComparableCache(const std::string& hex)
{
    CacheSettings settings = CacheSettings::FromBytes(BytesOfHex(hex));
    // Both sides of the comparison pass through here, so a cache that merely served more data
    // since the export does not count as changed.
    settings.totalSize = settings.totalSaved = 0;
    return HexOf(settings.ToBytes());
}

template <class Map>
void Compare(Table& table, const char* section, const Map& file, const Map& engine, bool& differs)
{
    // The first pass finds what the file adds or changes, the second what only the engine has.
    // With A and B in the file and B and C in the engine, A is "added", C is "removed", and B is
    // listed only if it differs. The kinds are compared before the contents, so a group's bytes
    // are never loaded as a user when an account changed kind. differs is only ever set to true,
    // so the caller must start it at false.
    for (const auto& [name, v] : file) {
        auto there = engine.find(name);
        if (there == engine.end())
            table.Add({section, name, "added"}), differs = true;
        else if (there->second.first != v.first ||
                 Comparable(v.first, there->second.second) != Comparable(v.first, v.second))
            table.Add({section, name, "changed"}), differs = true;
    }
    for (const auto& [name, v] : engine)
        if (file.find(name) == file.end())
            table.Add({section, name, "removed"}), differs = true;
}

} // namespace

std::vector<std::uint8_t> ReadBinaryFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure(kUsage, "cannot read " + path);
    // Stream buffer iterators take the bytes raw; formatted reading would skip those that look
    // like white space.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void SendPayload(CAdminClient& client, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> frame(4 + payload.size());
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    // The frame starts with the payload's length in four bytes, lowest first: 300 bytes give 2C 01
    // 00 00. The length excludes these four bytes.
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    client.Socket().Send(frame.data(), static_cast<int>(frame.size()));
}

void ExportConfiguration(Link& link, const std::string& path)
{
    // The text is complete before the file is opened. O_TRUNC empties an existing file, so a fetch
    // that fails must do so while the old export is still intact.
    std::string text = ToJson(Take(link)).dump(2) + "\n";
    // Passwords travel in it (scrambled): readable by the owner alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode given to open counts only when it creates the file; the fchmod below gives an
    // existing file the same mode.
    if (fd < 0)
        throw Failure(kUsage, "cannot write " + path + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the condition so that it runs even after a failed write, and an error
    // it reports also fails the export.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        throw Failure(kUsage, "cannot write " + path);
}

int ImportConfiguration(Link& link, const std::string& path, bool apply)
{
    json in;
    try {
        std::ifstream file(path);
        if (!file)
            throw Failure(kUsage, "cannot read " + path);
        in = json::parse(file);
    } catch (const json::exception& e) {
        throw Failure(kUsage, std::string("not a configuration file: ") + e.what());
    }
    Snapshot wanted;
    try {
        wanted = FromJson(in);
    } catch (const json::exception& e) {
        throw Failure(kUsage, std::string("not a configuration file: ") + e.what());
    }
    // The engine is read afresh for each import, so the comparison does not rely on what it held
    // at export time.
    Snapshot current = Take(link);

    Table table({"section", "name", "change"});
    bool accounts = false, services = false, rights = false, locations = false, cache = false;
    Compare(table, "accounts", wanted.accounts, current.accounts, accounts);
    Compare(table, "services", wanted.services, current.services, services);
    for (std::size_t i = 0; i < wanted.rights.size(); ++i)
        if (i >= current.rights.size() || wanted.rights[i] != current.rights[i])
            table.Add({"rights", kRightNames.at(i), "changed"}), rights = true;
    // The vectors are compared in order, so swapping two locations counts as a change. The whole
    // list gets one row, without naming the entry.
    if (wanted.locations != current.locations)
        table.Add({"locations", "", "changed"}), locations = true;
    if (ComparableCache(wanted.cache) != ComparableCache(current.cache))
        table.Add({"cache", "", "changed"}), cache = true;
    table.Print(link.Options().json);
    // A dry run ends here with 0 even when the table has rows, so the exit code does not tell
    // whether anything differs. The text lines are left out for JSON, where they would spoil the
    // output for a parser.
    if (!apply) {
        if (!link.Options().json)
            std::cout << (table.Rows() == 0 ? "nothing differs\n" : "dry run: nothing changed (--apply uploads)\n");
        return 0;
    }

    // Sections go up one after another. Run throws when one is refused or fails, which leaves the
    // later sections unsent and the earlier ones applied.
    if (accounts) {
        CGroupMemberDatabase database;
        for (const auto& [name, v] : wanted.accounts) {
            std::unique_ptr<CFilterComponent> account;
            // FromJson let through only "user" and "group", so everything else here is a group.
            if (v.first == "user")
                account = std::make_unique<CUser>();
            else
                account = std::make_unique<CGroup>();
            std::vector<std::uint8_t> bytes = BytesOfHex(v.second);
            px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
            account->Serialize(ar);
            database.Add(std::move(account));
        }
        std::vector<std::uint8_t> bytes = PlainBytes(database);
        link.Run(CPXRCPMessage(kUploadUsers), [&] { SendPayload(link.Client(), bytes); });
    }
    if (locations) {
        CLocationArray array;
        // The file's order is kept, since order is part of what was compared.
        for (const auto& [pattern, hex] : wanted.locations) {
            auto location = std::make_unique<CLocation>();
            std::vector<std::uint8_t> bytes = BytesOfHex(hex);
            px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
            location->Serialize(ar);
            array.AddLocation(location.release());
        }
        std::vector<std::uint8_t> bytes = PlainBytes(array);
        link.Run(CPXRCPMessage(kUploadLocations), [&] { SendPayload(link.Client(), bytes); });
    }
    if (rights) {
        // One command covers all the rights, but each travels as a frame of its own, in the same
        // order in which FetchRights receives them.
        link.Run(CPXRCPMessage(kUploadPolicies), [&] {
            for (const std::string& hex : wanted.rights)
                SendPayload(link.Client(), BytesOfHex(hex));
        });
    }
    if (cache) {
        std::vector<std::uint8_t> bytes = BytesOfHex(wanted.cache);
        link.Run(CPXRCPMessage(kUpdateCache), [&] { SendPayload(link.Client(), bytes); });
    }
    if (services) {
        // The service set's archive: the count, then each name and service
        // with its class identity (one archive, so class names are shared).
        px::Archive ar;
        ar.WriteCount(wanted.services.size());
        // Holds the services until the archive is finished. No object given to WriteObject is
        // freed while ar is in use, and no two of them can share an address.
        std::vector<std::unique_ptr<px::Object>> keep;
        for (const auto& [name, v] : wanted.services) {
            std::vector<std::uint8_t> bytes = BytesOfHex(v.second);
            px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
            keep.emplace_back(in.ReadObject(px::RuntimeClassOf<CService>()));
            ar << name;
            ar.WriteObject(keep.back().get());
        }
        std::vector<std::uint8_t> bytes = ar.TakeBytes();
        link.Run(CPXRCPMessage(kUploadServices), [&] { SendPayload(link.Client(), bytes); });
    }
    if (!link.Options().json)
        std::cout << "applied\n";
    return 0;
}

} // namespace admin
