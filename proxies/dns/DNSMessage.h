// The DNS messages of the DNS service (RFC 1035): the query checks and the
// answers it builds. A message is a 12-byte header (ID, two flag bytes,
// QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT, network byte order) and the question
// (QNAME as length-prefixed labels ending in a zero byte, QTYPE, QCLASS).
//
// Answers are built from the query's header and question only: whatever
// else the query carried (an EDNS OPT record, say) is not the answer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CDNSMessage {
public:
    static constexpr std::size_t kHeaderSize = 12;
    static constexpr std::size_t kMaxMessage = 512;
    // QNAME ends with its zero byte within this many bytes after the header.
    static constexpr std::size_t kMaxNameBytes = 128;
    static constexpr std::uint8_t kMaxLabel = 63;

    // Return codes.
    static constexpr std::uint8_t kNoError = 0;
    static constexpr std::uint8_t kFormatError = 1;
    static constexpr std::uint8_t kServerFailure = 2;
    static constexpr std::uint8_t kNameError = 3;
    static constexpr std::uint8_t kNotImplemented = 4;

    static constexpr std::uint16_t kTypeA = 1;
    static constexpr std::uint16_t kTypeAAAA = 28;
    static constexpr std::uint16_t kClassIN = 1;

    struct Question {
        std::string name;          // dotted text, without a trailing dot
        std::uint16_t type = 0;
        std::uint16_t qclass = 0;
        std::size_t end = 0;       // offset just after QCLASS
    };

    // Is it worth an answer at all? Not when shorter than the header, nor a
    // response (QR set): answering those would let two servers, or a
    // reflected datagram, loop for ever.
    static bool IsQuery(const std::uint8_t* message, std::size_t length);
    // OPCODE (bits 3 to 6 of the first flag byte).
    static std::uint8_t Opcode(const std::uint8_t* message);

    // Reads the one question of a query (IsQuery true): exactly one in
    // QDCOUNT, labels of 1 to 63 bytes, the zero byte within kMaxNameBytes
    // after the header and inside the message, then QTYPE and QCLASS. False
    // when it cannot be read. Never reads past length.
    static bool ReadQuestion(const std::uint8_t* message, std::size_t length, Question& question);

    // The answer with a return code and no records: QR and AA set, OPCODE,
    // TC and RD kept, RA set, the ID kept. With questionEnd (the question was
    // read) the question follows the header; without (0) the header alone,
    // QDCOUNT 0.
    static std::vector<std::uint8_t> ErrorAnswer(const std::uint8_t* message, std::size_t questionEnd,
                                                 std::uint8_t returnCode);
    // RCODE 0 and one A record for the question's name (a pointer to it),
    // class IN, TTL 0, the address (host order).
    static std::vector<std::uint8_t> AddressAnswer(const std::uint8_t* message, std::size_t questionEnd,
                                                   std::uint32_t address);
};
