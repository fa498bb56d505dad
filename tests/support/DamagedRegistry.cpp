/*
 * Fills a key with values, closes the registry so that its database file is complete, then
 * overwrites part of a b-tree leaf through plain file calls. The scan runs from the end of the
 * file towards the front and stops at the first leaf it spoils.
 */
#include "DamagedRegistry.h"

#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int DamageRegistryPage(const std::string& keyPath, int values)
{
    px::RegKey key;
    if (px::RegKey::Root().Create(keyPath, key) != px::ERROR_SUCCESS)
        return 0;
    const std::string text(150, 'v');
    px::Registry::RunTransaction([&] {
        for (int i = 0; i < values; ++i)
            key.SetString("Value" + std::to_string(i), text);
        return px::ERROR_SUCCESS;
    });
    const std::string path = px::Registry::DatabasePath();
    px::Registry::Close(); // the last connection: the write-ahead log goes into the file

    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        return 0;
    struct stat st {};
    ::fstat(fd, &st);
    constexpr off_t kPage = 4096;
    int damaged = 0;
    // Pages count from 0 here but from 1 in the result: a 40960-byte file is scanned from page 9,
    // and damage there returns 10.
    for (off_t page = st.st_size / kPage - 1; page >= 1 && damaged == 0; --page) {
        unsigned char type = 0;
        if (::pread(fd, &type, 1, page * kPage) != 1)
            break;
        if (type == 10 || type == 13) { // index or table leaf
            const std::vector<unsigned char> garbage(64, 0xFF);
            // Offset 8 skips the leaf's page header, so the page keeps its type and only its cell
            // pointers turn into 0xFFFF, beyond the page's end.
            if (::pwrite(fd, garbage.data(), garbage.size(), page * kPage + 8) ==
                static_cast<ssize_t>(garbage.size()))
                damaged = static_cast<int>(page + 1);
        }
    }
    ::fsync(fd);
    ::close(fd);
    return damaged;
}
