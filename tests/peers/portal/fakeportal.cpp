// fakeportal: the fake portal server as a command-line tool for running the
// desktop program against it.
//   fakeportal [--port N] [--project P] [--event TEXT] [--require-session] [--delay-ms MS]
// Listens on 127.0.0.1:N (0 = any free port) with the default script and prints
// its base URL on standard output. --event sets the standing event-poll reply
// (key=value text, e.g. "resultCode=0&eventType=1&id=7&title=T&content=C&URL=http://...").
// --delay-ms makes every reply wait that long (a slow portal).
// Logs one line per request to standard error; ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <pthread.h>

#include "FakePortal.h"

namespace {
int usage() {
    std::cerr << "usage: fakeportal [--port N] [--project P] [--event TEXT] [--require-session] [--delay-ms MS]\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    long port = 0;
    std::string project;
    std::string event;
    bool requireSession = false;
    long delayMs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--require-session") {
            requireSession = true;
        } else if (i + 1 < argc && arg == "--port") {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end || port < 0 || port > 65535) return usage();
        } else if (i + 1 < argc && arg == "--delay-ms") {
            char* end = nullptr;
            delayMs = std::strtol(argv[++i], &end, 10);
            if (*end || delayMs < 0 || delayMs > 600000) return usage();
        } else if (i + 1 < argc && arg == "--project") {
            project = argv[++i];
        } else if (i + 1 < argc && arg == "--event") {
            event = argv[++i];
        } else {
            return usage();
        }
    }

    // Every thread inherits the blocked signals; the main thread takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    peers::FakePortal portal(project);
    portal.loadDefaultScript();
    portal.setEventReply(event);
    portal.setRequireSession(requireSession);
    portal.setDelayMs(static_cast<int>(delayMs));
    portal.setLog([](const std::string& line) { std::cerr << "fakeportal: " + line + "\n" << std::flush; });
    if (!portal.start(static_cast<uint16_t>(port))) {
        std::cerr << "fakeportal: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << portal.baseUrl() << std::endl;

    int sig = 0;
    sigwait(&stopSignals, &sig);
    portal.stop();
    std::cerr << "fakeportal: stopped\n";
    return 0;
}
