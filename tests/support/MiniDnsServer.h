// A small DNS server on 127.0.0.1 for tests: answers A queries (class IN)
// from a table (or a sequence of answers per name), NXDOMAIN for names it does not know, an empty answer
// (NODATA) for known names without addresses and for other types.
#pragma once

#include "platform/Sockets.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MiniDnsServer {
public:
    MiniDnsServer();  // binds an ephemeral port and starts answering
    ~MiniDnsServer(); // stops

    // Names are matched without regard to case and without a trailing dot.
    void AddHost(const std::string& name, const std::vector<std::string>& dottedAddresses);
    // A name whose answer changes: the first A query gets answers[0], the
    // next answers[1], ..., the last one repeats; time to live 0, so that
    // nothing keeps an answer for the next query. For the name of a
    // destination that answers one address to one lookup and another to the
    // next.
    void AddChangingHost(const std::string& name, const std::vector<std::vector<std::string>>& answers);
    // Queries for this name get SERVFAIL.
    void AddFailure(const std::string& name);

    std::uint16_t Port() const { return m_port; }
    // "127.0.0.1:<port>", as name-server settings take it.
    std::string ServerText() const;
    // Queries received so far, and their names (lower case).
    int QueryCount() const { return m_queries.load(); }
    std::vector<std::string> QueriedNames() const;

    // The answer to one query datagram (empty when it gets none).
    std::vector<std::uint8_t> Answer(const std::uint8_t* query, std::size_t length);

private:
    void Run();

    px::SOCKET m_socket = px::INVALID_SOCKET;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_queries{0};
    mutable std::mutex m_mu;
    std::map<std::string, std::vector<std::uint32_t>> m_hosts;
    std::map<std::string, std::vector<std::vector<std::uint32_t>>> m_changing;
    std::map<std::string, std::size_t> m_changingAsked;
    std::map<std::string, bool> m_failures;
    std::vector<std::string> m_names;
    std::thread m_thread;
};
