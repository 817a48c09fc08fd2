// The fake Zolmi service as a program of its own, for trying the desktop
// program by hand (scripts/run): serves on a loopback port, prints its
// origin as the first line of standard output, and runs until standard
// input closes or it is told to stop (SIGINT, SIGTERM).
//
//     zolmi-fake-service
//     http://127.0.0.1:40123
//     zolmi-desktop --bridge=stdio --service-origin=http://127.0.0.1:40123

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include <pthread.h>

#include "support/fake_auth.hpp"
#include "support/fake_releases.hpp"
#include "support/fake_service.hpp"
#include "support/fake_studio.hpp"

int main() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server's threads inherit the mask

    zolmi::test::FakeService service;
    zolmi::test::FakeAuth auth(service);
    zolmi::test::FakeReleases releases(service);
    zolmi::test::FakeStudio studio(service);
    std::cout << service.origin() << std::endl;

    // Standard input closing (or a stop signal) ends the service.
    int signal_number = 0;
    std::thread reader([] {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
    });
    reader.detach();
    sigwait(&stop_signals, &signal_number);
    service.stop();
    return 0;
}
