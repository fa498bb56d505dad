/*
 * Keeps one program path under a lock, written by SetProgramPath and read by ProgramPath; the
 * directory functions build on it. Until a path is recorded, /proc/self/exe stands in, with its
 * links resolved, so the order of calls can decide the program directory.
 */
#include "platform/ProgramPaths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace px {
namespace {

std::mutex g_pathLock;
std::string g_programPath;

std::string SelfExe()
{
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the returned length marks the end of the text.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

void MakeDirectories(const std::string& path)
{
    if (path.empty())
        return;
    std::string partial;
    size_t pos = 0;
    // Creates each level in turn: "/a/b" makes "/a", then "/a/b". mkdir failing on a level that
    // exists does no harm.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty())
            mkdir(partial.c_str(), 0700);
    }
}

} // namespace

void SetProgramPath(const char* argv0)
{
    if (argv0 == nullptr || *argv0 == '\0')
        return;
    std::string path = argv0;
    if (path.find('/') == std::string::npos) {
        // Found through PATH: only the kernel knows where it came from.
        path = SelfExe();
    } else if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            std::string base = cwd;
            // "./bin/x" started in /srv becomes "/srv/bin/x"; a leading ".." stays as it is.
            while (path.rfind("./", 0) == 0)
                path.erase(0, 2);
            path = base + "/" + path;
        }
    }
    std::lock_guard<std::mutex> guard(g_pathLock);
    g_programPath = path;
}

std::string ProgramPath()
{
    {
        std::lock_guard<std::mutex> guard(g_pathLock);
        if (!g_programPath.empty())
            return g_programPath;
    }
    return SelfExe();
}

std::string DirectoryPart(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash);
}

std::string ProgramDirectory()
{
    return DirectoryPart(ProgramPath());
}

std::string MachineDirectory()
{
    const char* env = std::getenv("PONTRIX_MACHINE");
    std::string dir = (env != nullptr && *env != '\0') ? std::string(env) : ProgramDirectory() + "/var";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        MakeDirectories(dir);
    return dir;
}

} // namespace px
