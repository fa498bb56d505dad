/*
 * Stores or loads a byte stream of numbers, texts, counts and object graphs, in one mode per
 * archive. Bytes are added through Grow and taken through Take; both check the mode, and Take
 * raises endOfFile before anything beyond the data is read. Classes and objects share one running
 * index, which WriteObject keeps in storeMap_ and ReadObject rebuilds as positions in loadSlots_.
 * Both sides must number in the same order, or later references reach the wrong entry.
 */
#include "platform/Archive.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace px {

namespace {

// Tags of the object form.
constexpr std::uint16_t kNullTag = 0x0000;
// Announces a class not stored before; its schema, name length and name follow.
constexpr std::uint16_t kNewClassTag = 0xFFFF;
// Set on a 16-bit tag that carries a class index rather than an object index.
constexpr std::uint16_t kClassTag = 0x8000;
// Escape for a 32-bit tag. Short indexes stop at 0x7FFE, so the largest short class tag is 0xFFFE
// and cannot be taken for kNewClassTag.
constexpr std::uint16_t kBigObjectTag = 0x7FFF;
constexpr std::uint32_t kBigClassTag = 0x80000000u;
// The last index the format can carry; the class library stops here too.
constexpr std::uint32_t kMaxMapCount = 0x3FFFFFFEu;

// Longest class name accepted on load; real names are far shorter.
constexpr std::size_t kMaxClassName = 255;

// Counts one nesting level for as long as it lives, so the depth also falls back when Serialize
// throws.
struct DepthGuard {
    explicit DepthGuard(unsigned& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    unsigned& depth_;
};

} // namespace

// A step of zero would make Grow divide by zero.
Archive::Archive(std::size_t growBy) : storing_(true), growBy_(growBy == 0 ? 1 : growBy) {}

Archive::Archive(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t> owned)
    : storing_(false), owned_(std::move(owned)), data_(data), size_(size)
{
    // With an own copy, data_ must point into it and not at the caller's memory, which may go
    // away.
    if (!owned_.empty())
        data_ = owned_.data();
    // Slot 0 stands for "none".
    loadSlots_.emplace_back();
}

// The bytes are borrowed: the caller must keep them alive and unchanged while the archive reads.
Archive Archive::ForLoading(std::span<const std::uint8_t> bytes)
{
    return Archive(bytes.data(), bytes.size(), {});
}

Archive Archive::ForLoading(const void* data, std::size_t size)
{
    return Archive(static_cast<const std::uint8_t*>(data), size, {});
}

Archive Archive::ForLoadingCopy(std::span<const std::uint8_t> bytes)
{
    try {
        return Archive(bytes.data(), bytes.size(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    } catch (const std::bad_alloc&) {
        throw MemoryException("archive copy");
    }
}

// Moving a vector hands over its heap block, so a data_ that points into owned_ stays valid in the
// target.
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::vector<std::uint8_t> Archive::TakeBytes()
{
    CheckStoring();
    std::vector<std::uint8_t> out = std::move(buffer_);
    // A moved-from vector has no promised content, so clear makes it empty for certain. The index
    // map is kept: an object stored earlier is still written as a reference afterwards.
    buffer_.clear();
    return out;
}

void Archive::CheckStoring() const
{
    if (!storing_)
        throw ArchiveException(ArchiveException::readOnly);
}

void Archive::CheckLoading() const
{
    if (storing_)
        throw ArchiveException(ArchiveException::writeOnly);
}

void Archive::Require(std::size_t n) const
{
    CheckLoading();
    // pos_ never passes size_, so the difference cannot wrap, whereas pos_ + n could.
    if (n > size_ - pos_)
        throw ArchiveException(ArchiveException::endOfFile);
}

// Returns where the n new bytes begin. The pointer holds only until the next Grow, which may move
// the buffer.
std::uint8_t* Archive::Grow(std::size_t n)
{
    CheckStoring();
    const std::size_t used = buffer_.size();
    // Keeps used + n from overflowing in the lines below.
    if (n > buffer_.max_size() - used)
        throw MemoryException("archive buffer");
    try {
        if (used + n > buffer_.capacity()) {
            // Whole steps, and at least half again, so large archives do not
            // copy themselves once per step.
            std::size_t want = std::max(used + n, buffer_.capacity() + buffer_.capacity() / 2);
            // Rounds up to a multiple of growBy_. With a full capacity of 100, n = 1 and steps of
            // 64, the larger of 101 and 150 is 150, which becomes 192.
            want = (want + growBy_ - 1) / growBy_ * growBy_;
            buffer_.reserve(want);
        }
        buffer_.resize(used + n);
    } catch (const std::bad_alloc&) {
        throw MemoryException("archive buffer");
    } catch (const std::length_error&) {
        throw MemoryException("archive buffer");
    }
    return buffer_.data() + used;
}

const std::uint8_t* Archive::Take(std::size_t n)
{
    Require(n);
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}

void Archive::Write(const void* data, std::size_t size)
{
    // An empty block may come with a null pointer, which memcpy must not be given; the mode is
    // still checked.
    if (size == 0) {
        CheckStoring();
        return;
    }
    std::memcpy(Grow(size), data, size);
}

void Archive::Read(void* data, std::size_t size)
{
    // Runs for size 0 too, so reading from a storing archive is reported even then.
    const std::uint8_t* p = Take(size);
    if (size != 0)
        std::memcpy(data, p, size);
}

// --- integers, little-endian whatever the host -------------------------------

void Archive::WriteUInt8(std::uint8_t v) { *Grow(1) = v; }

void Archive::WriteUInt16(std::uint16_t v)
{
    std::uint8_t* p = Grow(2);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Archive::WriteUInt32(std::uint32_t v)
{
    std::uint8_t* p = Grow(4);
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Archive::WriteUInt64(std::uint64_t v)
{
    std::uint8_t* p = Grow(8);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The bit pattern travels as an integer, so floating-point values get the same fixed byte order.
void Archive::WriteFloat(float v) { WriteUInt32(std::bit_cast<std::uint32_t>(v)); }

void Archive::WriteDouble(double v) { WriteUInt64(std::bit_cast<std::uint64_t>(v)); }

std::uint8_t Archive::ReadUInt8() { return *Take(1); }

std::uint16_t Archive::ReadUInt16()
{
    const std::uint8_t* p = Take(2);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Archive::ReadUInt32()
{
    const std::uint8_t* p = Take(4);
    std::uint32_t v = 0;
    // Starts with the last byte, the highest, and shifts it up as the lower ones join.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::uint64_t Archive::ReadUInt64()
{
    const std::uint8_t* p = Take(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

float Archive::ReadFloat() { return std::bit_cast<float>(ReadUInt32()); }

double Archive::ReadDouble() { return std::bit_cast<double>(ReadUInt64()); }

// --- texts -------------------------------------------------------------------

void Archive::WriteString(std::string_view text)
{
    CheckStoring();
    const std::size_t len = text.size();
    // Lengths below 255 take one byte, those up to 65533 take three and longer ones seven; 300 is
    // written as FF 2C 01. The 16-bit value 0xFFFE is kept out of the middle form because it marks
    // wide text on load.
    if (len < 0xFF) {
        WriteUInt8(static_cast<std::uint8_t>(len));
    } else if (len < 0xFFFE) {
        WriteUInt8(0xFF);
        WriteUInt16(static_cast<std::uint16_t>(len));
    } else {
        if (len > 0xFFFFFFFFu)
            throw ArchiveException(ArchiveException::generic, "text longer than 4 GiB");
        WriteUInt8(0xFF);
        WriteUInt16(0xFFFF);
        WriteUInt32(static_cast<std::uint32_t>(len));
    }
    Write(text.data(), len);
}

// One length in the three forms; SIZE_MAX for the wide-text marker.
std::size_t Archive::ReadTextLength()
{
    const std::uint8_t b = ReadUInt8();
    if (b < 0xFF)
        return b;
    const std::uint16_t w = ReadUInt16();
    if (w < 0xFFFE)
        return w;
    if (w == 0xFFFE)
        return SIZE_MAX;
    return ReadUInt32();
}

std::string Archive::ReadString()
{
    CheckLoading();
    std::size_t len = ReadTextLength();
    if (len != SIZE_MAX) {
        // The length is checked against the bytes left before the string is allocated, so a
        // damaged length fails without a huge allocation.
        const std::uint8_t* p = Take(len);
        return std::string(reinterpret_cast<const char*>(p), len);
    }

    // Wide text: a second length counting UTF-16 code units.
    len = ReadTextLength();
    if (len == SIZE_MAX)
        throw ArchiveException(ArchiveException::generic, "repeated wide text marker");
    // Dividing keeps len * 2 from overflowing, and the check bounds the reserve below.
    if (len > Remaining() / 2)
        throw ArchiveException(ArchiveException::endOfFile);
    const std::uint8_t* p = Take(len * 2);
    std::string text;
    text.reserve(len);
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned unit = p[2 * i] | (p[2 * i + 1] << 8);
        // Units up to 0xFF become one byte each: 0x0041, 0x00E9 and 0x20AC give the bytes 41, E9
        // and 3F.
        if (unit < 0x100) {
            text.push_back(static_cast<char>(unit));
            continue;
        }
        // A surrogate pair is one character: one '?' for both halves.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < len) {
            const unsigned next = p[2 * i + 2] | (p[2 * i + 3] << 8);
            if (next >= 0xDC00 && next <= 0xDFFF)
                ++i;
        }
        // A surrogate without its partner also ends here and gets a '?' of its own.
        text.push_back('?');
    }
    return text;
}

// --- counts ------------------------------------------------------------------

void Archive::WriteCount(std::size_t count)
{
    CheckStoring();
    // 0xFFFF is the escape, so a count of exactly 65535 already needs the six-byte form.
    if (count < 0xFFFF) {
        WriteUInt16(static_cast<std::uint16_t>(count));
        return;
    }
    if (count > 0xFFFFFFFFu)
        throw ArchiveException(ArchiveException::generic, "count beyond 32 bits");
    WriteUInt16(0xFFFF);
    WriteUInt32(static_cast<std::uint32_t>(count));
}

std::size_t Archive::ReadCount(std::size_t minBytesPerElement)
{
    const std::uint16_t w = ReadUInt16();
    const std::size_t count = w != 0xFFFF ? w : ReadUInt32();
    // Refuses a count the data cannot hold before the caller makes room for it: with 10 bytes left
    // and 4 per element, 3 fails. Zero turns the check off.
    if (minBytesPerElement != 0 && count > Remaining() / minBytesPerElement)
        throw ArchiveException(ArchiveException::endOfFile, "count beyond the data");
    return count;
}

// --- objects -----------------------------------------------------------------

std::uint32_t Archive::NextIndex()
{
    if (mapCount_ >= kMaxMapCount)
        throw ArchiveException(ArchiveException::badIndex, "too many objects");
    // Loading ignores the returned number and uses the slot position, but still calls this once
    // per slot for the limit.
    return mapCount_++;
}

// A class is spelled out once and then named by its index: index 3 gives the tag 0x8003, and
// indexes from 0x7FFF up use the escape and 32 bits.
void Archive::WriteClass(const RuntimeClass* cls)
{
    auto it = storeMap_.find(cls);
    if (it != storeMap_.end()) {
        const std::uint32_t index = it->second;
        if (index < kBigObjectTag) {
            WriteUInt16(static_cast<std::uint16_t>(kClassTag | index));
        } else {
            WriteUInt16(kBigObjectTag);
            WriteUInt32(kBigClassTag | index);
        }
        return;
    }
    const std::size_t nameLen = std::strlen(cls->Name());
    if (nameLen > 0xFFFF)
        throw ArchiveException(ArchiveException::badClass, "class name too long");
    WriteUInt16(kNewClassTag);
    WriteUInt16(cls->Schema());
    WriteUInt16(static_cast<std::uint16_t>(nameLen));
    Write(cls->Name(), nameLen);
    // The class takes its number before the object that brought it in; ReadObject fills its slots
    // in the same order.
    const std::uint32_t index = NextIndex();
    try {
        storeMap_.emplace(cls, index);
    } catch (const std::bad_alloc&) {
        throw MemoryException("archive map");
    }
}

void Archive::WriteObject(const Object* obj)
{
    CheckStoring();
    if (obj == nullptr) {
        WriteUInt16(kNullTag);
        return;
    }
    // Identity is the address, so stored objects must stay alive until storing ends. A different
    // object at a reused address would be written as a reference to the old one.
    auto it = storeMap_.find(obj);
    if (it != storeMap_.end()) {
        const std::uint32_t index = it->second;
        if (index < kBigObjectTag) {
            WriteUInt16(static_cast<std::uint16_t>(index));
        } else {
            WriteUInt16(kBigObjectTag);
            WriteUInt32(index);
        }
        return;
    }
    const RuntimeClass* cls = obj->GetRuntimeClass();
    if (!cls->IsSerializable())
        throw ArchiveException(ArchiveException::badClass, std::string("not serialisable: ") + cls->Name());
    // Nested objects recurse through Serialize, so this limit bounds the stack. It is checked
    // before any byte of this object is written.
    if (depth_ >= maxDepth_)
        throw ArchiveException(ArchiveException::tooDeep);

    WriteClass(cls);
    // Entered in the map before Serialize, so an object that leads back to itself is written as an
    // index and the recursion ends.
    const std::uint32_t index = NextIndex();
    try {
        storeMap_.emplace(obj, index);
    } catch (const std::bad_alloc&) {
        throw MemoryException("archive map");
    }
    DepthGuard guard(depth_);
    // Store mode only reads the object; Serialize is one function for both.
    const_cast<Object*>(obj)->Serialize(*this);
}

// A newly created object passes to the caller, who then owns it. A repeated reference returns the
// same pointer again, so it must not be deleted a second time.
Object* Archive::ReadObject(const RuntimeClass* expectedBase)
{
    CheckLoading();
    const std::uint16_t wTag = ReadUInt16();
    // A short tag is widened to the 32-bit layout: 0x8003 becomes 0x80000003, and 0x0005 stays 5.
    std::uint32_t tag;
    if (wTag == kBigObjectTag)
        tag = ReadUInt32();
    else
        tag = (static_cast<std::uint32_t>(wTag & kClassTag) << 16) | (wTag & ~kClassTag & 0xFFFFu);

    if ((tag & kBigClassTag) == 0) {
        // A reference to an object read before (or none).
        if (tag == 0)
            return nullptr;
        // Also refuses an index that belongs to a class, and one whose object failed to load.
        if (tag >= loadSlots_.size() || loadSlots_[tag].obj == nullptr)
            throw ArchiveException(ArchiveException::badIndex);
        // With sharing off, no object is returned twice, so a caller can own each result without
        // looking for duplicates.
        if (!allowSharedRefs_)
            throw ArchiveException(ArchiveException::badIndex, "repeated object reference");
        Object* obj = loadSlots_[tag].obj;
        if (expectedBase != nullptr && !obj->IsKindOf(expectedBase))
            throw ArchiveException(ArchiveException::badClass, obj->GetRuntimeClass()->Name());
        return obj;
    }

    const RuntimeClass* cls = nullptr;
    // Tested on wTag because the widened form, 0x80007FFF, is also the 32-bit tag for class index
    // 0x7FFF.
    if (wTag == kNewClassTag) {
        const std::uint16_t schema = ReadUInt16();
        const std::uint16_t nameLen = ReadUInt16();
        if (nameLen > kMaxClassName)
            throw ArchiveException(ArchiveException::badClass, "class name too long");
        const std::uint8_t* name = Take(nameLen);
        const std::string_view className(reinterpret_cast<const char*>(name), nameLen);
        cls = RuntimeClass::FromName(className);
        if (cls == nullptr)
            throw ArchiveException(ArchiveException::badClass, "unknown class " + std::string(className));
        if (!cls->IsSerializable())
            throw ArchiveException(ArchiveException::badClass, "not serialisable: " + std::string(className));
        // The schema must match exactly; there is no conversion from other schema numbers here.
        if (schema != cls->Schema())
            throw ArchiveException(ArchiveException::badSchema, std::string(className));
        NextIndex();
        try {
            // obj stays null, so an object reference to this slot is refused.
            loadSlots_.push_back(LoadSlot{cls, nullptr});
        } catch (const std::bad_alloc&) {
            throw MemoryException("archive map");
        }
    } else {
        const std::uint32_t index = tag & ~kBigClassTag;
        // The slot must hold a class; slots of objects have a null cls.
        if (index == 0 || index >= loadSlots_.size() || loadSlots_[index].cls == nullptr)
            throw ArchiveException(ArchiveException::badIndex);
        cls = loadSlots_[index].cls;
    }

    // Checked before creation, so an object of the wrong kind is neither constructed nor allowed
    // to read.
    if (expectedBase != nullptr && !cls->IsDerivedFrom(expectedBase))
        throw ArchiveException(ArchiveException::badClass, cls->Name());
    if (depth_ >= maxDepth_)
        throw ArchiveException(ArchiveException::tooDeep);

    std::unique_ptr<Object> obj = cls->CreateObject();
    if (!obj)
        throw ArchiveException(ArchiveException::badClass, cls->Name());
    NextIndex();
    const std::size_t slot = loadSlots_.size();
    try {
        // Filled before Serialize, matching WriteObject, so the contents can refer back to their
        // container. Such a reference yields an object that is still only partly read.
        loadSlots_.push_back(LoadSlot{nullptr, obj.get()});
    } catch (const std::bad_alloc&) {
        throw MemoryException("archive map");
    }

    try {
        DepthGuard guard(depth_);
        obj->Serialize(*this);
    } catch (const std::bad_alloc&) {
        loadSlots_[slot].obj = nullptr;
        throw MemoryException(cls->Name());
    } catch (...) {
        // The object dies with the failure; no later reference may reach it.
        loadSlots_[slot].obj = nullptr;
        throw;
    }
    // Ownership leaves the unique_ptr only here; a failure before this point destroys the object.
    return obj.release();
}

} // namespace px
