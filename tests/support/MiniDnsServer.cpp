/*
 * Answers DNS queries over UDP on an ephemeral loopback port, from tables that a test fills in
 * while a background thread serves. The thread receives a datagram, builds the reply in Answer and
 * sends it back to the sender; an empty reply means nothing is sent. One mutex guards the tables
 * and the list of asked names, since the test's thread and the server thread both use them. Names
 * are normalised in the same way when stored and when looked up.
 */
#include "MiniDnsServer.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

// Makes names comparable: case is folded and trailing dots go, so "Host.Example." and
// "host.example" share one table key.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// Network byte order, high byte first: 0xC00C becomes C0 0C.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

} // namespace

// The thread starts last, when the socket is bound and the port known; a failure throws before any
// thread exists.
MiniDnsServer::MiniDnsServer()
{
    m_socket = px::CreateSocket(px::SocketType::Datagram);
    px::SocketAddress local{px::kLoopbackAddress, 0};
    if (m_socket == px::INVALID_SOCKET || px::Bind(m_socket, local) != 0 || px::GetSockName(m_socket, local) != 0)
        throw std::runtime_error("MiniDnsServer: cannot bind");
    m_port = local.port;
    m_thread = std::thread(&MiniDnsServer::Run, this);
}

MiniDnsServer::~MiniDnsServer()
{
    // Must be set before the wake-up datagram: Run tests the flag again right after its receive
    // and leaves without answering. The shared socket is closed only after the join, when the
    // thread no longer uses it.
    m_stop = true;
    // Wake the blocking receive with a datagram of our own.
    px::SOCKET s = px::CreateSocket(px::SocketType::Datagram);
    char byte = 0;
    px::SendTo(s, &byte, 1, px::SocketAddress{px::kLoopbackAddress, m_port});
    px::CloseSocket(s);
    m_thread.join();
    px::CloseSocket(m_socket);
}

namespace {

std::vector<std::uint32_t> Addresses(const std::vector<std::string>& dottedAddresses)
{
    std::vector<std::uint32_t> addresses;
    for (const auto& text : dottedAddresses) {
        std::uint32_t a = 0;
        if (!px::ParseDottedAddress(text, a))
            throw std::invalid_argument("MiniDnsServer: not a dotted address: " + text);
        addresses.push_back(a);
    }
    return addresses;
}

} // namespace

void MiniDnsServer::AddHost(const std::string& name, const std::vector<std::string>& dottedAddresses)
{
    // Converted before the lock is taken and the table touched, so a malformed address throws and
    // leaves the earlier entry as it was.
    std::vector<std::uint32_t> addresses = Addresses(dottedAddresses);
    std::lock_guard<std::mutex> g(m_mu);
    m_hosts[Lower(name)] = addresses;
}

void MiniDnsServer::AddChangingHost(const std::string& name, const std::vector<std::vector<std::string>>& answers)
{
    if (answers.empty())
        throw std::invalid_argument("MiniDnsServer: a changing host needs an answer");
    std::vector<std::vector<std::uint32_t>> sequence;
    for (const auto& answer : answers)
        sequence.push_back(Addresses(answer));
    std::lock_guard<std::mutex> g(m_mu);
    // The name must be in m_hosts as well, because Answer looks there first and would otherwise
    // report it as unknown.
    m_hosts[Lower(name)] = sequence.front();
    m_changing[Lower(name)] = sequence;
    m_changingAsked[Lower(name)] = 0;
}

void MiniDnsServer::AddFailure(const std::string& name)
{
    std::lock_guard<std::mutex> g(m_mu);
    // Needs no host entry: Answer tests failures before it looks at the host, so this also
    // overrides a name added with addresses.
    m_failures[Lower(name)] = true;
}

std::string MiniDnsServer::ServerText() const { return "127.0.0.1:" + std::to_string(m_port); }

std::vector<std::string> MiniDnsServer::QueriedNames() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_names;
}

// Parses the first question and builds the reply. For "a.bc" the labels start at 12, pos moves to
// 14 and then 17, where the zero byte stands; type and class are read at 18 and 20, and the
// question ends at 22.
std::vector<std::uint8_t> MiniDnsServer::Answer(const std::uint8_t* q, std::size_t length)
{
    if (length < 12 || (q[2] & 0x80) != 0) // too short, or not a query
        return {};
    std::uint16_t qdcount = static_cast<std::uint16_t>(q[4] << 8 | q[5]);
    std::size_t pos = 12;
    std::string name;
    if (qdcount >= 1) {
        while (pos < length && q[pos] != 0) {
            std::size_t label = q[pos];
            // A length above 63 is no plain label (compression pointers have the top two bits
            // set), and a label may not run past the datagram.
            if (label > 63 || pos + 1 + label > length)
                return {};
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char*>(q + pos + 1), label);
            pos += 1 + label;
        }
        // Room for the zero byte, the type and the class, so the reads below stay inside the
        // datagram.
        if (pos + 5 > length)
            return {};
        ++pos; // the root label
    }
    std::uint16_t qtype = qdcount >= 1 ? static_cast<std::uint16_t>(q[pos] << 8 | q[pos + 1]) : 0;
    std::uint16_t qclass = qdcount >= 1 ? static_cast<std::uint16_t>(q[pos + 2] << 8 | q[pos + 3]) : 0;
    std::size_t questionEnd = qdcount >= 1 ? pos + 4 : 12;
    name = Lower(name);

    std::vector<std::uint32_t> addresses;
    int rcode = 0;
    std::uint16_t ttl = 60;
    {
        std::lock_guard<std::mutex> g(m_mu);
        // Recorded before the outcome is decided, so failing and unknown names are listed too.
        m_names.push_back(name);
        auto host = m_hosts.find(name);
        if (qdcount != 1)
            rcode = 1; // FORMERR
        else if (m_failures.count(name))
            rcode = 2; // SERVFAIL
        else if (host == m_hosts.end())
            rcode = 3; // NXDOMAIN
        else if (qtype == 1 && qclass == 1) {
            addresses = host->second;
            auto changing = m_changing.find(name);
            if (changing != m_changing.end()) {
                std::size_t& asked = m_changingAsked[name];
                // The last answer repeats once the sequence is used up: with three answers,
                // queries get numbers 0, 1, 2, 2. The zero TTL tells resolvers not to cache, so
                // that each lookup asks again.
                addresses = changing->second[std::min(asked, changing->second.size() - 1)];
                ++asked;
                ttl = 0;
            }
        }
    }
    ++m_queries;

    // Copying the header and question keeps the query's ID, by which the client matches the reply;
    // the flags and counts are then overwritten.
    std::vector<std::uint8_t> out(q, q + questionEnd);
    // The mask keeps opcode and RD and drops the truncation bit: a query with 0x01 here gets 0x85.
    out[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x79) | 0x04); // QR, opcode, AA, RD
    out[3] = static_cast<std::uint8_t>(0x80 | rcode);                 // RA, RCODE
    out[4] = 0;
    out[5] = qdcount == 1 ? 1 : 0;
    out[6] = static_cast<std::uint8_t>(addresses.size() >> 8);
    out[7] = static_cast<std::uint8_t>(addresses.size());
    for (int i = 8; i < 12; ++i)
        out[static_cast<std::size_t>(i)] = 0;
    for (std::uint32_t a : addresses) {
        // A compression pointer: the top two bits mark it, and the rest is offset 12, where the
        // question's name begins.
        Put16(out, 0xC00C); // the name of the question
        Put16(out, 1);      // A
        Put16(out, 1);      // IN
        // The high half of the 32-bit TTL.
        Put16(out, 0);
        Put16(out, ttl);    // TTL
        Put16(out, 4);
        // High half first: 0x7F000001 goes out as 7F 00 00 01.
        Put16(out, static_cast<std::uint16_t>(a >> 16));
        Put16(out, static_cast<std::uint16_t>(a));
    }
    return out;
}

void MiniDnsServer::Run()
{
    std::uint8_t buffer[1500];
    while (!m_stop) {
        px::SocketAddress from;
        int n = px::RecvFrom(m_socket, buffer, sizeof buffer, &from);
        if (m_stop)
            break;
        // A failed or empty receive does not end the server; only m_stop does.
        if (n <= 0)
            continue;
        std::vector<std::uint8_t> answer = Answer(buffer, static_cast<std::size_t>(n));
        if (!answer.empty())
            px::SendTo(m_socket, answer.data(), answer.size(), from);
    }
}
