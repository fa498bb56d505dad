#include "proxies/dns/DNSMessage.h"

namespace {

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void Write16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void Push16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

} // namespace

bool CDNSMessage::IsQuery(const std::uint8_t* message, std::size_t length)
{
    return message != nullptr && length >= kHeaderSize && (message[2] & 0x80) == 0;
}

std::uint8_t CDNSMessage::Opcode(const std::uint8_t* message) { return (message[2] >> 3) & 0x0F; }

bool CDNSMessage::ReadQuestion(const std::uint8_t* message, std::size_t length, Question& question)
{
    question = Question{};
    if (length < kHeaderSize || Read16(message + 4) != 1)
        return false;
    const std::size_t nameLimit = kHeaderSize + kMaxNameBytes; // the zero byte lies before this
    std::size_t at = kHeaderSize;
    std::string name;
    for (;;) {
        if (at >= length || at >= nameLimit)
            return false;
        std::uint8_t label = message[at];
        if (label == 0)
            break;
        // Compression pointers (and the reserved forms) have no place in a question.
        if (label > kMaxLabel)
            return false;
        if (at + 1 + label > length)
            return false;
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(message + at + 1), label);
        at += 1 + label;
    }
    ++at; // the zero byte
    if (length - at < 4)
        return false;
    question.name = std::move(name);
    question.type = Read16(message + at);
    question.qclass = Read16(message + at + 2);
    question.end = at + 4;
    return true;
}

std::vector<std::uint8_t> CDNSMessage::ErrorAnswer(const std::uint8_t* message, std::size_t questionEnd,
                                                   std::uint8_t returnCode)
{
    std::size_t length = questionEnd >= kHeaderSize ? questionEnd : kHeaderSize;
    std::vector<std::uint8_t> answer(message, message + length);
    // QR and AA; OPCODE, TC and RD as asked.
    answer[2] = static_cast<std::uint8_t>((answer[2] & 0x7B) | 0x80 | 0x04);
    // RA, and the return code.
    answer[3] = static_cast<std::uint8_t>(0x80 | (returnCode & 0x0F));
    Write16(answer.data() + 4, questionEnd >= kHeaderSize ? 1 : 0);
    Write16(answer.data() + 6, 0);
    Write16(answer.data() + 8, 0);
    Write16(answer.data() + 10, 0);
    return answer;
}

std::vector<std::uint8_t> CDNSMessage::AddressAnswer(const std::uint8_t* message, std::size_t questionEnd,
                                                     std::uint32_t address)
{
    std::vector<std::uint8_t> answer = ErrorAnswer(message, questionEnd, kNoError);
    Write16(answer.data() + 6, 1);
    // The owner is the question's name, by a pointer to it: stub resolvers
    // discard an answer whose owner differs from what they asked.
    Push16(answer, 0xC000 | kHeaderSize);
    Push16(answer, kTypeA);
    Push16(answer, kClassIN);
    Push16(answer, 0); // TTL 0: every query asks the gateway's resolver again
    Push16(answer, 0);
    Push16(answer, 4);
    Push16(answer, static_cast<std::uint16_t>(address >> 16));
    Push16(answer, static_cast<std::uint16_t>(address));
    if (answer.size() > kMaxMessage)
        answer.clear();
    return answer;
}
