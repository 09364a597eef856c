// The child writes what it learns to a pipe as it goes, one message at a time, so
// that whatever it told before it died or hung still counts.
#include "tools/examine/plugin_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "plugins/library.h"
#include "plugins/records.h"

namespace zoexamine {

const char* const kEntryPointNames[kEntryPointCount] = {"Load", "Unload", "Open", "Close",
                                                         "Read", "Write",  "Seek", "IOCTL"};

}  // namespace zoexamine

namespace {

using zoexamine::ProbeOptions;
using zoexamine::ProbeResult;

// Messages of the child: a tag, the length of what follows, the bytes.
enum Tag : char {
    kCheck = 'K',     // fault, value, subject, text
    kMapped = 'M',    // the entry points found
    kRefused = 'F',   // the dynamic loader's reason
    kLoadCalled = 'C',
    kEvent = 'E',     // the record, then the payload's first bytes
    kReturned = 'R',  // Load's result and output record, then the count of events
};

// Events kept of one Load; a plugin that floods is counted, not stored.
const unsigned long kKeptEvents = 1000;
// Payload bytes kept of each event: enough for the tool's lines and its JSON.
const size_t kHeadBytes = 64;

class CMessage {
public:
    explicit CMessage(Tag tag) : m_bytes(5, '\0') { m_bytes[0] = tag; }
    template <class T> CMessage& Raw(const T& value)
    {
        m_bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    CMessage& Text(const std::string& text)
    {
        Raw(static_cast<uint32_t>(text.size()));
        m_bytes += text;
        return *this;
    }
    // Whole or not at all as far as the reader can tell: it waits for the length.
    void Send(int fd)
    {
        const uint32_t length = static_cast<uint32_t>(m_bytes.size() - 5);
        memcpy(&m_bytes[1], &length, sizeof length);
        const char* at = m_bytes.data();
        size_t left = m_bytes.size();
        while (left > 0) {
            const ssize_t n = write(fd, at, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            at += n;
            left -= n;
        }
    }

private:
    std::string m_bytes;
};

class CReader {
public:
    explicit CReader(const std::string& bytes) : m_bytes(bytes) {}
    template <class T> bool Raw(T& value)
    {
        if (m_bytes.size() - m_at < sizeof value)
            return false;
        memcpy(&value, m_bytes.data() + m_at, sizeof value);
        m_at += sizeof value;
        return true;
    }
    bool Text(std::string& text)
    {
        uint32_t length = 0;
        if (!Raw(length) || m_bytes.size() - m_at < length)
            return false;
        text.assign(m_bytes, m_at, length);
        m_at += length;
        return true;
    }
    std::string Rest() const { return m_bytes.substr(m_at); }

private:
    const std::string& m_bytes;
    size_t m_at = 0;
};

// The child's pipe and its count of events; the plugin may send from any thread.
int g_pipe = -1;
pthread_mutex_t g_sendLock = PTHREAD_MUTEX_INITIALIZER;
unsigned long g_eventsSent = 0;  // g_sendLock
bool g_loadReturned = false;     // g_sendLock: later events were not sent during Load
// What the plugin gets as the core's handle: opaque to it, never null.
char g_core;

// The callback the plugin gets in Load: every event is recorded and accepted.
int RecordEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    CMessage message(kEvent);
    message.Raw(*in);
    // A release request's payload is a buffer of the core, and this child has none
    // to hand out; a halt request has none at all.
    const bool request = in->flags == EVENT_RELEASE || (in->flags == EVENT_HALT && in->sourceId == 0);
    if (in->payload && in->payloadSize && !request) {
        const size_t n = in->payloadSize < kHeadBytes ? in->payloadSize : kHeadBytes;
        message.Text(std::string(static_cast<const char*>(in->payload), n));
    }
    pthread_mutex_lock(&g_sendLock);
    if (!g_loadReturned && g_eventsSent++ < kKeptEvents)
        message.Send(g_pipe);
    pthread_mutex_unlock(&g_sendLock);
    if (out)
        out->result = EVENT_RESULT_OK;
    return 0;
}

[[noreturn]] void RunChild(int fd, const std::string& path, const ProbeOptions& options)
{
    g_pipe = fd;
    // What the plugin prints stays out of the report on standard output.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    PLUGININFO plugin;
    const zo::LibraryOpening opening = zo::OpenLibrary(path, options.trust, plugin);
    CMessage(kCheck)
        .Raw(static_cast<int>(opening.check.fault))
        .Raw(opening.check.value)
        .Text(opening.check.subject)
        .Text(opening.check.Loadable() ? std::string() : zo::LibraryFaultText(opening.check))
        .Send(fd);
    if (!opening.check.Loadable()) {
        if (options.mapRefused) {
            PLUGININFO ignored;
            std::string error;
            if (zo::LoadLibrary(path, ignored, &error))
                CMessage(kMapped).Send(fd);
            else
                CMessage(kRefused).Text(error).Send(fd);
        }
        _exit(0);
    }
    if (!opening.loaded) {
        CMessage(kRefused).Text(opening.reason).Send(fd);
        _exit(0);
    }
    const void* const entries[zoexamine::kEntryPointCount] = {
        reinterpret_cast<const void*>(plugin.Load),  reinterpret_cast<const void*>(plugin.Unload),
        reinterpret_cast<const void*>(plugin.Open),  reinterpret_cast<const void*>(plugin.Close),
        reinterpret_cast<const void*>(plugin.Read),  reinterpret_cast<const void*>(plugin.Write),
        reinterpret_cast<const void*>(plugin.Seek),  reinterpret_cast<const void*>(plugin.IOCTL)};
    CMessage mapped(kMapped);
    for (const void* entry : entries)
        mapped.Raw(static_cast<char>(entry != nullptr));
    mapped.Send(fd);
    if (!plugin.Load || !options.callLoad)
        _exit(0);

    CMessage(kLoadCalled).Send(fd);
    _LoadParmsIn in = zo::LoadRecord(&g_core, &RecordEvent);
    _LoadParmsOut out = zo::NewRecord<_LoadParmsOut>();
    const int result = plugin.Load(&in, &out);
    // The plugin's threads may still send; what they send now is not counted.
    pthread_mutex_lock(&g_sendLock);
    g_loadReturned = true;
    CMessage(kReturned).Raw(result).Raw(out).Raw(g_eventsSent).Send(fd);
    pthread_mutex_unlock(&g_sendLock);
    _exit(0);
}

void Take(char tag, const std::string& body, ProbeResult& r)
{
    CReader reader(body);
    switch (tag) {
    case kCheck: {
        int fault = 0;
        r.examined = reader.Raw(fault) && reader.Raw(r.check.value) && reader.Text(r.check.subject) &&
                     reader.Text(r.checkText);
        r.check.fault = static_cast<zo::LibraryFault>(fault);
        break;
    }
    case kMapped:
        r.asked = r.mapped = true;
        for (bool& found : r.entries) {
            char c = 0;
            reader.Raw(c);
            found = c != 0;
        }
        break;
    case kRefused:
        r.asked = true;
        reader.Text(r.loaderError);
        break;
    case kLoadCalled:
        r.loadCalled = true;
        break;
    case kEvent: {
        zoexamine::SentEvent sent;
        if (reader.Raw(sent.event)) {
            reader.Text(sent.head);
            r.events.push_back(sent);
        }
        break;
    }
    case kReturned:
        r.loadReturned = reader.Raw(r.result) && reader.Raw(r.out) && reader.Raw(r.eventsSent);
        break;
    }
}

// Takes every whole message at the front of buffer.
void TakeMessages(std::string& buffer, ProbeResult& r)
{
    for (;;) {
        uint32_t length = 0;
        if (buffer.size() < 5)
            return;
        memcpy(&length, buffer.data() + 1, sizeof length);
        if (buffer.size() - 5 < length)
            return;
        Take(buffer[0], buffer.substr(5, length), r);
        buffer.erase(0, 5 + length);
    }
}

}  // namespace

namespace zoexamine {

ProbeResult Probe(const std::string& path, const ProbeOptions& options)
{
    ProbeResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        r.end = ProbeResult::End::kExited;
        r.status = -1;
        return r;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        RunChild(fds[1], path, options);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        r.status = -1;
        return r;
    }

    // Read until the pipe ends, or the child ends (a process it started may hold
    // the pipe open), or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    std::string buffer;
    int status = 0;
    bool ended = false, open = true;
    while (open) {
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd in = {fds[0], POLLIN, 0};
        const int n = poll(&in, 1, left < 50 ? static_cast<int>(left) : 50);
        if (n > 0) {
            char chunk[65536];
            const ssize_t got = read(fds[0], chunk, sizeof chunk);
            if (got > 0)
                buffer.append(chunk, got);
            else if (got == 0 || errno != EINTR)
                open = false;
        } else if (n < 0 && errno != EINTR) {
            open = false;
        }
        TakeMessages(buffer, r);
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            // What it wrote before it ended is in the pipe already.
            pollfd last = {fds[0], POLLIN, 0};
            while (poll(&last, 1, 0) > 0) {
                char chunk[65536];
                const ssize_t got = read(fds[0], chunk, sizeof chunk);
                if (got <= 0)
                    break;
                buffer.append(chunk, got);
            }
            TakeMessages(buffer, r);
            open = false;
        }
    }
    close(fds[0]);
    // The pipe ends a moment before the child can be reaped; a child that closed
    // it and runs on is waited for until the deadline.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
        } else {
            const timespec pause = {0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.end = ProbeResult::End::kTimedOut;
        return r;
    }
    if (WIFSIGNALED(status)) {
        r.end = ProbeResult::End::kSignalled;
        r.status = WTERMSIG(status);
    } else {
        r.end = ProbeResult::End::kExited;
        r.status = WEXITSTATUS(status);
    }
    return r;
}

std::string SignalName(int sig)
{
    const char* const name = sigabbrev_np(sig);
    return name ? std::string("SIG") + name : std::to_string(sig);
}

}  // namespace zoexamine
