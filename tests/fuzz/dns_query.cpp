// The DNS service's query checks and answers fed arbitrary datagrams (as
// the service receives them, at most 512 bytes). Whatever arrives, nothing
// is read out of bounds, and every answer is a response of at most 512
// bytes with the query's ID, no records beyond one A record, and the
// question it was asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proxies/dns/DNSMessage.h"

namespace {

void Check(const std::vector<std::uint8_t>& answer, const std::uint8_t* query, std::size_t questionEnd,
           std::size_t records)
{
    if (answer.size() < CDNSMessage::kHeaderSize || answer.size() > CDNSMessage::kMaxMessage)
        std::abort();
    if (answer[0] != query[0] || answer[1] != query[1] || (answer[2] & 0x80) == 0)
        std::abort();
    if (answer[7] != records || answer[6] != 0 || answer[8] != 0 || answer[9] != 0 || answer[10] != 0 ||
        answer[11] != 0)
        std::abort();
    if (questionEnd != 0 && std::memcmp(answer.data() + 12, query + 12, questionEnd - 12) != 0)
        std::abort();
    std::size_t expected = (questionEnd != 0 ? questionEnd : 12) + records * 16;
    if (answer.size() != expected)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > CDNSMessage::kMaxMessage)
        size = CDNSMessage::kMaxMessage;
    // A copy of exactly the received length, so that a read past it is seen.
    std::vector<std::uint8_t> datagram(data, data + size);
    const std::uint8_t* query = datagram.data();
    if (!CDNSMessage::IsQuery(query, size))
        return 0;
    if (CDNSMessage::Opcode(query) != 0) {
        Check(CDNSMessage::ErrorAnswer(query, 0, CDNSMessage::kNotImplemented), query, 0, 0);
        return 0;
    }
    CDNSMessage::Question question;
    if (!CDNSMessage::ReadQuestion(query, size, question)) {
        Check(CDNSMessage::ErrorAnswer(query, 0, CDNSMessage::kFormatError), query, 0, 0);
        return 0;
    }
    if (question.end > size || question.end < 12 + 1 + 4 || question.end > 12 + CDNSMessage::kMaxNameBytes + 4)
        std::abort();
    if (question.name.size() > CDNSMessage::kMaxNameBytes)
        std::abort();
    Check(CDNSMessage::ErrorAnswer(query, question.end, CDNSMessage::kNameError), query, question.end, 0);
    Check(CDNSMessage::AddressAnswer(query, question.end, 0xC0000207u), query, question.end, 1);
    return 0;
}
