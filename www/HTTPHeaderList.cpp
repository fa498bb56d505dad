/*
 * Keeps headers in a plain vector and searches it linearly, which preserves their order and allows
 * several with the same name. Lookups and changes go through EqualsNoCase, so the spelling first
 * stored is the one written out again.
 */
#include "www/HTTPHeaderList.h"

#include <algorithm>
#include <cctype>

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // The equal sizes make b[i] valid. The casts matter because tolower is undefined for negative
    // char values.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void CHTTPHeaderList::Add(std::string name, std::string value)
{
    m_Headers.push_back(Header{std::move(name), std::move(value)});
}

bool CHTTPHeaderList::RemoveFirst(const std::string& name)
{
    for (auto it = m_Headers.begin(); it != m_Headers.end(); ++it) {
        if (EqualsNoCase(it->name, name)) {
            // erase invalidates the iterator, so the loop must end here.
            m_Headers.erase(it);
            return true;
        }
    }
    return false;
}

void CHTTPHeaderList::RemoveAll(const std::string& name)
{
    // name must not refer to a string inside this list, since remove_if moves entries while still
    // comparing.
    m_Headers.erase(std::remove_if(m_Headers.begin(), m_Headers.end(),
                                   [&](const Header& h) { return EqualsNoCase(h.name, name); }),
                    m_Headers.end());
}

std::string CHTTPHeaderList::Find(const std::string& name) const
{
    for (const Header& h : m_Headers)
        if (EqualsNoCase(h.name, name))
            return h.value;
    // An empty value looks the same as a missing header; Contains tells them apart.
    return {};
}

bool CHTTPHeaderList::Contains(const std::string& name) const
{
    for (const Header& h : m_Headers)
        if (EqualsNoCase(h.name, name))
            return true;
    return false;
}

bool CHTTPHeaderList::SetAll(const std::string& name, const std::string& value)
{
    bool found = false;
    for (Header& h : m_Headers) {
        if (EqualsNoCase(h.name, name)) {
            h.value = value;
            found = true;
        }
    }
    return found;
}

void CHTTPHeaderList::Put(const std::string& name, const std::string& value)
{
    // Duplicates are not merged: with two headers of that name, both get the value.
    if (!SetAll(name, value))
        Add(name, value);
}

std::string CHTTPHeaderList::Format() const
{
    std::string out;
    for (const Header& h : m_Headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    // The blank line that ends a head is not included; the caller adds it.
    return out;
}
