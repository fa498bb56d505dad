/*
 * Matches dotted addresses against wildcard patterns by bringing both to undotted text with three
 * characters per part, so that one comparison by position suffices. The constructor compiles the
 * pattern, and Matches normalises each address it is given and reads only the compiled text. A
 * later change to m_Filter therefore affects matching only after Compile. The archive and the
 * registry carry both texts, and loading does not recompile.
 */
#include "policy/IPFilter.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"

#include <cctype>

PX_IMPLEMENT_SERIAL(CIPFilter, px::Object, 1)

namespace {

bool IsDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Calls f with each text between dots, as the text followed by one "." would
// be cut up: "a.b" gives "a", "b"; "a." gives "a", "".
template <class F>
void ForEachPart(std::string_view text, F f)
{
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            f(text.substr(start));
            return;
        }
        f(text.substr(start, dot - start));
        start = dot + 1;
    }
}

} // namespace

CIPFilter::CIPFilter() = default;

CIPFilter::CIPFilter(std::string pattern) : m_Filter(std::move(pattern))
{
    Compile();
}

CIPFilter::~CIPFilter() = default;

std::string CIPFilter::CompilePattern(std::string_view pattern)
{
    std::string compiled;
    ForEachPart(pattern, [&](std::string_view part) {
        if (part.find('*') == std::string_view::npos) {
            if (part.size() >= 1 && part.size() <= 3) {
                // Leading zeros line the digits up by position: "10" becomes "010", just as in
                // NormaliseAddress.
                compiled.append(3 - part.size(), '0');
                compiled.append(part);
            }
            return;
        }
        switch (part.size()) {
        case 1:
            compiled += "???";
            break;
        case 2:
            if (part[0] == '*' && IsDigit(part[1])) {
                compiled += "??";
                compiled += part[1];
            } else {
                compiled += part[0];
                compiled += "??";
            }
            break;
        case 3:
            for (char c : part)
                compiled += c == '*' ? '?' : c;
            break;
        default:
            break;
        }
    });
    return compiled;
}

std::string CIPFilter::NormaliseAddress(std::string_view address)
{
    std::string normalised;
    ForEachPart(address, [&](std::string_view part) {
        if (part.size() >= 1 && part.size() <= 3) {
            normalised.append(3 - part.size(), '0');
            normalised.append(part);
        }
    });
    return normalised;
}

void CIPFilter::Compile()
{
    m_InternalFilter = CompilePattern(m_Filter);
}

bool CIPFilter::Matches(std::string_view address) const
{
    const std::string normalised = NormaliseAddress(address);
    for (std::size_t i = 0; i < m_InternalFilter.size(); ++i) {
        if (i >= normalised.size())
            return false;
        if (m_InternalFilter[i] != '?' && m_InternalFilter[i] != normalised[i])
            return false;
    }
    return true;
}

void CIPFilter::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        ar << m_InternalFilter << m_Filter;
    } else {
        // Both texts are read before either is assigned, so an exception from a read leaves the
        // filter as it was.
        std::string internalFilter = ar.ReadString();
        std::string filter = ar.ReadString();
        m_InternalFilter = std::move(internalFilter);
        m_Filter = std::move(filter);
    }
}

void CIPFilter::SaveToRegistry(const std::string& keyPath)
{
    WriteText(keyPath, std::string("InternalFilter"), m_InternalFilter);
    WriteText(keyPath, std::string("Filter"), m_Filter);
}

void CIPFilter::LoadFromRegistry(const std::string& keyPath)
{
    m_InternalFilter = ReadText(keyPath, "InternalFilter", "");
    m_Filter = ReadText(keyPath, "Filter", "");
}
