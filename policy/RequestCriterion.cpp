/*
 * Tests one property of a session or cache entry against a stored value, and puts that test into
 * words. MatchesSession and MatchesEntry fetch the property chosen by m_DataIndex into a fresh
 * object and hand it to Evaluate, which compares and then applies m_Not. The variable tables
 * supply names and kinds for Describe and have no part in matching. Numbers are not range-checked
 * on loading, so the table lookups and Evaluate must cope with unknown ones.
 */
#include "policy/RequestCriterion.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"

#include <cstdio>

PX_IMPLEMENT_SERIAL(CRequestCriterion, CFilterComponent, 1)
PX_IMPLEMENT_SERIAL(CCachePurgeCriterion, CRequestCriterion, 1)

namespace {

// Indexed by m_Comparison, a number kept in the registry and in archives, so inserting or
// reordering entries would change the wording of stored criteria.
const char* const kComparisons[CRequestCriterion::kComparisonCount] = {
    "equals", "greater than", "less than", "contains", "begins with", "ends with", "is empty",
};

// The position is the stored m_DataIndex. The second number picks the print form in Describe: 0
// signed, 1 unsigned, 3 floating point, 2 quoted text.
const CRequestVariable kSessionVariables[CRequestCriterion::kSessionVariableCount] = {
    {"Client IP number", 2},
    {"Client port number", 1},
    {"Server name", 2},
    {"Server port number", 1},
    {"User: Username", 2},
    {"User: Authentication level", 0},
    {"User: Bytes sent to client", 1},
    {"User: Bytes received from client", 1},
    {"User: Bytes sent for client", 1},
    {"User: Bytes received for client", 1},
    {"User: Seconds on line", 1},
    {"User: Account balance", 0},
    {"HTTP Protocol", 2},
    {"HTTP Method", 2},
    {"HTTP Resource", 2},
    {"HTTP URL", 2},
    {"HTTP POST data", 2},
    {"HTTP Query string", 2},
    {"HTTP Header field", 2},
    {"POP3 Username", 2},
    {"FTP Username", 2},
    {"VDOLive File", 2},
    {"SOCKS Protocol version", 1},
    {"SOCKS Command", 1},
    {"SOCKS Address type", 1},
};

// Numbered separately from the session table: index 0 is "URL" here and "Client IP number" there.
const CRequestVariable kCacheVariables[CCachePurgeCriterion::kCacheVariableCount] = {
    {"URL", 2},
    {"Cachefile name", 2},
    {"Cachefile size (bytes)", 1},
    {"Content type", 2},
    {"Hit count", 1},
    {"Hit count times file size (bytes)", 3},
    {"Relative Cache efficiency (%)", 3},
    {"Time since last hit (hrs)", 1},
    {"Time since last modified (hrs)", 1},
};

// Case folding of the system's single-byte texts: ASCII letters only, so the
// result does not depend on the process's locale.
char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ToUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = Upper(c);
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

template <class... Args>
std::string Print(const char* format, Args... args)
{
    // The first call measures, the second writes. A 24-character result needs 25 bytes for the
    // terminating null, which the resize then removes; an error or an empty result gives an empty
    // string.
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, args...);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace

// --- CRequestCriterion ----------------------------------------------------------

CRequestCriterion::CRequestCriterion() = default;

CRequestCriterion::~CRequestCriterion() = default;

const char* CRequestCriterion::ComparisonText(std::uint32_t comparison)
{
    return comparison < kComparisonCount ? kComparisons[comparison] : nullptr;
}

const CRequestVariable* CRequestCriterion::SessionVariable(std::uint32_t index)
{
    return index < kSessionVariableCount ? &kSessionVariables[index] : nullptr;
}

// Judged by the kind of the stored value, not of the fetched one. Ordering needs a value that is
// not text, the substring tests need text, and kIsEmpty needs a text value too, although its
// content has no effect.
bool CRequestCriterion::ValueKindSuits() const
{
    const bool text = m_Value.GetDataType() == CPXDataObject::kText;
    switch (m_Comparison) {
    case kEquals:
        return true;
    case kGreaterThan:
    case kLessThan:
        return !text;
    case kContains:
    case kBeginsWith:
    case kEndsWith:
    case kIsEmpty:
        return text;
    default:
        return false;
    }
}

bool CRequestCriterion::Evaluate(const CPXDataObject& v) const
{
    bool r = false;
    if (ValueKindSuits()) {
        const std::string& wanted = m_Value.GetText();
        const std::string& have = v.GetText();
        switch (m_Comparison) {
        case kEquals:
            r = m_Value.Equals(v);
            break;
        // The fetched value is the left operand, as in the wording: "Hit count greater than 5"
        // holds for 6.
        case kGreaterThan:
            r = v.Greater(m_Value);
            break;
        case kLessThan:
            r = v.Less(m_Value);
            break;
        case kContains:
            // An empty wanted text is found at position 0, so every text contains it; the next two
            // tests accept it as well.
            r = ToUpper(have).find(ToUpper(wanted)) != std::string::npos;
            break;
        case kBeginsWith:
            r = have.size() >= wanted.size() &&
                EqualNoCase(std::string_view(have).substr(0, wanted.size()), wanted);
            break;
        case kEndsWith:
            // The length test must come first, since the unsigned difference would wrap for a
            // shorter text. For "index.HTML" and ".html" it is 10 - 5 = 5, and the tail ".HTML" is
            // equal without regard to case.
            r = have.size() >= wanted.size() &&
                EqualNoCase(std::string_view(have).substr(have.size() - wanted.size()), wanted);
            break;
        case kIsEmpty:
            r = have.empty();
            break;
        default:
            break;
        }
    }
    // Negation comes last, so it also turns the false of an unsuitable or unknown comparison into
    // true.
    return m_Not != 0 ? !r : r;
}

bool CRequestCriterion::MatchesSession(const IPolicySession& session) const
{
    CPXDataObject v;
    // All headers share this one number and m_VariableName says which is meant; for other
    // properties the name plays no part in matching.
    if (m_DataIndex == kHeaderField)
        session.GetHeaderValue(m_VariableName, v);
    else
        session.GetSessionValue(m_DataIndex, v);
    return Evaluate(v);
}

// Also stores the text in m_Description, so it cannot be const. Results read like: Not Server port
// number equals 80, or: HTTP Header field Referer contains "news".
std::string CRequestCriterion::Describe(const CRequestVariable* variable, bool headerForm)
{
    const char* n = m_Not != 0 ? "Not " : "";
    const char* c = ComparisonText(m_Comparison);
    if (c == nullptr)
        c = "?";
    // A variable number outside the table (a damaged registry or upload) is
    // described by its number and the value's own kind.
    const std::string unknownName = "Variable " + std::to_string(m_DataIndex);
    const char* v = variable != nullptr ? variable->name : unknownName.c_str();
    const std::uint32_t kind = variable != nullptr ? variable->kind : m_Value.GetDataType();

    std::string text;
    switch (kind) {
    case 0:
        text = Print("%s%s %s %i", n, v, c, static_cast<int>(m_Value.GetInteger()));
        break;
    case 1:
        text = Print("%s%s %s %u", n, v, c, static_cast<unsigned>(m_Value.GetUnsigned()));
        break;
    case 3:
        text = Print("%s%s %s %g", n, v, c, m_Value.GetDouble());
        break;
    default:
        // Built by concatenation: the texts may hold '%' or bytes of any kind.
        text = std::string(n) + v;
        if (headerForm)
            text += " " + m_VariableName;
        text += std::string(" ") + c + " \"" + m_Value.GetText() + "\"";
        break;
    }
    m_Description = text;
    return text;
}

std::string CRequestCriterion::GetDescription()
{
    return Describe(SessionVariable(m_DataIndex), m_DataIndex == kHeaderField);
}

void CRequestCriterion::SaveToRegistry(const std::string& keyPath)
{
    // The runtime class gives the name, so a CCachePurgeCriterion saved through this method is
    // recorded as its own class. LoadFromRegistry does not read it back: the object must already
    // have the right class.
    WriteText(keyPath, std::string("Type"), std::string(GetRuntimeClass()->Name()));
    CFilterComponent::SaveToRegistry(keyPath);
    WriteDWORD(keyPath, "Comparison", m_Comparison);
    WriteDWORD(keyPath, "DataIndex", m_DataIndex);
    WriteText(keyPath, std::string("VariableName"), m_VariableName);
    WriteDWORD(keyPath, "Not", m_Not);
    m_Value.SaveToRegistry(keyPath);
}

void CRequestCriterion::LoadFromRegistry(const std::string& keyPath)
{
    CFilterComponent::LoadFromRegistry(keyPath);
    m_Comparison = ReadDWORD(keyPath, "Comparison", 0);
    m_DataIndex = ReadDWORD(keyPath, "DataIndex", 0);
    m_VariableName = ReadText(keyPath, "VariableName", "");
    m_Not = ReadDWORD(keyPath, "Not", 0);
    m_Value.LoadFromRegistry(keyPath);
}

void CRequestCriterion::Serialize(px::Archive& ar)
{
    CFilterComponent::Serialize(ar);
    if (ar.IsStoring())
        ar << m_Comparison << m_DataIndex << m_VariableName << m_Not;
    else
        ar >> m_Comparison >> m_DataIndex >> m_VariableName >> m_Not;
    m_Value.Serialize(ar);
}

// --- CCachePurgeCriterion -------------------------------------------------------

CCachePurgeCriterion::CCachePurgeCriterion() = default;

CCachePurgeCriterion::~CCachePurgeCriterion() = default;

const CRequestVariable* CCachePurgeCriterion::CacheVariable(std::uint32_t index)
{
    return index < kCacheVariableCount ? &kCacheVariables[index] : nullptr;
}

bool CCachePurgeCriterion::MatchesEntry(const ICacheEntryValues& entry) const
{
    CPXDataObject v;
    entry.GetEntryValue(m_DataIndex, v);
    return Evaluate(v);
}

std::string CCachePurgeCriterion::GetDescription()
{
    // The header form stays off because the cache table has no header field.
    return Describe(CacheVariable(m_DataIndex), false);
}
