/*
 * Runs child processes for tests in two ways. RunProgram executes a program, feeds it the input,
 * and gathers its output, error text and exit code in one blocking call. ForkedChild forks the
 * test process itself and runs a function in the copy, which passes lines up a pipe with Report
 * while the parent takes them with ReadLine. Its one descriptor is the write end in the child and
 * the read end in the parent.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An exit with 3 gives 3; a child ended by a signal has no exit code and gives -1.
int StatusToCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteAll(int fd, const char* data, size_t size)
{
    // A write may take only part of the data, so the loop moves on by what was accepted.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::string& input)
{
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's original pipe ends at execv, while the dup2 copies stay
    // open. Otherwise the program would hold the write end of its own input and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argvStore;
    argvStore.push_back(path);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argvStore, which must not change from here until execv.
    for (std::string& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(path.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
        // from the parent.
        _exit(127);
    }
    // While the parent held the write ends, its reads would never report end of file and the loop
    // below would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Feed and drain together so that neither side can fill a pipe and stall.
    ProgramResult result;
    size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || inFd >= 0) {
        // Rebuilt on every pass from the descriptors still open, so a closed one is never polled.
        pollfd fds[3];
        int n = 0;
        if (outOpen)
            fds[n++] = {out[0], POLLIN, 0};
        if (errOpen)
            fds[n++] = {err[0], POLLIN, 0};
        if (inFd >= 0)
            fds[n++] = {inFd, POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == inFd) {
                ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[8192];
            // A hang-up also sets revents; the read then returns 0 and marks that stream as
            // finished.
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            bool isOut = fds[i].fd == out[0];
            if (r > 0) {
                (isOut ? result.out : result.err).append(buf, static_cast<size_t>(r));
            } else {
                (isOut ? outOpen : errOpen) = false;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = StatusToCode(status);
    return result;
}

ForkedChild::ForkedChild(const std::function<int(ForkedChild&)>& body)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(p[0]);
        fd_ = p[1];
        int code = 1;
        try {
            code = body(*this);
        } catch (...) {
            // An exception must not unwind into the parent's copied call stack, so it becomes code
            // 99.
            code = 99;
        }
        _exit(code);
    }
    // With this copy closed, ReadLine sees end of file once the child is gone.
    close(p[1]);
    pid_ = pid;
    fd_ = p[0];
}

ForkedChild::~ForkedChild()
{
    // A child not yet waited for is killed and reaped, so none outlives its object.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        Wait();
    }
    if (fd_ >= 0)
        close(fd_);
}

void ForkedChild::Report(const std::string& line)
{
    std::string text = line + "\n";
    WriteAll(fd_, text.data(), text.size());
}

// One read may bring several lines: after "a\nb\n" the first call returns "a" and the next takes
// "b" from the buffer. False means end of file or an error; text without a final newline is not
// returned.
bool ForkedChild::ReadLine(std::string* line)
{
    while (true) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            *line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        char buf[4096];
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        buffer_.append(buf, static_cast<size_t>(r));
    }
}

void ForkedChild::Kill()
{
    // Once reaped, the process id may belong to another process, so no signal is sent.
    if (pid_ > 0 && !reaped_)
        kill(pid_, SIGKILL);
}

int ForkedChild::Wait()
{
    // A child can be reaped only once, so later calls return the stored code.
    if (reaped_)
        return status_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = StatusToCode(status);
    return status_;
}
