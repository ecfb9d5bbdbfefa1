// The handler of SIGINT and SIGTERM for kadrelo-cli: it only notes the signal; the run asks
// between two files and ends with the signal's exit status.

#include "cli/stopsignal.h"

#include <atomic>
#include <csignal>
#include <initializer_list>

namespace {

// Written in the handler, so it must be lock-free to be safe there.
std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flag must be lock-free");

extern "C" void noteStopSignal(int sig)
{
    int none = 0;
    firstSignal.compare_exchange_strong(none, sig);
}

} // namespace

namespace StopSignal {

bool install()
{
    struct sigaction action {};
    action.sa_handler = noteStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // Calls under way (a read or a write of the file in hand) go on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM}) {
        // A signal the caller set to be ignored stays ignored: a job started in the background
        // with SIGINT ignored is not meant to stop on the terminal's Ctrl-C.
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) != 0)
            return false;
        if (previous.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &action, nullptr) != 0)
            return false;
    }
    return true;
}

int received()
{
    return firstSignal.load();
}

int exitStatus(int sig)
{
    return 128 + sig;
}

} // namespace StopSignal
