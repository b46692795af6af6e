// Stop signals: the catcher, its handler, the progress the handler reports,
// and the end of a run by a signal.
#include "stop_signals.h"

#include "message_line.h"
#include "run_common.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <signal.h>

volatile sig_atomic_t g_stop_signal = 0;

namespace {

// The stop signals and their names, for the lines that the handler writes.
struct stop_signal_name {
    int signal_number;
    const char* name;
};

const stop_signal_name stop_signals[] = {
    {SIGINT, "SIGINT"},
    {SIGTERM, "SIGTERM"},
    {SIGHUP, "SIGHUP"},
};

sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const auto& stop : stop_signals)
        sigaddset(&set, stop.signal_number);
    return set;
}

// How far the transfer got, for the line that a second stop signal writes from
// its handler; only between writes, as inside one nobody knows yet. next is
// the value that the next write sends.
struct transfer_progress {
    std::atomic<bool> between_writes{false};
    std::atomic<size_t> written{0};
    std::atomic<size_t> total{0};
    std::atomic<const std::string*> next{nullptr};
};
transfer_progress g_progress;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<const std::string*>::is_always_lock_free,
              "a signal handler reads them");

// The line of how far the transfer got and the first value it did not write.
void build_progress_line(message_line& line, size_t written, size_t total, const std::string& next)
{
    line.number(written)
        .text(" of ")
        .number(total)
        .text(total == 1 ? " value was written; <" : " values were written; <")
        .visible(next)
        .text(written + 1 == total ? "> was not" : "> and the values after it were not");
}

// The line of how far the transfer got, from the handler: print_stopped_transfer's.
void write_progress()
{
    const std::string* next = g_progress.next.load();
    if (!g_progress.between_writes.load() || !next)
        return;
    message_line line;
    build_progress_line(line, g_progress.written.load(), g_progress.total.load(), *next);
    line.write_now();
}

// The first stop signal is noted and told; a second ends the run at once.
// Each line is one write, so that it never lands inside a line that the
// run is writing, nor that one inside it.
extern "C" void note_stop_signal(int signal_number)
{
    const int saved_errno = errno;
    const char* name = "a stop signal";
    for (const auto& known : stop_signals)
        if (known.signal_number == signal_number)
            name = known.name;
    if (g_stop_signal != 0) {
        message_line().text("interrupted again, by ").text(name).text(": stopping at once").write_now();
        write_progress();
        end_by_signal(signal_number);
    }
    g_stop_signal = signal_number;
    message_line()
        .text("interrupted by ")
        .text(name)
        .text(": stopping once the value in progress is done; a second signal stops at once")
        .write_now();
    errno = saved_errno;
}

void catch_stop_signals()
{
    struct sigaction catching;
    memset(&catching, 0, sizeof catching);
    catching.sa_handler = note_stop_signal;
    // The client library's calls and a write to a slow pipe are not to see an
    // interrupted system call: the first signal only takes note.
    catching.sa_flags = SA_RESTART;
    catching.sa_mask = stop_signal_set();
    for (const auto& stop : stop_signals) {
        struct sigaction found;
        if (sigaction(stop.signal_number, nullptr, &found) != 0 || found.sa_handler == SIG_IGN)
            continue;
        sigaction(stop.signal_number, &catching, nullptr);
    }
}

} // namespace

void catch_stop_signals_until_exit()
{
    static const bool caught = (catch_stop_signals(), true);
    (void)caught;
}

void note_between_writes(size_t written, size_t total, const std::string* next)
{
    g_progress.written = written;
    g_progress.total = total;
    g_progress.next = next;
    g_progress.between_writes = true;
}

void note_write_in_progress()
{
    g_progress.between_writes = false;
}

void print_stopped_transfer(size_t written, size_t total, const std::string& first_not_written)
{
    const sigset_t stops = stop_signal_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stops, &before);
    g_progress.between_writes = false;
    message_line line;
    build_progress_line(line, written, total, first_not_written);
    line.send();
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

int status_at_end(int status)
{
    const int signal_number = g_stop_signal;
    return signal_number ? status_signal_base + signal_number : status;
}

int status_after_stop_signals(int status)
{
    const sigset_t stops = stop_signal_set();
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    return status_at_end(status);
}

void end_by_signal(int signal_number)
{
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
}
