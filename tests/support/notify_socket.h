// A service manager's notification socket for tests of the supervised mode: an
// AF_UNIX datagram socket bound in a directory of the test, which the service
// finds through NOTIFY_SOCKET.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zotest {

class NotifySocket {
public:
    struct Message {
        pid_t pid = 0;  // the sender, from the credentials the kernel attaches
        std::string text;
    };

    // Binds the socket at path; throws when it cannot.
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // "NOTIFY_SOCKET=<path>", for the service's environment.
    std::string Env() const { return "NOTIFY_SOCKET=" + m_path; }
    // Every message received so far, in order; never waits.
    const std::vector<Message>& Messages();
    // Waits until a message from pid holds the line state ("READY=1"); its index in
    // Messages(), or -1 at the deadline.
    int WaitFor(const std::string& state, pid_t pid);

private:
    std::string m_path;
    int m_fd = -1;
    std::vector<Message> m_messages;
};

// Whether the newline-separated assignments of a message include line.
bool HasState(const NotifySocket::Message& message, const std::string& line);

}  // namespace zotest
