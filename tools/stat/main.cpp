// zodvr-stat: the live counters of a running service, read from its counters
// segment without any call into the service.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include <microhttpd.h>

#include <string>

#include "tools/stat/report.h"
#include "tools/stat/segment_reader.h"
#include "tools/stat/watch.h"

namespace {

const char kUsage[] =
    "Usage: zodvr-stat [OPTION] [DIRECTORY]\n"
    "\n"
    "The counters of the service whose program lives in DIRECTORY (default /opt/zodvr),\n"
    "as it publishes them when started with --counters.\n"
    "\n"
    "  (no option)              print the counters once\n"
    "  -w, --watch              redraw a view every second, with rates and a row per plugin\n"
    "      --sort=KEY           order of the rows in the view: busy (default), sent, calls, id\n"
    "      --iterations=N       end the view after N screens\n"
    "      --json               print the counters once as JSON\n"
    "      --prometheus         print the counters once in the Prometheus text format\n"
    "      --listen=ADDR:PORT   serve the Prometheus text at /metrics over HTTP (address\n"
    "                           127.0.0.1 unless given)\n"
    "  -h, --help               show this text\n"
    "\n"
    "Exit status: 0 when the counters were read; 69 when no service runs in DIRECTORY or it\n"
    "stopped or crashed; 65 when the segment is of another version; 77 without permission\n"
    "to read it; 74 when it is damaged; 64 for a wrong command line.\n";

enum class Mode { kOnce, kWatch, kJson, kPrometheus, kListen };

// The values from sysexits.h carry the statuses that kUsage promises: 65, 77, 74 and 69. The
// default takes the values without a case of their own, among them kNoService, kStopped and
// kStale, so a new Found value also ends in 69 until it gets a case.
int Status(zostat::Found found)
{
    switch (found) {
    case zostat::Found::kLive: return 0;
    case zostat::Found::kOtherVersion: return EX_DATAERR;
    case zostat::Found::kNoPermission: return EX_NOPERM;
    case zostat::Found::kDamaged: return EX_IOERR;
    default: return EX_UNAVAILABLE;
    }
}

int Fail(zostat::Found found, const std::string& message)
{
    fprintf(stderr, "zodvr-stat: %s\n", message.c_str());
    return Status(found);
}

int Usage(const std::string& problem)
{
    fprintf(stderr, "zodvr-stat: %s\n%s", problem.c_str(), kUsage);
    return EX_USAGE;
}

// The handler only sets this flag; the loops in Watch and Listen test it and leave by their normal
// path. A volatile sig_atomic_t is what the language lets a handler write and the interrupted code
// read again.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Seconds on a clock that setting the system time does not move, so the gap between two screens
// cannot go negative or jump. Only differences between its results mean anything.
double Monotonic()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Keeps one reader open across screens and hands WatchScreen the previous snapshot to compare
// with. An iterations of 0 or less means no limit. A signal ends the loop with status 0, while a
// service that goes away ends it through Fail unless a new Open finds a live one.
int Watch(const std::string& directory, zostat::SortBy sort, long iterations)
{
    zostat::CSegmentReader reader;
    std::string message;
    zostat::Found found = reader.Open(directory, message);
    if (found != zostat::Found::kLive)
        return Fail(found, message);
    zostat::Snapshot before, now;
    bool haveBefore = false;
    double beforeAt = 0;
    const bool terminal = isatty(STDOUT_FILENO);
    for (long shown = 0; !g_stop && (iterations <= 0 || shown < iterations); ++shown) {
        found = reader.Read(now, message);
        // A new instance in the same directory: start over with its segment.
        if (found != zostat::Found::kLive && reader.Open(directory, message) == zostat::Found::kLive) {
            // The old snapshot belongs to another instance, so its counters are no base for a
            // difference; this screen is drawn without it.
            haveBefore = false;
            found = reader.Read(now, message);
        }
        if (found != zostat::Found::kLive)
            return Fail(found, message);
        // A generation other than the previous one means the two snapshots do not belong together,
        // even when Read itself succeeded, so before is not passed on this time.
        if (haveBefore && before.header.generation != now.header.generation)
            haveBefore = false;
        const double at = Monotonic();
        const std::string screen =
            zostat::WatchScreen(now, haveBefore ? &before : nullptr, at - beforeAt, sort, reader.Directory());
        // A terminal gets cursor home and clear screen, so each screen replaces the last; a file
        // or pipe gets no escapes, only an empty line between screens.
        fputs(terminal ? "\033[H\033[2J" : (shown ? "\n" : ""), stdout);
        fputs(screen.c_str(), stdout);
        fflush(stdout);
        before = now;
        beforeAt = at;
        haveBefore = true;
        // Leaves before the sleep, so --iterations=3 sleeps twice and --iterations=1 returns as
        // soon as its screen is out.
        if (iterations > 0 && shown + 1 == iterations)
            break;
        const struct timespec second = {1, 0};
        nanosleep(&second, nullptr);
    }
    return 0;
}

// Closure for Answer. It lives on Listen's stack and is read by the HTTP thread, so it must
// outlast the daemon, which is why Listen stops the daemon before it returns.
struct Served {
    std::string directory;
};

// Runs on libmicrohttpd's own thread and keeps nothing between requests. A service that is not
// live still gets status 200 with zodvr_up 0, so a scraper can tell a stopped service from an
// unreachable exporter.
MHD_Result Answer(void* closure, struct MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**)
{
    const Served& served = *static_cast<const Served*>(closure);
    std::string body, type = "text/plain; charset=utf-8";
    unsigned status = MHD_HTTP_OK;
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "only GET\n";
    } else if (strcmp(url, "/metrics") != 0) {
        status = MHD_HTTP_NOT_FOUND;
        body = "the counters are at /metrics\n";
    } else {
        // Each scrape finds the segment anew: the service may have restarted.
        zostat::CSegmentReader reader;
        zostat::Snapshot snapshot;
        std::string message;
        const bool live = reader.Open(served.directory, message) == zostat::Found::kLive &&
                          reader.Read(snapshot, message) == zostat::Found::kLive;
        // Without a live segment the label falls back to the directory as given, because the
        // reader knows a resolved path only after realpath has succeeded.
        body = zostat::PrometheusReport(live ? &snapshot : nullptr, live ? reader.Directory() : served.directory);
        type = "text/plain; version=0.0.4; charset=utf-8";
    }
    // The body string ends with this function, so the library must take its own copy of the bytes.
    struct MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, "Content-Type", type.c_str());
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Gives up this function's reference only; a queued response stays alive until the library is
    // done with it.
    MHD_destroy_response(response);
    return queued;
}

int Listen(const std::string& directory, const std::string& where)
{
    std::string host = "127.0.0.1", port = where;
    const size_t colon = where.rfind(':');
    if (colon != std::string::npos) {
        host = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    char* end = nullptr;
    const long number = strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || number < 1 || number > 65535 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return Usage("--listen takes ADDRESS:PORT with an IPv4 address, not '" + where + "'");
    address.sin_port = htons(static_cast<uint16_t>(number));
    Served served{directory};
    // The port argument 0 has no effect here, as MHD_OPTION_SOCK_ADDR gives both address and port.
    // Connections without activity are closed after 10 seconds.
    struct MHD_Daemon* daemon =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &Answer, &served,
                         MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (!daemon) {
        fprintf(stderr, "zodvr-stat: could not listen on %s:%ld\n", host.c_str(), number);
        return EX_UNAVAILABLE;
    }
    fprintf(stderr, "zodvr-stat: serving the counters of %s at http://%s:%ld/metrics\n", directory.c_str(), host.c_str(),
            number);
    while (!g_stop)
        pause();
    MHD_stop_daemon(daemon);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Mode mode = Mode::kOnce;
    zostat::SortBy sort = zostat::SortBy::kBusy;
    long iterations = 0;
    std::string directory = "/opt/zodvr", listen;
    bool haveDirectory = false, haveMode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        Mode chosen;
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-w" || arg == "--watch") {
            chosen = Mode::kWatch;
        } else if (arg == "--json") {
            chosen = Mode::kJson;
        } else if (arg == "--prometheus") {
            chosen = Mode::kPrometheus;
        } else if (arg.compare(0, 9, "--listen=") == 0) {
            chosen = Mode::kListen;
            listen = arg.substr(9);
        } else if (arg.compare(0, 7, "--sort=") == 0) {
            const std::string key = arg.substr(7);
            if (key == "busy")
                sort = zostat::SortBy::kBusy;
            else if (key == "sent")
                sort = zostat::SortBy::kSent;
            else if (key == "calls")
                sort = zostat::SortBy::kCalls;
            else if (key == "id")
                sort = zostat::SortBy::kId;
            else
                return Usage("no sort key '" + key + "'");
            continue;
        } else if (arg.compare(0, 13, "--iterations=") == 0) {
            char* end = nullptr;
            // An empty number yields 0 and trailing text leaves end on a character, so
            // --iterations= and --iterations=5x are both refused.
            iterations = strtol(arg.c_str() + 13, &end, 10);
            if (*end || iterations < 1)
                return Usage("--iterations takes a number of screens, not '" + arg.substr(13) + "'");
            continue;
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage("unknown option " + arg);
        } else {
            if (haveDirectory)
                return Usage("one directory only");
            directory = arg;
            haveDirectory = true;
            continue;
        }
        if (haveMode && chosen != mode)
            return Usage("-w, --json, --prometheus and --listen exclude each other");
        mode = chosen;
        haveMode = true;
    }

    // Must be in place before Watch or Listen starts its loop. The nanosleep in Watch returns
    // early when the handler interrupts it, so g_stop is seen without waiting out the second.
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (mode == Mode::kWatch)
        return Watch(directory, sort, iterations);
    if (mode == Mode::kListen)
        return Listen(directory, listen);

    zostat::CSegmentReader reader;
    zostat::Snapshot snapshot;
    std::string message;
    zostat::Found found = reader.Open(directory, message);
    if (found == zostat::Found::kLive)
        found = reader.Read(snapshot, message);
    if (found != zostat::Found::kLive)
        return Fail(found, message);
    std::string text;
    if (mode == Mode::kJson)
        text = zostat::JsonReport(snapshot, reader.Directory(), reader.Path());
    else if (mode == Mode::kPrometheus)
        text = zostat::PrometheusReport(&snapshot, reader.Directory());
    else
        text = zostat::PlainReport(snapshot, reader.Directory());
    fputs(text.c_str(), stdout);
    return 0;
}
