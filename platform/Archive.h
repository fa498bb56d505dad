// Archives: the byte form in which objects travel to and from the
// administration client (and in which the web cache keeps its index).
//
// An archive either stores (into a growing memory buffer) or loads (from a
// byte range); Serialize functions ask IsStoring() and write or read the
// same fields in the same order:
//
//     void CHostPort::Serialize(px::Archive& ar)
//     {
//         if (ar.IsStoring())
//             ar << m_Host << m_Port;          // std::string, std::uint32_t
//         else
//             ar >> m_Host >> m_Port;
//     }
//
// Encoding (all integers little-endian, no alignment):
//   integers         1, 2, 4 or 8 bytes as their type says
//   float / double   4 / 8 bytes IEEE 754
//   bool             32 bits, 0 or 1 (the system's flags are 32-bit); read:
//                    any non-zero value is true
//   text             length < 255: one byte; length < 0xFFFE: 0xFF and a
//                    16-bit length; otherwise 0xFF, 0xFFFF and a 32-bit
//                    length; then the bytes, no terminator. Loading also
//                    accepts the wide form: 0xFF, 0xFFFE, then a length in
//                    the same three forms counting UTF-16LE code units; the
//                    characters are narrowed to bytes (code points above
//                    0xFF, and each surrogate pair, become '?')
//   count            < 0xFFFF: 16 bits; otherwise 0xFFFF and 32 bits
//   object           with class identity, see WriteObject
//
// Width comes from the C++ type: std::size_t and long are 64-bit here, a
// char or an unscoped enum promotes to 32 bits; cast to the width the format needs
// (ar << static_cast<std::uint32_t>(n)).
//
// Loading is safe on hostile input: every read is checked against what
// remains (ArchiveException endOfFile), no length or count allocates more
// than the remaining bytes can back, unknown or unfit classes and indexes
// are refused, object nesting is bounded. Every failure is an
// ArchiveException (or MemoryException); nothing reads out of bounds.
//
// An archive is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Object.h"

namespace px {

class Archive {
public:
    static constexpr std::size_t kDefaultGrowBy = 1024;
    static constexpr unsigned kDefaultMaxDepth = 256;

    // A storing archive whose buffer grows in multiples of growBy bytes.
    explicit Archive(std::size_t growBy = kDefaultGrowBy);
    static Archive ForStoring(std::size_t growBy = kDefaultGrowBy) { return Archive(growBy); }
    // A loading archive that reads the bytes in place: they must stay valid
    // and unchanged while the archive is used.
    static Archive ForLoading(std::span<const std::uint8_t> bytes);
    static Archive ForLoading(const void* data, std::size_t size);
    // A loading archive over its own copy of the bytes.
    static Archive ForLoadingCopy(std::span<const std::uint8_t> bytes);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive();

    bool IsStoring() const { return storing_; }
    bool IsLoading() const { return !storing_; }

    // --- store mode -------------------------------------------------------
    // What has been written so far (valid until the next write).
    std::span<const std::uint8_t> Bytes() const { return {buffer_.data(), buffer_.size()}; }
    // Moves the written bytes out; the archive's buffer is empty afterwards.
    std::vector<std::uint8_t> TakeBytes();

    // --- load mode --------------------------------------------------------
    std::size_t Position() const { return pos_; }
    std::size_t Remaining() const { return size_ - pos_; }
    bool AtEnd() const { return pos_ == size_; }
    // Raises ArchiveException endOfFile unless at least n bytes remain.
    void Require(std::size_t n) const;

    // --- plain values -----------------------------------------------------
    void Write(const void* data, std::size_t size);   // raw bytes
    void Read(void* data, std::size_t size);          // exactly size bytes

    void WriteUInt8(std::uint8_t v);
    void WriteInt8(std::int8_t v) { WriteUInt8(static_cast<std::uint8_t>(v)); }
    void WriteUInt16(std::uint16_t v);
    void WriteInt16(std::int16_t v) { WriteUInt16(static_cast<std::uint16_t>(v)); }
    void WriteUInt32(std::uint32_t v);
    void WriteInt32(std::int32_t v) { WriteUInt32(static_cast<std::uint32_t>(v)); }
    void WriteUInt64(std::uint64_t v);
    void WriteInt64(std::int64_t v) { WriteUInt64(static_cast<std::uint64_t>(v)); }
    void WriteFloat(float v);
    void WriteDouble(double v);
    void WriteBool32(bool v) { WriteUInt32(v ? 1u : 0u); }

    std::uint8_t ReadUInt8();
    std::int8_t ReadInt8() { return static_cast<std::int8_t>(ReadUInt8()); }
    std::uint16_t ReadUInt16();
    std::int16_t ReadInt16() { return static_cast<std::int16_t>(ReadUInt16()); }
    std::uint32_t ReadUInt32();
    std::int32_t ReadInt32() { return static_cast<std::int32_t>(ReadUInt32()); }
    std::uint64_t ReadUInt64();
    std::int64_t ReadInt64() { return static_cast<std::int64_t>(ReadUInt64()); }
    float ReadFloat();
    double ReadDouble();
    bool ReadBool32() { return ReadUInt32() != 0; }

    // Texts, counted in bytes (the wide form is read too, see above).
    void WriteString(std::string_view text);
    std::string ReadString();

    // Element counts of collections. ReadCount refuses (endOfFile) a count
    // whose elements, at minBytesPerElement bytes each, the remaining input
    // cannot hold; pass 0 only for elements that may take no bytes at all.
    void WriteCount(std::size_t count);
    std::size_t ReadCount(std::size_t minBytesPerElement = 1);

    // --- objects with class identity -------------------------------------
    // Writes obj with its class identity: nullptr as 0; an object already
    // written to this archive as its index; otherwise the class (in full the
    // first time: 0xFFFF, schema, 16-bit name length, name; later as
    // 0x8000 | class index) followed by the object's Serialize output.
    // Classes and objects share one index counter, starting at 1, in the
    // order they are first written; indexes of 0x7FFF and above take the
    // 0x7FFF escape and 32 bits. The class must be SERIAL (ArchiveException
    // badClass otherwise). Serialize is called on the const object: in store
    // mode it must not change it. Objects written must stay alive (at their
    // address) while the archive is in use.
    void WriteObject(const Object* obj);

    // Reads an object written by WriteObject and returns it, or nullptr for
    // the null tag. A new object is created through the run-time class
    // registry and loaded with its Serialize; the caller owns it.
    //
    // expectedBase: the object's class must be it or derived from it
    // (ArchiveException badClass otherwise); nullptr accepts any class.
    // The class name must be registered (badClass), SERIAL (badClass) and
    // of the archive's schema (badSchema).
    //
    // A reference to an object already read from this archive is refused
    // (badIndex) unless SetAllowSharedReferences(true): the system's
    // objects each have one owner, and a repeated reference in untrusted
    // input would give one object two owners. With shared references
    // allowed, the earlier pointer is returned again (still owned by
    // whoever took it first).
    //
    // When the object's Serialize fails, the object is deleted and the
    // exception passes on; objects returned before stay the caller's.
    Object* ReadObject(const RuntimeClass* expectedBase = nullptr);

    template <class T>
    T* ReadObjectAs()
    {
        return static_cast<T*>(ReadObject(RuntimeClassOf<T>()));
    }

    void SetAllowSharedReferences(bool allow) { allowSharedRefs_ = allow; }
    bool AllowsSharedReferences() const { return allowSharedRefs_; }
    // Objects nested deeper than this (in either mode) raise tooDeep.
    void SetMaxDepth(unsigned depth) { maxDepth_ = depth; }
    unsigned MaxDepth() const { return maxDepth_; }

    // --- stream forms -----------------------------------------------------
    Archive& operator<<(std::uint8_t v) { WriteUInt8(v); return *this; }
    Archive& operator<<(std::int8_t v) { WriteInt8(v); return *this; }
    Archive& operator<<(std::uint16_t v) { WriteUInt16(v); return *this; }
    Archive& operator<<(std::int16_t v) { WriteInt16(v); return *this; }
    Archive& operator<<(std::uint32_t v) { WriteUInt32(v); return *this; }
    Archive& operator<<(std::int32_t v) { WriteInt32(v); return *this; }
    Archive& operator<<(std::uint64_t v) { WriteUInt64(v); return *this; }
    Archive& operator<<(std::int64_t v) { WriteInt64(v); return *this; }
    Archive& operator<<(float v) { WriteFloat(v); return *this; }
    Archive& operator<<(double v) { WriteDouble(v); return *this; }
    Archive& operator<<(bool v) { WriteBool32(v); return *this; }
    Archive& operator<<(const std::string& v) { WriteString(v); return *this; }
    Archive& operator<<(std::string_view v) { WriteString(v); return *this; }
    Archive& operator<<(const char* v) { WriteString(v); return *this; }
    Archive& operator<<(const Object* v) { WriteObject(v); return *this; }

    Archive& operator>>(std::uint8_t& v) { v = ReadUInt8(); return *this; }
    Archive& operator>>(std::int8_t& v) { v = ReadInt8(); return *this; }
    Archive& operator>>(std::uint16_t& v) { v = ReadUInt16(); return *this; }
    Archive& operator>>(std::int16_t& v) { v = ReadInt16(); return *this; }
    Archive& operator>>(std::uint32_t& v) { v = ReadUInt32(); return *this; }
    Archive& operator>>(std::int32_t& v) { v = ReadInt32(); return *this; }
    Archive& operator>>(std::uint64_t& v) { v = ReadUInt64(); return *this; }
    Archive& operator>>(std::int64_t& v) { v = ReadInt64(); return *this; }
    Archive& operator>>(float& v) { v = ReadFloat(); return *this; }
    Archive& operator>>(double& v) { v = ReadDouble(); return *this; }
    Archive& operator>>(bool& v) { v = ReadBool32(); return *this; }
    Archive& operator>>(std::string& v) { v = ReadString(); return *this; }

private:
    struct LoadSlot {
        const RuntimeClass* cls = nullptr;  // set for a class slot
        Object* obj = nullptr;              // set for an object slot (nullptr once failed)
    };

    Archive(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t> owned);

    void CheckStoring() const;
    void CheckLoading() const;
    std::uint8_t* Grow(std::size_t n);
    const std::uint8_t* Take(std::size_t n);
    std::uint32_t NextIndex();
    void WriteClass(const RuntimeClass* cls);
    std::size_t ReadTextLength();

    bool storing_;
    unsigned maxDepth_ = kDefaultMaxDepth;
    unsigned depth_ = 0;
    bool allowSharedRefs_ = false;

    // store
    std::size_t growBy_ = kDefaultGrowBy;
    std::vector<std::uint8_t> buffer_;
    std::unordered_map<const void*, std::uint32_t> storeMap_;
    std::uint32_t mapCount_ = 1;

    // load
    std::vector<std::uint8_t> owned_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::vector<LoadSlot> loadSlots_;
};

} // namespace px
