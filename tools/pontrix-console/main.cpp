// pontrix-console: a web page for the engine's administration, served on
// loopback unless told otherwise, speaking the remote control protocol to
// the engine as the user who logged in on the page.
//
//   pontrix-console [--listen 127.0.0.1:8809] [--engine 127.0.0.1:808]
//                   [--idle-minutes 30]
//                   [--metrics-token-file FILE --metrics-user NAME
//                    --metrics-password-file FILE]

#include "ConsoleServer.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

// "host:port"; false when it is not one.
bool SplitAddress(const std::string& text, std::string& host, std::uint16_t& port)
{
    // Splitting at the last colon lets the host hold colons itself: "::1:8809" gives host "::1"
    // and port 8809. Both sides must be non-empty, so ":808" and "localhost:" are refused.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    unsigned long value = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        // Checked after every digit, so value never passes 655359 and cannot overflow however long
        // the text is. Port 0 is accepted.
        if (value > 65535)
            return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // An empty file throws just like one that cannot be opened, because getline extracts nothing;
    // a blank first line is returned as an empty string.
    if (!in || !std::getline(in, line))
        throw std::runtime_error("cannot read " + path);
    // getline drops only the line feed, so a file with CRLF line ends would otherwise leave a
    // carriage return in the token or password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string ProgramDirectory()
{
    std::error_code ec;
    // The error_code overload reports failure without throwing; the result then falls back to the
    // working directory.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"pontrix-console: the engine's administration in a web browser"};
    std::string listen = "127.0.0.1:8809", engine = "127.0.0.1:808";
    std::string tokenFile, metricsUser = "Administrator", metricsPasswordFile;
    console::ConsoleOptions options;
    // Set before the options are registered, so --resources replaces it. It follows the
    // executable's location, not the directory the program is started from.
    options.resources = ProgramDirectory() + "/Resources/console";
    app.add_option("--listen", listen, "address:port the page is served on (loopback unless given)");
    app.add_option("--engine", engine, "address:port of the engine's remote control service");
    app.add_option("--resources", options.resources, "directory of index.html, console.js and console.css");
    app.add_option("--chart-script", options.chartScript, "Chart.js file served to the page");
    double idleMinutes = std::chrono::duration<double, std::ratio<60>>(console::ConsoleOptions::kDefaultIdleLimit).count();
    app.add_option("--idle-minutes", idleMinutes,
                   "minutes a browser session may go without a request before it and its engine link end")
        ->check(CLI::Range(0.001, 7 * 24 * 60.0));
    app.add_option("--metrics-token-file", tokenFile, "file whose first line is the bearer token of /metrics");
    app.add_option("--metrics-user", metricsUser, "engine account the metrics are gathered as");
    app.add_option("--metrics-password-file", metricsPasswordFile, "file whose first line is that account's password");
    // The macro returns from main itself on a parse error or --help, so the code below sees only
    // values that passed their checks.
    CLI11_PARSE(app, argc, argv);

    // Fractions of a minute survive down to whole milliseconds: 30 becomes 1800000 and 0.5 becomes
    // 30000. The option's lower bound keeps the limit from being cut to zero.
    options.idleLimit = std::chrono::milliseconds(static_cast<long long>(idleMinutes * 60 * 1000));
    if (!SplitAddress(listen, options.listenHost, options.listenPort) ||
        !SplitAddress(engine, options.engine.host, options.engine.port)) {
        std::cerr << "pontrix-console: addresses are given as host:port" << std::endl;
        return 64;
    }
    try {
        // Without a token file the metrics user and password options have no effect, and the
        // password file is not even opened.
        if (!tokenFile.empty()) {
            options.metricsToken = FirstLine(tokenFile);
            if (options.metricsToken.size() < 16) {
                std::cerr << "pontrix-console: the metrics token must have at least 16 characters" << std::endl;
                return 64;
            }
            options.metricsUser = metricsUser;
            if (!metricsPasswordFile.empty())
                options.metricsPassword = FirstLine(metricsPasswordFile);
        }
    } catch (const std::exception& e) {
        std::cerr << "pontrix-console: " << e.what() << std::endl;
        return 64;
    }

    console::ConsoleServer server(options);
    std::uint16_t port = server.Bind();
    if (port == 0) {
        std::cerr << "pontrix-console: cannot listen on " << listen << std::endl;
        return 1;
    }
    // Compares the text as given, without resolving it: anything beginning with "127." counts as
    // loopback. The warning does not stop the server.
    if (options.listenHost.rfind("127.", 0) != 0 && options.listenHost != "localhost")
        std::cerr << "pontrix-console: serving on " << options.listenHost
                  << " - the page and its passwords travel unencrypted on that network" << std::endl;
    std::cout << "pontrix-console listening on http://" << options.listenHost << ":" << port << "/" << std::endl;

    // SIGINT and SIGTERM are taken by a thread of their own (blocked in all
    // the others, which inherit the mask), so stopping runs outside a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must precede the thread below and Serve, since a thread takes its mask at creation; an
    // unblocked thread could receive the signal and end the process by the default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // The signal set is copied because the thread is detached. It waits for one signal only; both
    // stay blocked afterwards, so a second Ctrl+C does not force an exit.
    std::thread([&server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        server.Stop();
    }).detach();
    server.Serve();
    return 0;
}
