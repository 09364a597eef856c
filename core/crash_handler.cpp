// The fatal-signal handler: names the signal, the thread and the plugin to blame
// on one line, writes the crash record, removes the PID file and dies of the same
// signal. Signal-safe throughout: besides plain memory access it calls only write,
// read, mkdir, open, fsync, close, rename, unlink, clock_gettime, getpid, pause,
// sigemptyset, sigaction and raise, all on POSIX's list of async-signal-safe
// functions.
#include "core/crash_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "base/thread_note.h"
#include "plugins/stop_watchdog.h"

namespace zo {
namespace crash {

CCrashSetup g_crashSetup = {0, -1, false, {0}, {0}, 0, {0}, {0}, {0}, {0}, {-1, -1}, nullptr};

namespace {

// How far up the stack the walk looks for a plugin's return address.
const size_t kStackScanBytes = 256 * 1024;

// Set by the first thread in the handler; the others wait for it to end the process.
std::atomic<int> g_crashing{0};

bool SameText(const char* a, const char* b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// A line built in a buffer on the handler's stack; what does not fit is cut.
class CText {
public:
    CText(char* buffer, size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}
    CText& Add(const char* text)
    {
        while (text && *text)
            Add(*text++);
        return *this;
    }
    CText& Add(char c)
    {
        if (m_size < m_capacity)
            m_buffer[m_size++] = c;
        return *this;
    }
    CText& Dec(int64_t value)
    {
        char digits[24];
        int n = 0;
        const bool negative = value < 0;
        uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        if (negative)
            Add('-');
        while (n)
            Add(digits[--n]);
        return *this;
    }
    CText& Dec2(int value)
    {
        return Add(static_cast<char>('0' + value / 10 % 10)).Add(static_cast<char>('0' + value % 10));
    }
    CText& Hex(uintptr_t value)
    {
        Add("0x");
        for (int shift = sizeof value * 8 - 4; shift >= 0; shift -= 4)
            Add("0123456789abcdef"[(value >> shift) & 0xF]);
        return *this;
    }
    const char* Data() const { return m_buffer; }
    size_t Size() const { return m_size; }

private:
    char* const m_buffer;
    const size_t m_capacity;
    size_t m_size = 0;
};

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies up to size bytes at address through the probe pipe, which answers EFAULT
// for memory that is not mapped instead of faulting. The bytes copied.
size_t SafeRead(uintptr_t address, void* out, size_t size)
{
    const int* const probe = g_crashSetup.probe;
    if (probe[0] < 0)
        return 0;
    const ssize_t written = write(probe[1], reinterpret_cast<const void*>(address), size);
    if (written <= 0)
        return 0;
    size_t got = 0;
    while (got < static_cast<size_t>(written)) {
        const ssize_t n = read(probe[0], static_cast<char*>(out) + got, static_cast<size_t>(written) - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// Whether the instruction before address is a call, as before a return address:
// E8 rel32, or FF /2 (an indirect call, with or without a prefix) 2 to 7 bytes back.
bool FollowsCall(uintptr_t address)
{
    unsigned char code[8];
    if (address < sizeof code || SafeRead(address - sizeof code, code, sizeof code) != sizeof code)
        return false;
    if (code[8 - 5] == 0xE8)
        return true;
    for (int back = 2; back <= 7; ++back)
        if (code[8 - back] == 0xFF && ((code[8 - back + 1] >> 3) & 7) == 2)
            return true;
    return false;
}

// The plugin of the innermost return address into a plugin's code above sp.
int StackPlugin(uintptr_t sp)
{
    uintptr_t words[64];
    for (size_t scanned = 0; scanned < kStackScanBytes; scanned += sizeof words) {
        const size_t got = SafeRead(sp + scanned, words, sizeof words);
        for (size_t i = 0; i < got / sizeof(uintptr_t); ++i) {
            const int library = LibraryHolding(words[i]);
            if (library >= 0 && FollowsCall(words[i]))
                return library;
        }
        if (got < sizeof words)
            break;
    }
    return -1;
}

// The faulting instruction and the stack pointer of the interrupted code.
void Registers(const void* context, uintptr_t& pc, uintptr_t& sp)
{
    const mcontext_t& m = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    pc = static_cast<uintptr_t>(m.gregs[REG_RIP]);
    sp = static_cast<uintptr_t>(m.gregs[REG_RSP]);
#elif defined(__i386__)
    pc = static_cast<uintptr_t>(m.gregs[REG_EIP]);
    sp = static_cast<uintptr_t>(m.gregs[REG_ESP]);
#else
    (void)m;
    pc = sp = 0;
#endif
}

bool HasFaultAddress(int sig, const siginfo_t* info)
{
    return info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
}

// The system log's "Mmm dd hh:mm:ss" of a time in seconds, local by the offset
// taken at installation.
void AddStamp(CText& text, int64_t now)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t local = now + g_crashSetup.utcOffset;
    int64_t days = local / 86400;
    int64_t secs = local % 86400;
    if (secs < 0)
        secs += 86400, --days;
    // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    text.Add(kMonths[month - 1]).Add(' ');
    if (day < 10)
        text.Add(' ');
    text.Dec(day).Add(' ').Dec2(static_cast<int>(secs / 3600)).Add(':');
    text.Dec2(static_cast<int>(secs / 60 % 60)).Add(':').Dec2(static_cast<int>(secs % 60));
}

void SendLine(const CText& line, int64_t now)
{
    const int fd = g_crashSetup.logFd;
    if (fd < 0)
        return;
    if (!g_crashSetup.syslog) {
        char buffer[2048];
        CText out(buffer, sizeof buffer);
        out.Add(g_crashSetup.prefix);
        for (size_t i = 0; i < line.Size(); ++i)
            out.Add(line.Data()[i]);
        out.Add('\n');
        WriteAll(fd, out.Data(), out.Size());
        return;
    }
    // One datagram, as the C library's syslog sends it: LOG_DAEMON at LOG_CRIT.
    char buffer[2048];
    CText out(buffer, sizeof buffer);
    out.Add('<').Dec((3 << 3) | 2).Add('>');
    AddStamp(out, now);
    out.Add(' ').Add(g_crashSetup.ident).Add('[').Dec(getpid()).Add("]: ");
    for (size_t i = 0; i < line.Size(); ++i)
        out.Add(line.Data()[i]);
    write(fd, out.Data(), out.Size());
}

// Whether the note is that of a thread the core made for one plugin's entry point;
// the main thread's note names a plugin only while it calls one.
bool PluginThreadRole(const CThreadNote& note) { return note.role && note.plugin && !note.call; }

// Once the handler returns, the signal raised here meets the default action, with
// its exit status and core dump.
void DieOf(int sig)
{
    struct sigaction dfl;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    dfl.sa_flags = 0;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

}  // namespace

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "signal";
    }
}

bool WriteRecord(const CRecord& record)
{
    if (!g_crashSetup.recordPath[0])
        return false;
    char buffer[4096];
    CText text(buffer, sizeof buffer);
    const CLibraryEntry* const e = record.library >= 0 ? &g_libraries[record.library] : nullptr;
    text.Add("plugin=").Add(e ? e->name : record.plugin).Add('\n');
    text.Add("path=").Add(e ? e->path : "").Add('\n');
    text.Add("size=").Dec(e ? e->size : -1).Add('\n');
    text.Add("mtime=").Dec(e ? e->mtime : -1).Add('\n');
    text.Add("time=").Dec(record.time).Add('\n');
    text.Add("signal=").Dec(record.signal).Add('\n');
    text.Add("cause=").Add(record.cause).Add('\n');
    text.Add("role=").Add(record.role).Add('\n');
    if (text.Size() == sizeof buffer)
        return false;
    mkdir(g_crashSetup.recordsFolder, 0755);
    const int fd = open(g_crashSetup.recordTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, text.Data(), text.Size()) && fsync(fd) == 0;
    close(fd);
    if (!written || rename(g_crashSetup.recordTemp, g_crashSetup.recordPath) != 0) {
        unlink(g_crashSetup.recordTemp);
        return false;
    }
    return true;
}

int LibraryHolding(uintptr_t address)
{
    const int count = g_libraryCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const CLibraryEntry& e = g_libraries[i];
        if (e.state.load(std::memory_order_acquire) != CLibraryEntry::kMapped)
            continue;
        for (int r = 0; r < e.ranges; ++r)
            if (address >= e.start[r] && address < e.end[r])
                return i;
    }
    return -1;
}

int LibraryNamed(const char* name)
{
    const int count = g_libraryCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const int state = g_libraries[i].state.load(std::memory_order_acquire);
        if ((state == CLibraryEntry::kLoading || state == CLibraryEntry::kMapped) && SameText(g_libraries[i].name, name))
            return i;
    }
    return -1;
}

void OnFatalSignal(int sig, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    if (getpid() != g_crashSetup.pid) {
        // A child a plugin forked has neither the service's record nor its PID file.
        DieOf(sig);
        errno = savedErrno;
        return;
    }
    if (g_crashing.exchange(1)) {
        // Another thread reports its crash and ends the process.
        for (;;)
            pause();
    }
    timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);

    const CThreadNote note = g_threadNote;
    // The entry point the thread is in, and whose: a thread made for one plugin is
    // in that plugin's call all along; the dispatch thread's calls are in the stop
    // watchdog's notes.
    const bool pluginThread = PluginThreadRole(note);
    const char* call = note.call;
    const char* callee = note.plugin;
    if (note.role && SameText(note.role, "dispatch thread") && g_crashSetup.watchdog)
        g_crashSetup.watchdog->DispatchNote(callee, call);
    const char* const inPlugin = pluginThread || call ? callee : nullptr;

    // A signal another process sent says nothing of the code this thread runs.
    const bool sent = info->si_code <= 0 && info->si_pid != getpid();
    uintptr_t pc = 0, sp = 0;
    Registers(context, pc, sp);
    int library = -1;
    const char* reason = nullptr;
    if (!sent) {
        if ((library = LibraryHolding(pc)) >= 0)
            reason = "its code holds the faulting instruction";
        else if ((library = StackPlugin(sp)) >= 0)
            reason = "its code is the innermost plugin frame on the stack";
    }
    const char* blamedName = library >= 0 ? g_libraries[library].name : nullptr;
    if (!sent && !blamedName && inPlugin) {
        library = LibraryNamed(inPlugin);
        blamedName = inPlugin;
        reason = pluginThread ? "the thread runs its entry point" : "the thread is inside its entry point";
    }

    char buffer[1536];
    CText line(buffer, sizeof buffer);
    line.Add("Crash: signal ").Dec(sig).Add(" (").Add(SignalName(sig)).Add(")");
    if (sent)
        line.Add(" sent by process ").Dec(info->si_pid);
    if (HasFaultAddress(sig, info))
        line.Add(" at address ").Hex(reinterpret_cast<uintptr_t>(info->si_addr));
    line.Add(" on ");
    // Room is kept for the terminating zero: the record takes the role as a string.
    char roleBuffer[512];
    CText role(roleBuffer, sizeof roleBuffer - 1);
    if (note.role) {
        role.Add("the ").Add(note.role);
        if (pluginThread)
            role.Add(" of plugin ").Add(note.plugin);
    } else if (blamedName) {
        role.Add("a thread plugin ").Add(blamedName).Add(" started itself");
    } else {
        role.Add("a thread the core did not start");
    }
    roleBuffer[role.Size()] = 0;
    line.Add(role.Data());
    if (call && !pluginThread)
        line.Add(", in ").Add(call).Add(" of ").Add(callee);
    if (blamedName)
        line.Add("; blamed on plugin ").Add(blamedName).Add(": ").Add(reason);
    else
        line.Add("; no plugin to blame");

    bool recorded = false;
    if (g_crashSetup.recordPath[0]) {
        const CRecord record = {library, blamedName ? blamedName : "", sig, SignalName(sig), role.Data(),
                                static_cast<int64_t>(now.tv_sec)};
        recorded = WriteRecord(record);
        line.Add(recorded ? "; crash record " : "; could not write the crash record ")
            .Add(g_crashSetup.recordPath);
    }
    SendLine(line, now.tv_sec);
    if (g_crashSetup.pidFile[0])
        unlink(g_crashSetup.pidFile);

    DieOf(sig);
    errno = savedErrno;
}

}  // namespace crash
}  // namespace zo
